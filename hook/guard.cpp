// The change guard: whether the lock, Wi-Fi and connectivity reactions may switch now.
#include "common/keys.h"
#include "common/settings.h"
#include "hook/ask.h"
#include "hook/kelver.h"
#include "hook/reasons.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/system.h"

namespace klv {
namespace {

bool marked(const NSDictionary* settings, id identifier) {
  auto bundleId = stringValue(identifier);
  return bundleId && kelvane::valueInForce(settings, kelvane::appKey(*bundleId)) != 0;
}

id element(id array, size_t i) {
  auto* a = objc::as<NSArray>(array);
  return a ? a->objectAtIndex(i) : nullptr;
}

size_t countOf(id collection) {
  if (auto* a = objc::as<NSArray>(collection)) return a->count();
  if (auto* d = objc::as<NSDictionary>(collection)) return d->count();
  return 0;
}

// A marked application in application state 3 blocks switching: answers the first one's
// bundle identifier, empty when none counts.
std::string markedApplicationActive(float version, const NSDictionary* settings) {
  id controller = sharedObject("SBApplicationController", "sharedInstance");
  if (version >= 8.0f) {
    id identifiers = query(controller, "allBundleIdentifiers");
    std::string found;
    for (size_t i = 0; i < countOf(identifiers); ++i) {  // the count is read after each step
      id identifier = element(identifiers, i);
      bool isMarked = marked(settings, identifier);
      id app = query(controller, "applicationWithBundleIdentifier:", identifier);
      if (isMarked && app && askInt(app, "applicationState") == 3 && found.empty()) {
        found = stringValue(identifier).value_or("");
      }
    }
    return found;
  }
  id model = query(sharedObject("SBAppSwitcherController", "sharedInstance"), "model");
  id identifiers = query(model, "identifiers");
  std::string found;
  for (size_t i = 0; i < countOf(identifiers); ++i) {
    id identifier = element(identifiers, i);
    bool isMarked = marked(settings, identifier);
    id apps = query(controller, "applicationsWithBundleIdentifier:", identifier);
    if (countOf(apps) == 0) continue;  // no application object: skipped
    if (isMarked && askInt(element(apps, 0), "applicationState") == 3 && found.empty()) {
      found = stringValue(identifier).value_or("");
    }
  }
  return found;
}

}  // namespace

BOOL Kelver::isOnPhoneCall() {
  objc::AutoreleasePool pool;
  Class centerClass = CTCallCenterClass();
  id center = objc_autorelease(objc::send<id>(objc::send<id>(centerClass, "alloc"), "init"));
  auto* calls = objc::as<NSArray>(query(center, "currentCalls"));
  if (!calls) return NO;
  for (const auto& call : calls->items()) {
    if (isEqual(query(call.get(), "callState"), CTCallStateConnected)) return YES;
  }
  return NO;
}

BOOL Kelver::isMyWiDisabled() {
  if (!fileExistsAtPath("/Applications/MyWi.app/MyWiCore")) return YES;
  auto* settings =
      objc::as<NSDictionary>(query(sharedObject("MyWiSettings", "sharedInstance"), "settings"));
  bool enabled = false;
  for (const char* mode : {"WiFi", "USB", "Bluetooth"}) {  // all three are read
    auto* entry = settings ? objc::as<NSDictionary>(settings->objectForKey(mode)) : nullptr;
    bool on = entry && boolValue(entry->objectForKey("Enabled"));
    enabled = enabled || on;
  }
  return enabled ? NO : YES;
}

BOOL Kelver::canChangeState() {
  if (!isMyWiDisabled()) return klv::why::guardSays(klv::why::Reason::MyWi);
  id telephony = sharedObject("SBTelephonyManager", "sharedTelephonyManager");

  bool callBusy = isOnPhoneCall() || askBool(telephony, "outgoingCallExists") ||
                  askBool(telephony, "incomingCallExists") ||
                  askBool(telephony, "heldCallExists") || askBool(telephony, "activeCallExists");
  bool tethering = boolValue(query(telephony, "isNetworkTethering"));
  id downloads = query(sharedObject("SBDownloadController", "sharedInstance"), "currentDownloads");
  bool downloading = static_cast<int32_t>(countOf(downloads)) > 0;

  const float version = systemVersion();
  // A reader on a worker thread holds its own reference for the whole walk.
  Ref<NSDictionary> settings = scheduleDict();
  const std::string app = markedApplicationActive(version, settings.get());
  const bool appActive = !app.empty();

  bool airplane = askBool(telephony, "isInAirplaneMode");
  bool ringing = askBool(telephony, "incomingCallExists");
  bool faceTime = version < 8.0f && intValue(query(telephony, "faceTimeAudioCallCount")) != 0;

  using klv::why::Reason;
  const Reason first = callBusy      ? Reason::Call
                       : tethering   ? Reason::Tethering
                       : downloading ? Reason::Downloads
                       : appActive   ? Reason::App
                       : airplane    ? Reason::Airplane
                       : ringing     ? Reason::Call
                       : faceTime    ? Reason::FaceTime
                                     : Reason::None;
  BOOL answer = klv::why::guardSays(first, app.c_str());
  NSLog("Kelvane: %i can change", static_cast<int>(answer));
  return answer;
}

}  // namespace klv
