// The Darwin-style notify center: names without payload, across the processes that share a
// device root, without a daemon. Observers get their callback on their main run loop.
#pragma once

#include "platform/foundation/values.h"

struct CFNotificationCenter;
using CFNotificationCenterRef = CFNotificationCenter*;
using CFNotificationCallback = void (*)(CFNotificationCenterRef center, void* observer,
                                        NSString* name, const void* object, NSDictionary* userInfo);

enum CFNotificationSuspensionBehavior {
  CFNotificationSuspensionBehaviorDrop = 1,
  CFNotificationSuspensionBehaviorCoalesce = 2,
  CFNotificationSuspensionBehaviorHold = 3,
  CFNotificationSuspensionBehaviorDeliverImmediately = 4,
};
inline constexpr unsigned kCFNotificationDeliverImmediately = 1;
inline constexpr unsigned kCFNotificationPostToAllSessions = 2;

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter();
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, NSString* name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior);
void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center, const void* observer);
void CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterRef center, NSString* name,
                                                     const void* object, NSDictionary* userInfo,
                                                     unsigned options);

namespace notify {

// Why this process cannot observe: the text of the last failure to add an observer or to
// bind again a socket that was taken away (the notify folder refused, no socket could be
// bound), or empty when there was none.
// Hosts show it where their user looks; a host that cannot observe never hears a post.
std::string observeProblem();

// Whether the last post made on the calling thread reached at least one observing process
// (its socket took the name, or its queue was full and so will call every observer). False
// before the first post, and for a post that was refused or found no observer.
bool lastPostHeard();

// Forgets every observer and every folder posted to, and closes and removes this process's
// sockets, so that a test can start afresh with another device root. Call it on the main
// thread.
void resetForTesting();

}  // namespace notify
