// The checker: follows a script statement by statement (setup before boot, the boot point,
// the script's current time) and resolves every time mark; and whole files parsed and checked.
#include <algorithm>

#include "sim/springboard/scenario.h"
#include "sim/springboard/scenario_words.h"

namespace scn {

using detail::quote;

std::string isoOf(const cal::Calendar& calendar, double date) {
  std::string s = calendar.format(date);  // "YYYY-MM-DD HH:MM:SS"
  if (s.size() > 10) s[10] = 'T';
  return s;
}

// ---- Checker ----

Checker::Checker(bool live) : live_(live) {}
Checker::~Checker() = default;

void Checker::overrideSystem(std::string version) {
  systemOverride_ = std::move(version);
  if (!systemOverride_.empty()) setup_.system = systemOverride_;
}

void Checker::boot(int line, std::vector<Error>& errors, double realNow) {
  booted_ = true;
  calendar_ = std::make_unique<cal::Calendar>(setup_.zone);
  if (live_) {
    start_ = now_ = realNow;
    return;
  }
  const LocalTime& s = setup_.start;
  auto t = calendar_->dateFromLocal(s.year, s.month, s.day, s.hour, s.minute, s.second, true);
  if (!t) {
    errors.push_back(Error{setup_.startLine ? setup_.startLine : line,
                           "the start time " + s.iso() + " does not exist in " + setup_.zone +
                               " (the clocks go forward over it)"});
    t = calendar_->dateFromLocal(s.year, s.month, s.day, s.hour, s.minute, s.second, false);
  }
  start_ = now_ = *t;
}

bool Checker::bootNow(double realNow, std::vector<Error>& errors) {
  if (booted_) return false;
  boot(0, errors, realNow);
  return true;
}

std::optional<double> Checker::resolve(const TimeMark& m, int line, std::vector<Error>& errors) {
  const cal::Calendar& c = *calendar_;
  const LocalTime& l = m.local;
  switch (m.kind) {
    case TimeMark::Relative:
      return now_ + static_cast<double>(m.seconds);
    case TimeMark::Absolute: {
      auto t = c.dateFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second, true);
      if (!t) {
        errors.push_back(Error{line, "time mark " + m.text + " does not exist in " + setup_.zone +
                                         " (the clocks go forward over it)"});
        return std::nullopt;
      }
      if (*t < now_) {
        errors.push_back(
            Error{line, "time mark " + m.text + " is before the current time " + isoOf(c, now_)});
        return std::nullopt;
      }
      return *t;
    }
    case TimeMark::TimeOfDay: {
      cal::DateComponents today = c.components(now_);
      std::optional<double> best;
      for (int k = 0; k <= 3 && !best; ++k) {
        auto t = c.dateFromLocal(today.year, today.month, today.day + k, l.hour, l.minute, l.second,
                                 true);
        if (!t) continue;
        if (*t >= now_) {
          best = *t;
          break;
        }
        // The later occurrence of a time repeated when the clocks go back.
        for (double shift : {1800.0, 3600.0, 7200.0}) {
          double again = *t + shift;
          cal::DateComponents x = c.components(again);
          if (again >= now_ && x.hour == l.hour && x.minute == l.minute && x.second == l.second) {
            best = again;
            break;
          }
        }
      }
      if (!best) {
        errors.push_back(Error{line, "time mark " + m.text + " cannot be reached"});
      }
      return best;
    }
  }
  return std::nullopt;
}

void Checker::check(Statement& st, std::vector<Error>& errors, double realNow) {
  const Kind kind = kindOf(st.action);
  if (kind == Kind::Setup) {
    const bool isBoot = std::holds_alternative<Boot>(st.action);
    if (booted_) {
      errors.push_back(
          Error{st.line, isBoot ? std::string("the device has already booted")
                                : "setup statement " +
                                      quote(st.text.substr(0, st.text.find_first_of(" \t"))) +
                                      " after boot"});
      return;
    }
    if (st.mark) {
      errors.push_back(Error{st.line, "a setup statement takes no time mark"});
      return;
    }
    if (auto* s = std::get_if<SetSystem>(&st.action)) {
      setup_.system = systemOverride_.empty() ? s->version : systemOverride_;
    }
    if (auto* z = std::get_if<SetZone>(&st.action)) {
      if (cal::isKnownTimeZone(z->name)) {
        setup_.zone = z->name;
      } else {
        errors.push_back(Error{st.line, "unknown time zone " + quote(z->name)});
      }
    }
    if (auto* s = std::get_if<SetStart>(&st.action)) {
      if (live_) {
        errors.push_back(Error{st.line, "start cannot be used with --live: the real clock runs"});
      } else {
        setup_.start = s->local;
        setup_.startLine = st.line;
      }
    }
    if (auto* t = std::get_if<SetTetheringBundle>(&st.action)) setup_.tetheringBundle = t->present;
    if (auto* m = std::get_if<SetMonitor>(&st.action)) setup_.monitor = m->available;
    if (isBoot) {
      boot(st.line, errors, realNow);
      st.time = now_;
      bootLine_ = 0;
    }
    return;
  }

  if (!booted_) {
    if (bootLine_ > 0) {
      const std::string bootsAt = " (the device boots at line " + std::to_string(bootLine_) + ")";
      if (st.mark) {
        errors.push_back(Error{st.line, "time mark before boot" + bootsAt});
        return;
      }
      if (kind == Kind::Expectation && !std::holds_alternative<MarkWindow>(st.action)) {
        errors.push_back(Error{st.line, "expectation before boot" + bootsAt});
        return;
      }
      if (holds<LockAfterCall, Post>(st.action)) {
        errors.push_back(
            Error{st.line, st.text + " before boot: SpringBoard is not running yet" + bootsAt});
        return;
      }
      st.preBoot = true;
      return;
    }
    boot(st.line, errors, realNow);
    st.bootBefore = true;
  }

  if (live_ && realNow > now_) now_ = realNow;
  if (st.mark) {
    if (auto t = resolve(*st.mark, st.line, errors)) now_ = *t;
  }
  st.time = now_;
  if (auto* e = std::get_if<ExpectPending>(&st.action)) {
    if (e->when == ExpectPending::In) e->due = now_ + static_cast<double>(e->in);
    if (e->when == ExpectPending::At) {
      const LocalTime& l = e->at;
      auto t = calendar_->dateFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second, true);
      if (!t) {
        errors.push_back(Error{st.line, l.iso() + " does not exist in " + setup_.zone +
                                            " (the clocks go forward over it)"});
      } else {
        e->due = *t;
      }
    }
  }
}

bool anyError(const std::vector<Error>& problems) {
  return std::any_of(problems.begin(), problems.end(), [](const Error& e) { return !e.warning; });
}

void sortByLine(std::vector<Error>& problems) {
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Error& a, const Error& b) { return a.line < b.line; });
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.substr(0, kMark.size()) == kMark) text.remove_prefix(kMark.size());
  return text;
}

std::vector<Statement> parseLines(std::string_view text, int firstLine,
                                  std::vector<Error>& errors) {
  if (firstLine == 1) text = withoutByteOrderMark(text);
  std::vector<Statement> statements;
  int lineNo = firstLine - 1;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++lineNo;
    if (auto st = parseLine(line, lineNo, errors)) statements.push_back(std::move(*st));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return statements;
}

void checkAll(Checker& checker, std::vector<Statement>& statements, std::vector<Error>& errors,
              double realNow) {
  if (!checker.booted()) {
    for (const Statement& st : statements) {
      if (std::holds_alternative<Boot>(st.action)) {
        checker.expectBoot(st.line);
        break;
      }
    }
  }
  for (Statement& st : statements) checker.check(st, errors, realNow);
}

bool parseScript(std::string_view text, Script& script, std::vector<Error>& errors) {
  std::vector<Error> found;
  std::vector<Statement> statements = parseLines(text, 1, found);
  Checker checker;
  checkAll(checker, statements, found);
  if (!checker.booted()) {
    // A file of setup statements only still boots the device at its end.
    checker.bootNow(0, found);
  }
  script.statements = std::move(statements);
  script.setup = checker.setup();
  script.start = checker.startTime();
  sortByLine(found);
  errors.insert(errors.end(), found.begin(), found.end());
  return !anyError(found);
}

}  // namespace scn
