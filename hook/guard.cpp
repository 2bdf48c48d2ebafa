// The change guard: whether the lock, Wi-Fi and connectivity reactions may switch now.
#include "common/keys.h"
#include "hook/kelver.h"
#include "hook/reasons.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/system.h"

namespace {

// Sends a message that answers an object, nothing when the receiver lacks the method.
id query(id receiver, const char* selector) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) ? objc::send<id>(receiver, s) : nullptr;
}

bool ask(id receiver, const char* selector) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) && objc::send<BOOL>(receiver, s);
}

id shared(const char* className, const char* selector) {
  Class cls = objc_getClass(className);
  return cls ? query(static_cast<id>(cls), selector) : nullptr;
}

bool marked(const NSDictionary* settings, id identifier) {
  auto bundleId = stringValue(identifier);
  return settings && bundleId && boolValue(settings->objectForKey(kelvane::appKey(*bundleId)));
}

int applicationState(id app) {
  SEL s = sel_registerName("applicationState");
  return objc::respondsTo(app, s) ? objc::send<int>(app, s) : 0;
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
  id controller = shared("SBApplicationController", "sharedInstance");
  if (version >= 8.0f) {
    id identifiers = query(controller, "allBundleIdentifiers");
    std::string found;
    for (size_t i = 0; i < countOf(identifiers); ++i) {  // the count is read after each step
      id identifier = element(identifiers, i);
      bool isMarked = marked(settings, identifier);
      SEL s = sel_registerName("applicationWithBundleIdentifier:");
      id app =
          objc::respondsTo(controller, s) ? objc::send<id, id>(controller, s, identifier) : nullptr;
      if (isMarked && app && applicationState(app) == 3 && found.empty()) {
        found = stringValue(identifier).value_or("");
      }
    }
    return found;
  }
  id model = query(shared("SBAppSwitcherController", "sharedInstance"), "model");
  id identifiers = query(model, "identifiers");
  std::string found;
  for (size_t i = 0; i < countOf(identifiers); ++i) {
    id identifier = element(identifiers, i);
    bool isMarked = marked(settings, identifier);
    SEL s = sel_registerName("applicationsWithBundleIdentifier:");
    id apps =
        objc::respondsTo(controller, s) ? objc::send<id, id>(controller, s, identifier) : nullptr;
    if (countOf(apps) == 0) continue;  // no application object: skipped
    if (isMarked && applicationState(element(apps, 0)) == 3 && found.empty()) {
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
      objc::as<NSDictionary>(query(shared("MyWiSettings", "sharedInstance"), "settings"));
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
  id telephony = shared("SBTelephonyManager", "sharedTelephonyManager");

  bool callBusy = isOnPhoneCall() || ask(telephony, "outgoingCallExists") ||
                  ask(telephony, "incomingCallExists") || ask(telephony, "heldCallExists") ||
                  ask(telephony, "activeCallExists");
  bool tethering = boolValue(query(telephony, "isNetworkTethering"));
  id downloads = query(shared("SBDownloadController", "sharedInstance"), "currentDownloads");
  bool downloading = static_cast<int32_t>(countOf(downloads)) > 0;

  const float version = kelver::systemVersion();
  // A reader on a worker thread holds its own reference for the whole walk.
  Ref<NSDictionary> settings = scheduleDict();
  const std::string app = markedApplicationActive(version, settings.get());
  const bool appActive = !app.empty();

  bool airplane = ask(telephony, "isInAirplaneMode");
  bool ringing = ask(telephony, "incomingCallExists");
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
