/*
 * Defines the runtime class of the root settings pane. It gives the list controller its rows from
 * a specifier file, and a tap on a row either pushes the schedule list or goes on to the
 * superclass.
 */
#include "settings/Kelvane_LTEController.h"

#include "platform/foundation/mainthread.h"
#include "platform/uikit/uiruntime.h"
#include "settings/Vorrin.h"
#include "settings/settings_store.h"

namespace {

PSListController* pane(id obj) {
  return objc::as<PSListController>(obj);
}

id specifiers(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  auto* p = pane(self);
  // The controller's own field serves as the cache. A load that yields no array leaves it null, so
  // the next request tries again.
  if (!p->specifiersField()) {
    id loaded = objc::send<id>(self, "loadSpecifiersFromPlistName:target:",
                               static_cast<id>(str("Kelvane_LTE").get()), self);
    p->setSpecifiersField(objc::as<NSArray>(loaded));
  }
  return p->specifiersField();
}

void didSelectRow(id self, SEL, id tableView, id path) {
  KLV_ASSERT_MAIN_THREAD();
  if (indexPathSection(path) == kelvane::kScheduleSection) {
    Ref<> keep(self);
    Ref<> schedules = ui::allocInit(Vorrin::runtimeClass());
    objc::send(objc::send<id>(self, "navigationController"),
               "pushViewController:animated:", schedules.get(), BOOL{YES});
    objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
    return;
  }
  // Rows of the other sections keep the list controller's own tap handling, which this override
  // would otherwise replace.
  ui::sendSuper(kelvane::Kelvane_LTEControllerClass(), self,
                "tableView:didSelectRowAtIndexPath:", tableView, path);
}

}  // namespace

namespace kelvane {

Class Kelvane_LTEControllerClass() {
  static Class cls = [] {
    Class c = objc_defineClass("Kelvane_LTEController", PSListController::runtimeClass());
    objc::addMethod(c, "specifiers", specifiers);
    objc::addMethod(c, "tableView:didSelectRowAtIndexPath:", didSelectRow);
    kelvane::store::addStoredRows(c);
    return c;
  }();
  return cls;
}

}  // namespace kelvane
