// The tethering query: the objects start-up makes to ask whether the phone shares its
// connection, and the question itself.
//
// The objects are made once at start-up on the main thread, before any reaction runs, and
// never change or go away (flags().tetheringController, flags().tetheringSpecifier and the
// root below), so tetheringOn() may be asked on any thread: the unlock restore asks it on
// its worker.
#pragma once

#include "platform/foundation/values.h"

namespace klv {

// Makes the root controller, the tethering controller and its specifier, when the host has
// their classes; leaves the fields empty when it does not. Start-up only.
void makeTetheringObjects();

// YES while the phone shares its connection; NO without a controller that answers.
bool tetheringOn();

// The root controller start-up made for the tethering controller; kept outside the flags
// record so that it lives for the rest of the process whether or not a controller exists to
// hold it. Written once and never read: holding it is its whole job.
extern id tetheringRoot;

}  // namespace klv
