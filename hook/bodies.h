// The bodies of both hook groups: the replacements and added methods start-up installs.
//
// Names fixed by the host: the bodies are named after the methods they replace or add
// (_powerStateDidChange, _setLockState:, kelvIt, revertKelver, resetBooleans, turnOnDateLate),
// and those selectors are sent by name, so they keep the names the host knows.
#pragma once

#include "platform/runtime/runtime.h"

namespace klv {

namespace pre7 {
void powerStateDidChange(id self, SEL cmd);
void lock(id self, SEL cmd);
void unlockSucceeded(id self, SEL cmd);
void kelvIt(id self, SEL cmd);
id springBoardInit(id self, SEL cmd);
void lockAfterCall(id self, SEL cmd);
void springBoardKelvIt(id self, SEL cmd);
}  // namespace pre7
namespace ios7 {
void powerStateDidChange(id self, SEL cmd);
void setLockState(id self, SEL cmd, int state);
void kelvIt(id self, SEL cmd);
id springBoardInit(id self, SEL cmd);
void lockAfterCall(id self, SEL cmd);
void springBoardKelvIt(id self, SEL cmd);
}  // namespace ios7
void turnOnDateLate(id self, SEL cmd);
void revertKelver6(id self, SEL cmd);
void revertKelver7(id self, SEL cmd);
void resetBooleans(id self, SEL cmd);

}  // namespace klv
