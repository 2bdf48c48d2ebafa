#include "tests/soak/generator.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace soak {
namespace {

const std::vector<std::string> kAppPool = {"com.example.maps", "com.example.music",
                                           "com.example.video", "com.example.chat",
                                           "com.example.game"};
const std::vector<std::string> kDayTokens = {"Su", "M", "Tu", "W", "Th", "F", "Sa"};

struct App {
  std::string id;
  int state = 0;
  bool switcher = false;
};

class Generator {
 public:
  Generator(uint64_t seed, const GenOptions& o) : r_(seed) {
    sc_.seed = seed;
    sc_.range = o.range ? *o.range : static_cast<Range>(seed % 3);
    total_ = static_cast<long long>(o.weeks * 7 * 86400);
    // What this scenario may do besides the everyday events. Each of these takes the radio
    // out of the lock bookkeeping's hands, so most scenarios leave them out.
    schedules_ = r_.chance(0.15);
    if (o.schedules) schedules_ = *o.schedules;
    outsideRadio_ = r_.chance(0.12);
    if (o.outsideRadio) outsideRadio_ = *o.outsideRadio;
    masterToggle_ = r_.chance(0.08);
    if (o.masterOff) masterToggle_ = false;
    masterOff_ = o.masterOff.value_or(false);
    powerUnderGuard_ = o.powerUnderGuard;
    lockToggle_ = r_.chance(0.06);
    rateChanges_ = r_.chance(0.06);
  }

  Scenario run() {
    header();
    while (elapsed_ < total_) {
      long long step = timeStep();
      // An ending planned within the step comes first.
      auto next = std::min_element(planned_.begin(), planned_.end(),
                                   [](const Planned& a, const Planned& b) { return a.at < b.at; });
      if (next != planned_.end() && next->at <= elapsed_ + step) {
        if (next->at > elapsed_) advance(next->at - elapsed_);
        std::function<void()> act = std::move(next->act);
        planned_.erase(next);
        act();
        continue;
      }
      advance(step);
      int actions = r_.chance(0.8) ? 1 : (r_.chance(0.75) ? 2 : 3);
      for (int i = 0; i < actions; ++i) action();
    }
    return std::move(sc_);
  }

 private:
  void emit(std::string line) { sc_.events.push_back(std::move(line)); }
  void advance(long long seconds) {
    if (seconds <= 0) return;
    sc_.events.push_back(durationMark(seconds));
    elapsed_ += seconds;
  }
  // Guard reasons end on their own after a while (an action at a planned time that checks
  // the state then), so that the phone is often free to switch.
  void plan(long long lo, long long hi, std::function<void()> act) {
    planned_.push_back({elapsed_ + r_.between(lo, hi), std::move(act)});
  }
  void setup(std::string line) { sc_.setup.push_back(std::move(line)); }
  bool v7() const { return sc_.range != Range::Pre7; }

  // ---- Before boot ----
  void header() {
    static const std::array<std::vector<std::string>, 3> versions = {
        std::vector<std::string>{"6.1", "6.1.3", "6.1.6", "6.0"},
        std::vector<std::string>{"7.0", "7.0.4", "7.1", "7.1.2"},
        std::vector<std::string>{"8.0", "8.1", "8.3", "8.4"}};
    setup("system " + r_.pick(versions[static_cast<size_t>(sc_.range)]));
    if (r_.chance(0.4)) {
      setup("zone " + r_.pick(std::vector<std::string>{"Europe/Paris", "America/New_York",
                                                       "Australia/Sydney", "Asia/Tokyo"}));
    }
    char start[40];
    std::snprintf(start, sizeof start, "start %04d-%02d-%02dT%02d:%02d:%02d",
                  static_cast<int>(r_.between(2026, 2027)), static_cast<int>(r_.between(1, 12)),
                  static_cast<int>(r_.between(1, 28)), static_cast<int>(r_.between(8, 20)),
                  static_cast<int>(r_.between(0, 59)), static_cast<int>(r_.between(0, 59)));
    setup(start);
    if (r_.chance(0.05)) setup("tethering-bundle absent");
    if (r_.chance(0.03)) setup("monitor unavailable");

    if (r_.chance(0.1)) {
      setup(r_.pick(std::vector<std::string>{
          "radio supported=3G,4G", "radio supported=2G,3G", "radio max=3G", "radio data=off",
          "radio supported=4G", "radio max=unknown", "radio max=2G", "radio supported=2G"}));
    }
    if (r_.chance(0.2)) {
      setup("wifi off");
      wifiOn_ = false;
    } else if (r_.chance(0.45)) {
      internet_ = r_.chance(0.9);
      joined_ = true;
      setup(internet_ ? "wifi join" : "wifi join internet=no");
    }
    if (r_.chance(0.1)) {
      setup("ac on");
      ac_ = true;
    }
    if (r_.chance(0.05)) {
      setup("lock");
      locked_ = true;
    }
    for (long long n = r_.between(0, 3); n > 0; --n) addApp(true);
    if (r_.chance(0.1)) {
      setup("mywi installed");
      mywi_ = true;
    }

    // Settings, one key a line so that a shrunk scenario keeps only the keys that matter.
    if (r_.chance(0.9)) {
      setup("prefs lockEnabled=true");
    } else if (r_.chance(0.5)) {
      setup("prefs lockEnabled=false");
    }
    if (masterToggle_ && r_.chance(0.3)) setup("prefs Enabled=false");
    if (masterOff_) {
      setup("prefs Enabled=false");
    } else if (r_.chance(0.15)) {
      setup("prefs Enabled=true");
    }
    for (const char* key : {"lockEDGE", "onlyData", "charging"}) {
      if (r_.chance(0.3))
        setup(std::string("prefs ") + key + "=" + (r_.chance(0.8) ? "true" : "false"));
    }
    if (r_.chance(0.5)) setup("prefs delayTime=" + std::to_string(delayTime()));
    if (r_.chance(0.12)) setup("prefs minRate=" + std::to_string(rateCode()));
    if (r_.chance(0.1)) setup("prefs maxRate=" + std::to_string(rateCode()));
    for (const std::string& id : kAppPool) {
      if (r_.chance(0.25)) setup("prefs Kelvane-" + id + "=true");
    }
    if (schedules_) {
      for (long long n = r_.between(0, 3); n > 0; --n) {
        setup(scheduleRecord());
        ++schedules_count_;
      }
    }
    setup("boot");
  }

  long long delayTime() {
    return r_.pick(std::vector<long long>{0, 1, 3, 5, 5, 10, 11, 12, 30, 60, 299, 300, 301, 600});
  }
  long long rateCode() {
    if (r_.chance(0.1)) return r_.pick(std::vector<long long>{1, 7, -1});
    return r_.pick(std::vector<long long>{0, 2, 3, 4});
  }

  std::string scheduleRecord() {
    auto hhmm = [this] {
      char t[8];
      std::snprintf(t, sizeof t, "%02d:%02d", static_cast<int>(r_.between(0, 23)),
                    static_cast<int>(r_.between(0, 59)));
      return std::string(t);
    };
    std::string line = "schedule add";
    if (r_.chance(0.95)) line += " on=" + hhmm();
    if (r_.chance(0.95)) line += " off=" + hhmm();
    if (r_.chance(0.97)) {
      std::vector<std::string> days;
      for (long long n = r_.between(0, 7); n > 0; --n) {
        days.push_back(r_.chance(0.05) ? std::string("Xx") : r_.pick(kDayTokens));
      }
      std::string joined;
      for (const std::string& d : days) joined += (joined.empty() ? "" : ",") + d;
      line += " days=" + joined;
    }
    return line;
  }

  void addApp(bool beforeBoot) {
    App app;
    app.id = r_.pick(kAppPool);
    for (const App& a : apps_) {
      if (a.id == app.id) return;
    }
    app.state = appState();
    app.switcher = r_.chance(0.6);
    std::string line = "app " + app.id + " state=" + std::to_string(app.state) +
                       " switcher=" + (app.switcher ? "yes" : "no");
    apps_.push_back(app);
    if (beforeBoot) {
      setup(line);
    } else {
      emit(line);
    }
  }
  int appState() { return static_cast<int>(r_.pick(std::vector<long long>{0, 1, 2, 3, 3, 4, 8})); }

  // ---- Time ----
  // Mostly short steps around the reactions' delays (the lock delay, the 11-second window,
  // the 20-second and 300-second retries), with longer stretches between them.
  long long timeStep() {
    double p = static_cast<double>(r_.below(1000)) / 1000.0;
    if (p < 0.12) return 0;
    if (p < 0.36) return r_.between(1, 12);
    if (p < 0.45) return r_.between(13, 25);
    if (p < 0.54) return r_.between(290, 310);
    if (p < 0.86) return r_.between(26, 1200);
    if (p < 0.97) return r_.between(1200, 3 * 3600);
    if (p < 0.995) return r_.between(3 * 3600, 14 * 3600);
    return r_.between(14 * 3600, 40 * 3600);
  }

  // ---- After boot ----
  void action() {
    std::vector<std::pair<double, std::function<void()>>> choices;
    auto add = [&choices](double weight, std::function<void()> f) {
      if (weight > 0) choices.emplace_back(weight, std::move(f));
    };

    add(18, [this] { locked_ ? unlock() : lock(); });
    add(3, [this] { locked_ ? lock() : unlock(); });  // a repeated report
    if (v7()) {
      add(0.5, [this] {
        emit("lockstate " + std::to_string(r_.pick(std::vector<long long>{2, 3, -1})));
      });
    }

    if (wifiOn_) {
      add(8, [this] {
        internet_ = r_.chance(0.85);
        joined_ = true;
        emit(internet_ ? "wifi join" : "wifi join internet=no");
      });
      if (joined_)
        add(8, [this] {
          joined_ = internet_ = false;
          emit("wifi leave");
        });
      add(3, [this] {
        wifiOn_ = joined_ = internet_ = false;
        emit("wifi off");
      });
    } else {
      add(8, [this] {
        wifiOn_ = true;
        emit("wifi on");
      });
    }

    if (powerUnderGuard_ && guardHolds()) {
      // Switched off during the hold, and often on again before the forced raise falls due,
      // joined or not.
      add(6, [this] {
        if (!wifiOn_) {
          wifiOn_ = true;
          emit("wifi on");
          return;
        }
        wifiOn_ = joined_ = internet_ = false;
        emit("wifi off");
        if (r_.chance(0.7)) {
          plan(1, 25, [this] {
            if (wifiOn_) return;
            wifiOn_ = true;
            emit("wifi on");
            if (r_.chance(0.4)) {
              internet_ = r_.chance(0.8);
              joined_ = true;
              emit(internet_ ? "wifi join" : "wifi join internet=no");
            }
          });
        }
      });
    }

    if (call_ == "none") {
      add(3, [this] { call(r_.chance(0.5) ? "dialing" : "incoming"); });
    } else {
      add(1, [this] { progressCall(); });
    }
    add(0.7, [this] { emit("lockaftercall"); });

    add(airplane_ ? 1 : 0.8, [this] { toggle(airplane_, "airplane", 60, 3 * 3600); });
    add(tethering_ ? 1 : 1, [this] { toggle(tethering_, "tethering", 120, 2 * 3600); });
    add(downloads_ ? 1 : 1.5, [this] {
      downloads_ = downloads_ ? 0 : static_cast<int>(r_.between(1, 3));
      emit("downloads " + std::to_string(downloads_));
      if (downloads_) {
        plan(30, 1200, [this] {
          if (downloads_) {
            downloads_ = 0;
            emit("downloads 0");
          }
        });
      }
    });
    add(4, [this] {
      ac_ = !ac_;
      emit(std::string("ac ") + (ac_ ? "on" : "off"));
    });

    bool appActive = false;
    for (const App& a : apps_) appActive = appActive || a.state == 3;
    if (!apps_.empty()) {
      add(appActive ? 2 : 3, [this] {
        size_t which = static_cast<size_t>(r_.below(apps_.size()));
        App& a = apps_[which];
        a.state = a.state == 3 ? static_cast<int>(r_.pick(std::vector<long long>{0, 1, 2, 4}))
                               : appState();
        emit("app " + a.id + " state=" + std::to_string(a.state));
        if (a.state == 3) {
          plan(60, 2400, [this, which] {
            App& b = apps_[which];
            if (b.state == 3) {
              b.state = static_cast<int>(r_.pick(std::vector<long long>{0, 1, 4}));
              emit("app " + b.id + " state=" + std::to_string(b.state));
            }
          });
        }
      });
      add(0.5, [this] {
        App& a = apps_[static_cast<size_t>(r_.below(apps_.size()))];
        a.switcher = !a.switcher;
        emit("app " + a.id + " state=" + std::to_string(a.state) +
             " switcher=" + (a.switcher ? "yes" : "no"));
      });
    }
    if (apps_.size() < kAppPool.size()) add(0.3, [this] { addApp(false); });

    add(facetime_ ? 1 : 0.7, [this] {
      facetime_ = facetime_ ? 0 : 1;
      emit("facetime " + std::to_string(facetime_));
      if (facetime_) {
        plan(60, 1200, [this] {
          if (facetime_) {
            facetime_ = 0;
            emit("facetime 0");
          }
        });
      }
    });

    add(0.4, [this] {
      mywi_ = !mywi_;
      emit(mywi_ ? "mywi installed" : "mywi removed");
    });
    for (int m = 0; m < 3; ++m) {
      static const char* const names[] = {"wifi", "usb", "bluetooth"};
      add(mywiMode_[m] ? 1 : (mywi_ ? 0.4 : 0.1), [this, m] {
        mywiMode_[m] = !mywiMode_[m];
        emit(std::string("mywi ") + names[m] + (mywiMode_[m] ? " on" : " off"));
        if (mywiMode_[m]) {
          plan(300, 3600, [this, m] {
            if (mywiMode_[m]) {
              mywiMode_[m] = false;
              emit(std::string("mywi ") + names[m] + " off");
            }
          });
        }
      });
    }

    add(1.5, [this] {
      const char* key = r_.pick(std::vector<const char*>{"lockEDGE", "onlyData", "charging"});
      emit(std::string("prefs ") + key + "=" + (r_.chance(0.5) ? "true" : "false"));
    });
    add(0.5, [this] { emit("prefs delayTime=" + std::to_string(delayTime())); });
    add(0.7, [this] {
      emit("prefs Kelvane-" + r_.pick(kAppPool) + "=" + (r_.chance(0.5) ? "true" : "false"));
    });
    add(0.3, [this] { emit("post"); });
    if (lockToggle_) {
      add(0.3, [this] {
        emit(std::string("prefs lockEnabled=") + (r_.chance(0.5) ? "true" : "false"));
      });
    }
    if (masterToggle_) {
      add(0.3,
          [this] { emit(std::string("prefs Enabled=") + (r_.chance(0.5) ? "true" : "false")); });
    }
    if (rateChanges_) {
      add(0.3, [this] {
        emit(std::string(r_.chance(0.5) ? "prefs minRate=" : "prefs maxRate=") +
             std::to_string(rateCode()));
      });
    }
    if (schedules_) {
      add(1, [this] {
        emit(scheduleRecord());
        ++schedules_count_;
      });
      if (schedules_count_ > 0) {
        add(0.5, [this] {
          emit("schedule delete " +
               std::to_string(r_.below(static_cast<uint64_t>(schedules_count_))));
          --schedules_count_;
        });
      }
      add(0.2, [this] {
        emit("schedule clear");
        schedules_count_ = 0;
      });
    }
    if (outsideRadio_) {
      add(1.5, [this] {
        emit(r_.pick(std::vector<std::string>{"radio max=4G", "radio max=2G", "radio data=off",
                                              "radio data=on", "radio max=3G data=on",
                                              "radio supported=2G,3G", "radio supported=2G,3G,4G",
                                              "radio max=unknown"}));
      });
    }

    double total = 0;
    for (const auto& c : choices) total += c.first;
    double x = static_cast<double>(r_.below(1u << 30)) / static_cast<double>(1u << 30) * total;
    for (auto& c : choices) {
      if (x < c.first) {
        c.second();
        return;
      }
      x -= c.first;
    }
    choices.back().second();
  }

  bool guardHolds() const {
    return call_ != "none" || downloads_ > 0 || tethering_ || airplane_ || facetime_ > 0;
  }

  // Airplane mode and tethering: on for a while, then off again.
  void toggle(bool& on, const char* what, long long lo, long long hi) {
    on = !on;
    emit(std::string(what) + (on ? " on" : " off"));
    if (!on) return;
    plan(lo, hi, [this, &on, what] {
      if (on) {
        on = false;
        emit(std::string(what) + " off");
      }
    });
  }

  void lock() {
    locked_ = true;
    emit(v7() && r_.chance(0.2) ? "lockstate 0" : "lock");
  }
  void unlock() {
    locked_ = false;
    emit(v7() && r_.chance(0.2) ? "lockstate 1" : "unlock");
  }

  void call(const std::string& state) {
    call_ = state;
    emit("call " + state);
    ++callId_;
    const int id = callId_;
    if (state == "dialing" || state == "incoming") {
      plan(3, 40, [this, id] {
        if (id == callId_) progressCall();
      });
    } else if (state == "active") {
      plan(20, 1800, [this, id] {
        if (id == callId_) progressCall();
      });
    } else if (state == "held") {
      plan(10, 300, [this, id] {
        if (id == callId_) progressCall();
      });
    }
  }
  void progressCall() {
    if (call_ == "dialing" || call_ == "incoming") {
      call(r_.chance(0.7) ? "active" : "none");
    } else if (call_ == "active") {
      call(r_.chance(0.3) ? "held" : "none");
    } else {
      call(r_.chance(0.5) ? "active" : "none");
    }
    if (call_ == "none" && r_.chance(0.4)) {
      // The phone locks itself after a call.
      emit("lockaftercall");
      if (r_.chance(0.5)) lock();
    }
  }

  Random r_;
  Scenario sc_;
  long long total_ = 0, elapsed_ = 0;
  bool schedules_, outsideRadio_, masterToggle_, lockToggle_, rateChanges_;
  bool masterOff_ = false, powerUnderGuard_ = false;
  int schedules_count_ = 0;
  struct Planned {
    long long at;
    std::function<void()> act;
  };
  std::vector<Planned> planned_;
  int callId_ = 0;
  bool wifiOn_ = true, joined_ = false, internet_ = false;
  bool locked_ = false, airplane_ = false, tethering_ = false, ac_ = false;
  std::string call_ = "none";
  int downloads_ = 0, facetime_ = 0;
  bool mywi_ = false;
  bool mywiMode_[3] = {false, false, false};
  std::vector<App> apps_;
};

}  // namespace

Scenario generate(uint64_t seed, const GenOptions& options) {
  return Generator(seed, options).run();
}

}  // namespace soak
