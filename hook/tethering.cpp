// The tethering query objects and the question they answer.
#include "hook/tethering.h"

#include "hook/ask.h"
#include "hook/flags.h"

namespace klv {

id tetheringRoot = nullptr;

// Builds in order of dependence: the root, the controller that is handed the root, then the
// specifier that targets the controller. A class the host lacks leaves its object null and the
// later steps still run.
void makeTetheringObjects() {
  Flags& f = flags();
  id root = nullptr;
  if (Class rootClass = objc_getClass("PSRootController")) {
    id allocated = objc::send<id>(rootClass, "alloc");
    SEL initRoot = sel_registerName("initWithTitle:identifier:");
    if (objc::respondsTo(allocated, initRoot)) {
      // Lives for the rest of the process as the tethering controller's root and parent.
      root = objc::send<id, id, id>(allocated, initRoot, str("Preferences").get(),
                                    str("com.apple.Preferences").get());
      tetheringRoot = root;
    } else {
      // alloc already returned an owned reference, so an object that cannot be initialised this
      // way is released here.
      objc_release(allocated);
    }
  }
  // A class already recorded in the flags is kept; the lookup by name only fills an empty field.
  if (!f.wirelessModemClass) f.wirelessModemClass = objc_getClass("WirelessModemController");
  if (f.wirelessModemClass) {
    id allocated = objc::send<id>(f.wirelessModemClass, "alloc");
    SEL initSize = sel_registerName("initForContentSize:");
    if (objc::respondsTo(allocated, initSize)) {
      f.tetheringController = objc::send<id, CGSize>(allocated, initSize, CGSize{0, 0});
    } else {
      objc_release(allocated);
    }
  }
  for (const char* setter : {"setRootController:", "setParentController:"}) {
    SEL s = sel_registerName(setter);
    if (objc::respondsTo(f.tetheringController, s))
      objc::send<void, id>(f.tetheringController, s, root);
  }
  Class specifierClass = objc_getClass("PSSpecifier");
  SEL make = sel_registerName("preferenceSpecifierNamed:target:set:get:detail:cell:edit:");
  if (specifierClass && objc::respondsTo(static_cast<id>(specifierClass), make)) {
    id specifier = objc::send<id, id, id, SEL, SEL, Class, int, Class>(
        specifierClass, make, str("Tethering").get(), f.tetheringController,
        sel_registerName("setInternetTethering:specifier:"), sel_registerName("internetTethering:"),
        static_cast<Class>(nullptr), 6, static_cast<Class>(nullptr));
    // The specifier comes from a convenience constructor, not from alloc, so it needs a retain of
    // its own to outlive the autorelease pool in startUp.
    f.tetheringSpecifier = objc_retain(specifier);
  }
}

// Sends the controller the same getter selector the specifier was built with, passing that
// specifier as its argument.
bool tetheringOn() {
  Flags& f = flags();
  return boolValue(query(f.tetheringController, "internetTethering:", f.tetheringSpecifier));
}

}  // namespace klv
