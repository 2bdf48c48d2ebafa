// CoreTelephony's registration functions and call center, over a radio and call model that
// the host owns. Every setter call is reported to the host's observer, including calls that
// change nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/values.h"

// The data-rate constants (strings, compared by string equality).
extern NSString* const kCTRegistrationDataRateUnknown;
extern NSString* const kCTRegistrationDataRate2G;
extern NSString* const kCTRegistrationDataRate3G;
extern NSString* const kCTRegistrationDataRate4G;

NSString* CTRegistrationGetCurrentMaxAllowedDataRate();
// A new array of the supported rates (the caller owns it).
Ref<NSArray> CTRegistrationCopySupportedDataRates();
void CTRegistrationSetMaxAllowedDataRate(NSString* rate);
bool CTRegistrationGetCellularDataIsEnabled();
void CTRegistrationSetCellularDataIsEnabled(bool enabled);

// Call states of CTCall.
extern NSString* const CTCallStateDialing;
extern NSString* const CTCallStateIncoming;
extern NSString* const CTCallStateConnected;
extern NSString* const CTCallStateDisconnected;

// Runtime classes "CTCallCenter" (currentCalls: an array of CTCall) and "CTCall" (callState).
Class CTCallCenterClass();

namespace ct {

enum class Rate { Unknown, R2G, R3G, R4G };
NSString* rateConstant(Rate r);
Rate rateOf(NSString* constant);  // Unknown for anything else
const char* rateName(Rate r);     // "unknown", "2G", "3G", "4G"

// The radio as the host sets it up. Thread-safe.
struct RadioState {
  Rate maxRate = Rate::R4G;
  std::vector<Rate> supported{Rate::R2G, Rate::R3G, Rate::R4G};
  bool dataEnabled = true;
};
RadioState radio();
void setRadio(const RadioState& state);  // a change from outside: not reported
// A change from outside to some fields, made under the model's lock so that a setter call on
// another thread is neither lost nor half-seen: not reported.
void updateRadio(const std::function<void(RadioState&)>& change);

struct SetterCall {
  enum Kind { MaxRate, Data } kind;
  Rate oldRate, newRate;  // for MaxRate
  bool oldData, newData;  // for Data
};
// Observer of every setter call; called on the calling thread, after the change.
void setObserver(std::function<void(const SetterCall&)> observer);

// The calls the call center lists: each entry is a call state constant.
void setCalls(std::vector<NSString*> states);

}  // namespace ct
