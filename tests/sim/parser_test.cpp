// The scenario parser and checker: what each bad line is told, how words and values are read,
// and how time marks and the boot point are resolved.
#include <gtest/gtest.h>

#include "sim/springboard/scenario.h"

namespace {

// Formats the first entry of a whole-script parse as "LINE: TEXT", or returns an empty string when
// nothing was reported. The return value of parseScript is ignored, and a warning counts like an
// error here, so a script passed in must not raise a warning ahead of the error it is meant to
// show.
std::string firstError(const std::string& text) {
  scn::Script script;
  std::vector<scn::Error> errors;
  scn::parseScript(text, script, errors);
  if (errors.empty()) return "";
  return std::to_string(errors[0].line) + ": " + errors[0].text;
}

// A line that parses; warnings about the values it stores do not matter here.
scn::Statement parseOne(const std::string& line) {
  // Collects warnings as well as errors, which is why the check below asks anyError and not
  // whether the vector is empty.
  std::vector<scn::Error> errors;
  auto st = scn::parseLine(line, 1, errors);
  // gtest evaluates the streamed message when the check fails, and then errors holds at least one
  // entry, so errors[0] is not read from an empty vector. With a warning ahead of the error, the
  // message would show the warning.
  EXPECT_FALSE(scn::anyError(errors)) << line << " -> " << errors[0].text;
  EXPECT_TRUE(st.has_value()) << line;
  // ASSERT macros cannot be used in a function that returns a value, so a failed parse is recorded
  // and a default Statement is handed back. The test then goes on, and a std::get on that
  // statement's action may throw if it holds another alternative.
  return st.value_or(scn::Statement{});
}

// An input and the exact message expected for it. In the table for single lines the message stands
// alone; in the table for whole scripts the input may span several lines and the message starts
// with the line number that firstError puts there.
struct BadLine {
  const char* line;
  const char* error;
};

// Gives parseLine one line at a time, so a case here must be wrong whatever surrounds it. Rules
// that depend on earlier or later lines, such as the boot point or the current time, have their
// cases in ChecksTheScriptAsAWhole.
TEST(ScenarioParser, BadLinesAreToldWhatIsWrong) {
  // Messages are compared in full, so a change of wording must be made here too. Some neighbours
  // mark a boundary: "+5s4m" has valid parts but puts the smaller unit first, and "@7:00" differs
  // from a valid mark by its missing leading zero. The last two lines hold bytes that cannot occur
  // in valid UTF-8, one of them inside quotes, where arbitrary text is otherwise accepted.
  const BadLine cases[] = {
      {"frob", "unknown statement \"frob\""},
      {"Lock", "unknown statement \"Lock\" (did you mean \"lock\"?)"},
      {"radio", "radio needs at least one of max=, supported=, data="},
      {"radio max=5G", "bad max=5G: expected 2G, 3G, 4G or unknown"},
      {"radio max=2G max=3G", "radio: argument \"max\" given twice"},
      {"radio speed=1", "radio: unknown argument \"speed\""},
      {"radio 4G", "radio: expected key=value, found \"4G\""},
      {"radio supported=2G,unknown",
       "bad supported=2G,unknown: expected a comma-separated list of 2G, 3G and 4G"},
      {"radio data=yes", "bad data=yes: expected on or off"},
      {"wifi", "wifi takes on, off, join or leave"},
      {"wifi up", "wifi takes on, off, join or leave, not \"up\""},
      {"wifi join internet=maybe", "bad internet=maybe: expected yes or no"},
      {"wifi on now", "wifi on takes no arguments, found \"now\""},
      {"lock now", "lock takes no arguments, found \"now\""},
      {"lockstate", "lockstate needs a number N"},
      {"lockstate x", "bad lock state \"x\": expected a whole number"},
      {"lockstate 99999999999", "bad lock state \"99999999999\": expected a whole number"},
      {"ac maybe", "ac takes on or off, not \"maybe\""},
      {"call ringing", "call takes dialing, incoming, active, held or none, not \"ringing\""},
      {"call active held",
       "call takes only a state: dialing, incoming, active, held or none, "
       "found \"held\""},
      {"mywi", "mywi takes installed, removed, or wifi|usb|bluetooth on|off"},
      {"mywi lan on", "mywi takes installed, removed, wifi, usb or bluetooth, not \"lan\""},
      {"mywi usb", "mywi usb needs on or off"},
      {"downloads -1", "bad number of downloads \"-1\": expected a whole number"},
      {"facetime", "facetime needs a number N"},
      {"app", "app needs a bundle identifier: app ID state=N [switcher=yes|no]"},
      {"app com.example.maps", "app needs state=N"},
      {"app com.example.maps state=on", "bad state=on: expected a whole number"},
      {"app com.example.maps state=3 switcher=maybe", "bad switcher=maybe: expected yes or no"},
      {"app ../maps state=3",
       "app: a bundle identifier cannot be \"../maps\" (no / and not . or ..)"},
      {"app .. state=3", "app: a bundle identifier cannot be \"..\" (no / and not . or ..)"},
      {"prefs", "prefs needs at least one KEY=VALUE"},
      {"prefs =1", "prefs: expected KEY=VALUE, found \"=1\""},
      {"prefs lockEnabled", "prefs: expected KEY=VALUE, found \"lockEnabled\""},
      {"prefs a=1 a=2", "prefs: key \"a\" given twice"},
      {"prefs delayTime=123456789012345678901",
       "prefs: the number 123456789012345678901 is too large"},
      {"schedule", "schedule takes add, delete N or clear"},
      {"schedule remove 1", "schedule takes add, delete N or clear, not \"remove\""},
      {"schedule delete", "schedule delete needs a record number N"},
      {"schedule delete first", "bad record number \"first\": expected a whole number"},
      {"schedule add at=07:00", "schedule add: unknown argument \"at\""},
      {"expect", "expect takes radio, pending, no-pending, log or sets"},
      {"expect rate max=2G", "expect takes radio, pending, no-pending, log or sets, not \"rate\""},
      {"expect radio", "expect radio needs max= or data="},
      {"expect radio supported=2G", "expect radio: unknown argument \"supported\""},
      {"expect pending", "expect pending needs a SELECTOR"},
      {"expect pending kelvIt at", "expect pending: at needs YYYY-MM-DDTHH:MM[:SS]"},
      {"expect pending kelvIt at 2026-01-05",
       "expect pending at: bad date and time \"2026-01-05\": expected YYYY-MM-DDTHH:MM[:SS]"},
      {"expect pending kelvIt in 5x",
       "expect pending in: bad duration \"5x\": expected whole numbers with d, h, m or s, as in "
       "5s or 4m59s"},
      {"expect pending kelvIt in 5s at 2026-01-05T12:00",
       "expect pending takes one of at or in, once"},
      {"expect pending kelvIt soon", "expect pending: expected at, in or value=, found \"soon\""},
      {"expect pending kelvIt value=a value=b", "expect pending: argument \"value\" given twice"},
      {"expect no-pending", "expect no-pending needs a SELECTOR"},
      {"expect log", "expect log needs the \"TEXT\" of a log line"},
      {"expect log \"x\" count=many", "bad count=many: expected a whole number"},
      {"expect log \"x\" times=2", "expect log: unknown argument \"times\""},
      {"expect sets", "expect sets needs max=N or data=N"},
      {"expect sets max=-1", "bad max=-1: expected a whole number"},
      {"mark now", "mark takes no arguments, found \"now\""},
      {"expect log \"unterminated", "unterminated quoted word"},
      {"+5x lock",
       "malformed time mark \"+5x\": a duration is whole numbers with d, h, m or s, "
       "largest unit first, as in +5s or +2d7h30m"},
      {"+5s4m",
       "malformed time mark \"+5s4m\": a duration is whole numbers with d, h, m or s, "
       "largest unit first, as in +5s or +2d7h30m"},
      {"+",
       "malformed time mark \"+\": a duration is whole numbers with d, h, m or s, largest "
       "unit first, as in +5s or +2d7h30m"},
      {"@2026-02-30T10:00",
       "malformed time mark \"@2026-02-30T10:00\": expected @YYYY-MM-DDTHH:MM[:SS] with a real "
       "date and time"},
      {"@24:00", "malformed time mark \"@24:00\": expected @HH:MM or @HH:MM:SS"},
      {"@7:00", "malformed time mark \"@7:00\": expected @HH:MM or @HH:MM:SS"},
      {"system", "system needs a VERSION"},
      {"zone Europe/Paris Europe/Rome", "zone takes only a time zone NAME, found \"Europe/Rome\""},
      {"start 2026-01-05 12:00", "start takes only YYYY-MM-DDTHH:MM[:SS], found \"12:00\""},
      {"start 2026-01-05T25:00",
       "start: bad date and time \"2026-01-05T25:00\": expected YYYY-MM-DDTHH:MM[:SS]"},
      {"tethering-bundle missing", "tethering-bundle takes absent or present, not \"missing\""},
      {"monitor off", "monitor takes unavailable or available, not \"off\""},
      {"boot now", "boot takes no arguments, found \"now\""},
      {"lock \xff", "the line is not UTF-8 text"},
      {"expect log \"\xc0\xaf\"", "the line is not UTF-8 text"},
  };
  for (const BadLine& c : cases) {
    std::vector<scn::Error> errors;
    // The 7 is an arbitrary number for a lone line. Finding it again in the error shows that
    // parseLine reports the number it was given and does not count for itself.
    auto st = scn::parseLine(c.line, 7, errors);
    EXPECT_FALSE(st.has_value()) << c.line;
    // Exactly one entry is required: a line that fails must not add a second error or a warning.
    // ASSERT also protects errors[0] below, at the price of ending the whole test, so the cases
    // after a wrong count are not tried.
    ASSERT_EQ(errors.size(), 1u) << c.line;
    EXPECT_EQ(errors[0].line, 7);
    EXPECT_EQ(errors[0].text, c.error) << c.line;
  }
}

// Covers rules that need the script around a line. With no start statement the clock begins at
// 2026-01-05T12:00:00, which the messages quote: after "+1d" it stands at 2026-01-06T12:00:00, so
// a mark at 11:00 that day lies an hour in the past. The Paris cases use 02:15 and 02:30 on
// 2026-03-29, inside the hour that is skipped there.
TEST(ScenarioParser, ChecksTheScriptAsAWhole) {
  // Where a script has no boot statement, its first statement that is not setup boots the device,
  // so "lock" makes a following "system" too late. An explicit boot further down turns this round:
  // the lines above it then belong to the time before boot, where a time mark, an expectation or a
  // post is refused with the line of the boot.
  const BadLine cases[] = {
      {"zone Mars/Base", "1: unknown time zone \"Mars/Base\""},
      {"lock\nsystem 7.0", "2: setup statement \"system\" after boot"},
      {"boot\nboot", "2: the device has already booted"},
      {"+1s\nstart 2026-01-05T12:00", "2: setup statement \"start\" after boot"},
      {"+5s system 7.0", "1: a setup statement takes no time mark"},
      {"radio max=3G\n+1s\nboot", "2: time mark before boot (the device boots at line 3)"},
      {"expect radio max=4G\nboot", "1: expectation before boot (the device boots at line 2)"},
      {"post\nboot",
       "1: post before boot: SpringBoard is not running yet (the device boots at line 2)"},
      {"lockaftercall\nboot",
       "1: lockaftercall before boot: SpringBoard is not running yet (the device boots at line 2)"},
      {"@2026-01-05T11:59:59",
       "1: time mark @2026-01-05T11:59:59 is before the current time "
       "2026-01-05T12:00:00"},
      {"+1d\n@2026-01-06T11:00",
       "2: time mark @2026-01-06T11:00 is before the current time "
       "2026-01-06T12:00:00"},
      {"zone Europe/Paris\n@2026-03-29T02:30",
       "2: time mark @2026-03-29T02:30 does not exist in Europe/Paris (the clocks go forward "
       "over it)"},
      {"zone Europe/Paris\nstart 2026-03-29T02:15",
       "2: the start time 2026-03-29T02:15:00 does not exist in Europe/Paris (the clocks go "
       "forward over it)"},
      {"zone Europe/Paris\nexpect pending kelvIt at 2026-03-29T02:30",
       "2: 2026-03-29T02:30:00 does not exist in Europe/Paris (the clocks go forward over it)"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the cases that differ.
  for (const BadLine& c : cases) EXPECT_EQ(firstError(c.line), c.error) << c.line;
}

TEST(ScenarioParser, ReportsEveryErrorOfTheFile) {
  scn::Script script;
  std::vector<scn::Error> errors;
  EXPECT_FALSE(scn::parseScript("frob\nlock\nwifi up\n# fine\nsystem 7.0\n", script, errors));
  // Stops here on a wrong count, because the checks below index three entries.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line, 1);
  EXPECT_EQ(errors[1].line, 3);
  EXPECT_EQ(errors[2].line, 5);
}

// Every problem of a file, errors and warnings, in line order, with the nearest known word
// suggested for a misspelt one.
TEST(ScenarioDiagnostics, EveryProblemOfAFileInLineOrder) {
  // Pairs a whole file with its complete list of problems, each written as "LINE: warning: TEXT"
  // or "LINE: error: TEXT". An empty list means that the file must give no problem at all.
  const struct {
    const char* file;
    std::vector<std::string> problems;
  } cases[] = {
      {"prefs lockEnable=true delaytime=5\n",
       {"1: warning: prefs: unknown key \"lockEnable\" (did you mean \"lockEnabled\"?)",
        "1: warning: prefs: unknown key \"delaytime\" (did you mean \"delayTime\"?)"}},
      {"prefs lockEnabled=yes delayTime=5s minRate=2G maxRate=7 charging=1\n",
       {"1: warning: prefs: lockEnabled takes true or false, not the text \"yes\"",
        "1: warning: prefs: delayTime takes a whole number of seconds, not the text \"5s\"",
        "1: warning: prefs: minRate takes a rate code (0, 2, 3 or 4), not the text \"2G\"",
        "1: warning: prefs: maxRate 7 is not a rate code (0, 2, 3 or 4); the saver ignores it",
        "1: warning: prefs: charging takes true or false, not 1"}},
      {"prefs Enabled=\"true\" programs=none Kelvane-=true\n",
       {"1: warning: prefs: Enabled takes true or false, not the text \"true\"",
        "1: warning: prefs: programs holds schedule records, which prefs cannot store; use "
        "schedule add",
        "1: warning: prefs: the key \"Kelvane-\" names no application (Kelvane-BUNDLE-ID)"}},
      {"prefs Kelvane-com.example.maps=1 kelvane-com.example.notes=true "
       "Kelvane-com.example.web=false lockEDGE=false\n",
       {"1: warning: prefs: Kelvane-com.example.maps takes true or false, not 1",
        "1: warning: prefs: unknown key \"kelvane-com.example.notes\" (did you mean "
        "\"Kelvane-com.example.notes\"?)"}},
      {"schedule add on=7:00 off=23:60 days=Mon,Tu,thu,S,Xyz,\n",
       {"1: warning: schedule add: on=7:00 is not a time of day HH:MM, as in 07:05",
        "1: warning: schedule add: off=23:60 is not a time of day HH:MM, as in 07:05",
        "1: warning: schedule add: \"Mon\" is not a day token (did you mean \"M\"?); the tokens "
        "are Su, M, Tu, W, Th, F, Sa",
        "1: warning: schedule add: \"thu\" is not a day token (did you mean \"Th\"?); the tokens "
        "are Su, M, Tu, W, Th, F, Sa",
        "1: warning: schedule add: \"S\" is not a day token (did you mean \"Su\" or \"Sa\"?); "
        "the tokens are Su, M, Tu, W, Th, F, Sa",
        "1: warning: schedule add: \"Xyz\" is not a day token; the tokens are Su, M, Tu, W, Th, "
        "F, Sa",
        "1: warning: schedule add: \"\" is not a day token; the tokens are Su, M, Tu, W, Th, F, "
        "Sa"}},
      // The checker's error of line 4 comes between the reader's of lines 2 and 5.
      {"prefs lockEnable=true\nfrob\n+1s\n@2026-01-05T11:00 lock\nlokc\nshedule clear\n",
       {"1: warning: prefs: unknown key \"lockEnable\" (did you mean \"lockEnabled\"?)",
        "2: error: unknown statement \"frob\"",
        "4: error: time mark @2026-01-05T11:00 is before the current time 2026-01-05T12:00:01",
        "5: error: unknown statement \"lokc\" (did you mean \"lock\"?)",
        "6: error: unknown statement \"shedule\" (did you mean \"schedule\"?)"}},
      {"expect radoi max=2G\nradio mx=2G\nwifi jion\ncall activ\nexpect pending\n",
       {"1: error: expect takes radio, pending, no-pending, log or sets, not \"radoi\" (did you "
        "mean \"radio\"?)",
        "2: error: radio: unknown argument \"mx\" (did you mean \"max\"?)",
        "3: error: wifi takes on, off, join or leave, not \"jion\" (did you mean \"join\"?)",
        "4: error: call takes dialing, incoming, active, held or none, not \"activ\" (did you "
        "mean \"active\"?)",
        "5: error: expect pending needs a SELECTOR"}},
      // A byte order mark is skipped at the start of the file only.
      {"\xEF\xBB\xBFlock\nunlock\n", {}},
      {"lock\n\xEF\xBB\xBFunlock\n",
       {"2: error: unknown statement \"\xEF\xBB\xBFunlock\" (did you mean \"unlock\"?)"}},
  };
  for (const auto& c : cases) {
    // A fresh script and error list for each file, so that no problem or setting carries over from
    // the case before.
    scn::Script script;
    std::vector<scn::Error> errors;
    // The result is kept because it is compared with the severities found: a file that has
    // warnings alone must still return true.
    const bool ok = scn::parseScript(c.file, script, errors);
    std::vector<std::string> problems;
    for (const scn::Error& e : errors) {
      // Puts the severity into the text, so a problem that changes from warning to error shows up
      // as a difference even when its wording stays the same.
      problems.push_back(std::to_string(e.line) + (e.warning ? ": warning: " : ": error: ") +
                         e.text);
    }
    EXPECT_EQ(problems, c.problems) << c.file;
    // Warnings alone keep the file runnable.
    EXPECT_EQ(ok, !scn::anyError(errors)) << c.file;
  }
}

// Covers how a line is cut into words: blanks and tabs separate, quotes keep blanks and # inside a
// word, and an unquoted # ends the statement even without a blank before it.
TEST(ScenarioParser, WordsQuotesAndComments) {
  scn::Statement st = parseOne("  expect log \"Kelvane: 1 can change\"  count=2 # a comment");
  // Points into st.action, so it is valid only until st is assigned again further down.
  auto* log = std::get_if<scn::ExpectLog>(&st.action);
  // get_if gives null when the action is of another kind, so the test must stop before the pointer
  // is used.
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->text, "Kelvane: 1 can change");
  EXPECT_EQ(log->count, 2);
  // The statement's text is the source as written, without the outer blanks and the comment. The
  // two blanks before count=2 stay, which shows that it is not rebuilt from the words.
  EXPECT_EQ(st.text, "expect log \"Kelvane: 1 can change\"  count=2");

  st = parseOne("expect log \"a \\\"quoted\\\" # not a comment \\\\ end\"");
  EXPECT_EQ(std::get<scn::ExpectLog>(st.action).text, "a \"quoted\" # not a comment \\ end");

  // Tabs stand in for blanks, before the mark as well as after it. The mark is taken off the line:
  // 4m59s becomes 4 * 60 + 59 = 299 seconds, and the statement's text is just "lock".
  st = parseOne("\t+4m59s\tlock#no blank before the comment");
  ASSERT_TRUE(st.mark.has_value());
  EXPECT_EQ(st.mark->seconds, 299);
  EXPECT_TRUE(std::holds_alternative<scn::Lock>(st.action));
  EXPECT_EQ(st.text, "lock");

  // A line without a statement gives an empty optional and no error. An empty result alone
  // therefore does not mean failure, and a caller has to look at the errors to tell the two apart.
  // The lone carriage return is what remains of an empty line when a file with CRLF line ends is
  // split at the line feeds.
  std::vector<scn::Error> errors;
  EXPECT_FALSE(scn::parseLine("   # only a comment", 1, errors).has_value());
  EXPECT_FALSE(scn::parseLine("", 2, errors).has_value());
  EXPECT_FALSE(scn::parseLine("\r", 3, errors).has_value());
  EXPECT_TRUE(errors.empty());
}

// An unquoted true or false becomes a boolean and an unquoted whole number an integer; other
// values stay text. Quotes force text, so quoted="42" holds the characters 42 and not the number.
TEST(ScenarioParser, PrefsValuesAreTypedAsTheSettingsPaneStoresThem) {
  scn::Statement st = parseOne(
      "prefs Enabled=true onlyData=false delayTime=30 minRate=-2 name=hello quoted=\"42\" "
      "spaced=\"a b\" empty= emptyQuoted=\"\" mixed=x\"y z\" Kelvane-com.example.maps=true");
  // A reference into st, which has to stay unchanged while v is in use. The values are a sequence
  // of key and value pairs in the order of the line, so they can be compared by index.
  const auto& v = std::get<scn::Prefs>(st.action).values;
  // The loop below indexes v by the size of expected, which has 11 entries as well, so a different
  // count must stop the test first.
  ASSERT_EQ(v.size(), 11u);
  // The expected values are spelt with their exact types, as in 30LL or std::string, so that they
  // pin down the type stored and not just how it looks. An empty value, quoted or not, is empty
  // text, and the quoted part of x"y z" joins the letters before it into the one value xy z.
  const std::vector<std::pair<std::string, scn::PrefValue>> expected = {
      {"Enabled", true},
      {"onlyData", false},
      {"delayTime", 30LL},
      {"minRate", -2LL},
      {"name", std::string("hello")},
      {"quoted", std::string("42")},
      {"spaced", std::string("a b")},
      {"empty", std::string("")},
      {"emptyQuoted", std::string("")},
      {"mixed", std::string("xy z")},
      {"Kelvane-com.example.maps", true},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(v[i].first, expected[i].first);
    EXPECT_EQ(v[i].second, expected[i].second) << v[i].first;
  }
}

// Checks what each kind of statement holds after parsing. The arguments are given in an order
// other than that of the messages, to show that key=value arguments are found by name and not by
// position.
TEST(ScenarioParser, StatementsCarryTheirArguments) {
  // parseOne returns a temporary, so the action is taken into a variable of its own; a reference
  // into that temporary would dangle after this line.
  auto radio = std::get<scn::Radio>(parseOne("radio data=off supported= max=unknown").action);
  EXPECT_EQ(radio.max, ct::Rate::Unknown);
  EXPECT_EQ(radio.data, false);
  // An argument with an empty value differs from one left out: "supported=" gives a list that is
  // present and empty, meaning no rates, whereas an omitted one would leave the optional unset.
  ASSERT_TRUE(radio.supported.has_value());
  EXPECT_TRUE(radio.supported->empty());

  // The parser stores times and day tokens as written and rejects none of them. Off=25:99 and the
  // token x are kept, and so is the empty token between the two commas. ScenarioDiagnostics shows
  // that such values are reported as warnings.
  auto add = std::get<scn::ScheduleAdd>(parseOne("schedule add days=Tu,M,,x off=25:99").action);
  EXPECT_FALSE(add.on.has_value());
  EXPECT_EQ(add.off, "25:99");
  EXPECT_EQ(add.days, (std::vector<std::string>{"Tu", "M", "", "x"}));
  // With nothing after the equals sign the list is empty and does not hold one empty token, unlike
  // the gap between two commas above.
  auto none = std::get<scn::ScheduleAdd>(parseOne("schedule add days=").action);
  ASSERT_TRUE(none.days.has_value());
  EXPECT_TRUE(none.days->empty());

  // A negative state is accepted here, as it is for lockstate below, although counts such as
  // downloads or the max= of expect sets refuse one.
  auto app = std::get<scn::App>(parseOne("app com.example.maps switcher=yes state=-1").action);
  EXPECT_EQ(app.bundleId, "com.example.maps");
  EXPECT_EQ(app.state, -1);
  EXPECT_EQ(app.switcher, true);
  // The name is optional and stays unset when it is not given; no default is made from the bundle
  // identifier.
  EXPECT_FALSE(app.name.has_value());
  EXPECT_EQ(std::get<scn::App>(parseOne("app a.b state=0 name=\"My Maps\"").action).name,
            "My Maps");

  // The value comes before the time here, so the parts after the selector may stand in either
  // order. The quotes keep the blank in "on Time" within one word.
  auto pending = std::get<scn::ExpectPending>(
      parseOne("expect pending changeWithInfo: value=\"on Time\" at 2026-01-06T07:00").action);
  EXPECT_EQ(pending.selector, "changeWithInfo:");
  EXPECT_EQ(pending.when, scn::ExpectPending::At);
  // Seconds left out of the input are read as 00, which the full ISO form shows.
  EXPECT_EQ(pending.at.iso(), "2026-01-06T07:00:00");
  EXPECT_EQ(pending.value, "on Time");

  EXPECT_EQ(std::get<scn::LockState>(parseOne("lockstate -3").action).state, -3);
  EXPECT_EQ(std::get<scn::Call>(parseOne("call held").action).state, sim::CallState::Held);
}

// Tests the duration reader by itself. A duration is a run of whole numbers, each with a unit,
// from larger units to smaller; units may be skipped, as in 1d1s.
TEST(ScenarioParser, Durations) {
  // An amount is not limited by the next larger unit, so 90m is valid and gives 5400. The mixed
  // case 2d7h30m adds up to 172800 + 25200 + 1800 = 199800 seconds.
  const std::pair<const char*, long long> good[] = {
      {"5s", 5},       {"0s", 0},    {"4m59s", 299}, {"2d7h30m", 2 * 86400 + 7 * 3600 + 1800},
      {"1d1s", 86401}, {"90m", 5400}};
  for (auto [text, seconds] : good) {
    // Starts at -1 because 0 is the right answer for "0s"; with 0 as the start, a result that was
    // not written would go unnoticed.
    long long s = -1;
    EXPECT_TRUE(scn::parseDuration(text, s)) << text;
    EXPECT_EQ(s, seconds) << text;
  }
  // Refused are a missing number or unit, a repeated unit, a smaller unit before a larger one, an
  // unknown unit, a sign, a fraction and a blank inside. The last one would be about 8.6e16
  // seconds, which still fits in a 64-bit integer, so the reader applies a lower limit of its own.
  for (const char* bad :
       {"", "5", "s", "5s5s", "1m1h", "1w", "-5s", "1.5h", "5 s", "999999999999d"}) {
    long long s = 0;
    EXPECT_FALSE(scn::parseDuration(bad, s)) << bad;
  }
}

// Times the checker gives the statements of a script, as local ISO strings.
std::vector<std::string> times(const std::string& text) {
  scn::Script script;
  std::vector<scn::Error> errors;
  EXPECT_TRUE(scn::parseScript(text, script, errors)) << (errors.empty() ? "" : errors[0].text);
  // The calendar uses the zone that the script itself set, so the strings are local times as its
  // author would write them.
  cal::Calendar c(script.setup.zone);
  std::vector<std::string> out;
  for (const scn::Statement& st : script.statements) {
    // Setup statements such as zone and start are left out. A line that holds nothing but a time
    // mark is a statement too and gets an entry.
    if (scn::kindOf(st.action) != scn::Kind::Setup) out.push_back(scn::isoOf(c, st.time));
  }
  return out;
}

// A relative mark adds to the script's time, and statements without a mark keep the time reached.
// A time of day picks the next moment with that clock reading; if the clocks skip it today, the
// search goes on to the next day that has it, whereas a dated mark at a skipped moment is an
// error.
TEST(ScenarioChecker, TimeMarksAdvanceTheScriptTime) {
  // The +1d2h adds 26 hours to 12:00:05 and ends at 14:00:05 on the next day. The bare +5s appears
  // as an entry of its own, followed by unlock at the same moment.
  EXPECT_EQ(times("lock\n+5s\nunlock\n+1d2h expect radio max=4G"),
            (std::vector<std::string>{"2026-01-05T12:00:00", "2026-01-05T12:00:05",
                                      "2026-01-05T12:00:05", "2026-01-06T14:00:05"}));
  // A time of day is today when not yet passed, else tomorrow; the current moment counts.
  EXPECT_EQ(times("start 2026-01-05T07:00\n@07:00\n@06:59:59\n@23:00"),
            (std::vector<std::string>{"2026-01-05T07:00:00", "2026-01-06T06:59:59",
                                      "2026-01-06T23:00:00"}));
  // The 30th of March has no 02:30 in Paris: the next one is on the 31st.
  EXPECT_EQ(times("zone Europe/Paris\nstart 2026-03-29T01:00\n@02:30"),
            (std::vector<std::string>{"2026-03-30T02:30:00"}));
}

TEST(ScenarioChecker, RepeatedLocalTimesWhenTheClocksGoBack) {
  // 2026-10-25 in Paris: 02:00 to 03:00 happens twice.
  scn::Script script;
  std::vector<scn::Error> errors;
  // Setup statements take up indexes too: 0 is zone, 1 is start, and the three marks are 2 to 4.
  ASSERT_TRUE(scn::parseScript(
      "zone Europe/Paris\nstart 2026-10-25T01:00\n@2026-10-25T02:30\n+1h\n@02:45\n", script,
      errors));
  // Statement times are absolute seconds, which keeps the two occurrences of 02:30 apart although
  // their local readings are equal. From 01:00 to the first 02:30 is an hour and a half, and the
  // second follows 3600 seconds later.
  const double first = script.statements[2].time;
  EXPECT_EQ(first, script.start + 1.5 * 3600);         // the first occurrence
  EXPECT_EQ(script.statements[3].time, first + 3600);  // 02:30 again, the second occurrence
  // @02:45 after the second 02:30 is the second 02:45, fifteen minutes later.
  EXPECT_EQ(script.statements[4].time, first + 3600 + 900);
}

// An explicit boot makes each statement above it part of the starting state, so "system" may still
// follow "radio" here. The indexes count the setup and boot statements as well: 4 is the boot and
// 5 is the second lock.
TEST(ScenarioChecker, BootPointAndStartingState) {
  scn::Script script;
  std::vector<scn::Error> errors;
  ASSERT_TRUE(
      scn::parseScript("radio max=3G\nsystem 7.1\nlock\nmark\nboot\nlock\n", script, errors));
  ASSERT_EQ(script.statements.size(), 6u);
  EXPECT_TRUE(script.statements[0].preBoot);
  EXPECT_TRUE(script.statements[2].preBoot);
  EXPECT_TRUE(script.statements[3].preBoot);
  EXPECT_FALSE(script.statements[5].preBoot);
  // The boot statement has already started the device, so the lock after it must not ask for
  // another boot.
  EXPECT_FALSE(script.statements[5].bootBefore);
  // Setup values are gathered in script.setup and apply to the script as a whole.
  EXPECT_EQ(script.setup.system, "7.1");

  // Without a boot statement the first statement that is not setup boots the device.
  ASSERT_TRUE(scn::parseScript("zone Asia/Tokyo\nwifi join\nlock\n", script, errors));
  // The same script object is used again, so these indexes rely on parseScript replacing the
  // earlier statements. Index 1 is "wifi join", which boots the device and then runs as an
  // ordinary event, not as part of the starting state.
  EXPECT_TRUE(script.statements[1].bootBefore);
  EXPECT_FALSE(script.statements[1].preBoot);
  EXPECT_FALSE(script.statements[2].bootBefore);
  // The default start is noon in the zone chosen by the script, not noon UTC.
  EXPECT_EQ(cal::Calendar("Asia/Tokyo").format(script.start), "2026-01-05 12:00:00");
}

// parseScript turns both forms of an expected time into an absolute due time. The indexes 2 and 3
// are the two expectations, after zone and the bare mark.
TEST(ScenarioChecker, ExpectedDueTimesAreResolved) {
  scn::Script script;
  std::vector<scn::Error> errors;
  ASSERT_TRUE(
      scn::parseScript("zone America/New_York\n+1m\nexpect pending kelvIt in 4m59s\n"
                       "expect pending changeWithInfo: at 2026-01-06T07:00\n",
                       script, errors));
  cal::Calendar c("America/New_York");
  // "in" counts from the time of the statement: 12:00 plus the minute of the mark, plus 4m59s, is
  // 12:05:59.
  EXPECT_EQ(c.format(std::get<scn::ExpectPending>(script.statements[2].action).due),
            "2026-01-05 12:05:59");
  // "at" is read as a local time in the script's zone and does not depend on the time of the
  // statement.
  EXPECT_EQ(c.format(std::get<scn::ExpectPending>(script.statements[3].action).due),
            "2026-01-06 07:00:00");
}

// Drives the checker one line at a time, as a live session does, with the last argument as the
// reading of the real clock. Small made-up readings keep the arithmetic visible.
TEST(ScenarioChecker, LiveScriptsFollowTheRealClock) {
  scn::Checker checker(true);
  std::vector<scn::Error> errors;
  std::vector<scn::Error> none;
  auto start = scn::parseLine("start 2026-01-05T12:00", 1, none);
  checker.check(*start, errors, 1000.0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "start cannot be used with --live: the real clock runs");

  // check appends to the vector, so the expected error of the start line must go before the next
  // result is judged.
  errors.clear();
  auto mark = scn::parseLine("+5s", 2, none);
  // The reading of 2000 plus the 5 seconds of the mark gives 2005. The mark also boots the device,
  // although it stands alone on its line and carries no other action.
  checker.check(*mark, errors, 2000.0);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(mark->bootBefore);
  EXPECT_EQ(mark->time, 2005.0);
  // The next mark counts from when its line is read, when that is later.
  auto later = scn::parseLine("+5s", 3, none);
  // The previous mark ended at 2005 but the clock already reads 2100, so the count starts from
  // 2100 and gives 2105 rather than 2010.
  checker.check(*later, errors, 2100.0);
  EXPECT_EQ(later->time, 2105.0);
}

}  // namespace
