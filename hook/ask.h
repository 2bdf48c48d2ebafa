// Asking host objects: the one way the hook library sends a query to a SpringBoard object it
// does not own.
//
// The rule for BOOL answers: any non-zero answer counts as YES, as a BOOL test does in the
// host's own language; only zero is NO. Where the library compares one of its own flags with
// 1 ("equals 1"), it keeps that comparison on the flag (hook/atomic_boolean.h), never on a host
// answer.
//
// A receiver that is missing, or that lacks the method, answers zero: NO, nullptr or 0. A
// query never takes the host down. Any thread: the helpers keep no state of their own.
#pragma once

#include "platform/foundation/values.h"

namespace klv {

// The object a query answers; nullptr when the receiver is missing or lacks the method.
inline id query(id receiver, const char* selector) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) ? objc::send<id>(receiver, s) : nullptr;
}

// The same with one object argument.
inline id query(id receiver, const char* selector, id argument) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) ? objc::send<id, id>(receiver, s, argument) : nullptr;
}

// A BOOL query: true for any non-zero answer; false when the receiver is missing or lacks
// the method.
inline bool askBool(id receiver, const char* selector) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) && objc::send<BOOL>(receiver, s) != NO;
}

// An int query: the answer; 0 when the receiver is missing or lacks the method.
inline int askInt(id receiver, const char* selector) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) ? objc::send<int>(receiver, s) : 0;
}

// The shared object of a host class; nullptr when the class or its accessor is missing.
inline id sharedObject(const char* className, const char* selector) {
  Class cls = objc_getClass(className);
  return cls ? query(static_cast<id>(cls), selector) : nullptr;
}

}  // namespace klv
