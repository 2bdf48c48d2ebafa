// Registers the bundle's classes with the runtime as soon as the bundle is loaded, so that
// the settings app finds the principal class, and the pages find each other, by name.
#include "platform/uikit/uiruntime.h"
#include "settings/DaySelect.h"
#include "settings/KelvaneApplicationsController.h"
#include "settings/Kelvane_LTEController.h"
#include "settings/PickerInputTableViewCell.h"
#include "settings/Vorrin.h"

namespace {

bool registerClasses() {
  PickerInputTableViewCell::runtimeClass();
  SimplePickerInputTableViewCell::runtimeClass();
  DaySelect::runtimeClass();
  Vorrin::runtimeClass();
  kelvane::KelvaneApplicationsControllerClass();
  kelvane::Kelvane_LTEControllerClass();
  return true;
}

[[maybe_unused]] const bool kRegistered = registerClasses();

}  // namespace
