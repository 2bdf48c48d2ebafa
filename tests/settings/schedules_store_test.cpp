// The schedule pages and the store: a change another writer made while a page was open, and
// writes that fail. Another process's write is made here with the store directly, between
// the page's load and its change, as it lands on the domain.
#include "settings/DaySelect.h"
#include "settings/PickerInputTableViewCell.h"
#include "settings/Vorrin.h"
#include "tests/settings/ui_fixture.h"

namespace {

class SchedulesStoreTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    seedPrograms({record("01:00", "02:00", std::vector<const char*>{"M"}),
                  record("03:00", "04:00", std::nullopt)});
  }

  // What another writer does: stores `records` as the whole list.
  static void elsewhere(std::vector<Ref<NSDictionary>> records) {
    seedPrograms(std::move(records));
  }

  // The on times and the days of the stored records.
  static std::vector<std::string> storedShape() {
    std::vector<std::string> out;
    Ref<NSArray> programs = storedPrograms();
    for (size_t i = 0; programs && i < programs->count(); ++i) {
      auto* r = objc::as<NSDictionary>(programs->objectAtIndex(i));
      std::string shape = stringValue(r->objectForKey(kelvane::kOnTime)).value_or("-");
      if (auto summary = kelvane::daySummary(r->objectForKey(kelvane::kDays))) {
        shape += " " + *summary;
      }
      out.push_back(shape);
    }
    return out;
  }

  // What the schedule list shows: the on time and the day summary of each section.
  static std::vector<std::string> shownShape(UITableView* t) {
    std::vector<std::string> out;
    for (long s = 0; s + 1 < t->sectionCount(); ++s) {
      std::string shape = value(t->cellAt(s, 0)).value_or("-");
      if (auto days = value(t->cellAt(s, 2)); days && !days->empty()) shape += " " + *days;
      out.push_back(shape);
    }
    return out;
  }

  static void retime(UITableView* t, long section, long hour) {
    std::string why;
    ASSERT_TRUE(t->userTap(section, 0, &why)) << why;
    auto* cell = objc::as<SimplePickerInputTableViewCell>(t->cellAt(section, 0));
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(cell->picker->userTurn(0, hour, &why)) << why;
  }

  bool saidChangedElsewhere() {
    for (const std::string& line : takeLog()) {
      if (line.find("was changed elsewhere; nothing was written") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// A retime or a delete applies to the record the page shows, found at its index with the
// page's content; when it is no longer there, nothing is overwritten, and the page reloads
// and says so.
TEST_F(SchedulesStoreTest, AChangeOfARecordChangedElsewhereOverwritesNothing) {
  const auto first = [] { return record("01:00", "02:00", std::vector<const char*>{"M"}); };
  const auto second = [] { return record("03:00", "04:00", std::nullopt); };
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    std::function<void(UITableView*)> change;
    std::vector<std::string> stored;
    bool conflict;
    std::vector<std::string> shown = {};  // when not as stored
  } cases[] = {
      {"retime a record retimed elsewhere",
       [&] {
         elsewhere({record("05:00", "02:00", std::vector<const char*>{"M"}), second()});
       },
       [](UITableView* t) { retime(t, 0, 7); },
       {"05:00 M", "03:00"},
       true},
      {"retime a record moved by a delete elsewhere",
       [&] { elsewhere({second()}); },
       [](UITableView* t) { retime(t, 1, 7); },
       {"03:00"},
       true},
      {"retime a record beside one changed elsewhere",
       [&] {
         elsewhere({record("05:00", "02:00", std::vector<const char*>{"M"}), second()});
       },
       [](UITableView* t) { retime(t, 1, 7); },
       {"05:00 M", "07:00"},
       false,
       // The picker stays open on the retimed row; the other record shows anew when the page
       // next appears (and a change made to it before would find it changed, as above).
       {"01:00 M", "07:00"}},
      {"delete a record retimed elsewhere",
       [&] {
         elsewhere({first(), record("09:00", "04:00", std::nullopt)});
       },
       [](UITableView* t) {
         std::string why;
         ASSERT_TRUE(t->userCommitDelete(1, 0, &why)) << why;
       },
       {"01:00 M", "09:00"},
       true},
      {"add after an add elsewhere",
       [&] {
         elsewhere({first(), second(), record("05:00", "06:00", std::nullopt)});
       },
       [](UITableView* t) {
         std::string why;
         ASSERT_TRUE(t->userTap(2, 0, &why)) << why;
       },
       {"01:00 M", "03:00", "05:00", "00:00"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UITableView* t = tableOf(open<Vorrin>(Vorrin::runtimeClass()));
    c.meanwhile();
    posts();
    takeLog();
    c.change(t);
    EXPECT_EQ(storedShape(), c.stored);
    EXPECT_EQ(shownShape(t), c.shown.empty() ? c.stored : c.shown);
    EXPECT_EQ(saidChangedElsewhere(), c.conflict);
    TearDown();  // each case on a fresh device root
    SetUp();
  }
}

TEST_F(SchedulesStoreTest, ADayChangeOfARecordChangedElsewhereOverwritesNothing) {
  UITableView* list = tableOf(open<Vorrin>(Vorrin::runtimeClass()));
  std::string why;
  ASSERT_TRUE(list->userTap(0, 2, &why)) << why;
  UITableView* days = tableOf(top());
  elsewhere({record("01:00", "02:00", std::vector<const char*>{"M", "F"}),
             record("03:00", "04:00", std::nullopt)});
  posts();
  takeLog();
  ASSERT_TRUE(days->userTap(0, 3, &why)) << why;  // Wednesday
  EXPECT_EQ(storedShape(), (std::vector<std::string>{"01:00 M F", "03:00"}));
  EXPECT_TRUE(saidChangedElsewhere());
  EXPECT_EQ(posts(), 0);
  for (long r = 0; r < 7; ++r) {
    bool shown = r == 1 || r == 5;
    EXPECT_EQ(days->cellAt(0, r)->accessoryType() == UITableViewCellAccessoryCheckmark, shown) << r;
    EXPECT_EQ(days->isSelected(0, r), shown) << r;
  }
  // From what it shows now, the next tap is stored.
  ASSERT_TRUE(days->userTap(0, 3, &why)) << why;
  EXPECT_EQ(storedShape(), (std::vector<std::string>{"01:00 M W F", "03:00"}));
  EXPECT_EQ(posts(), 1);
}

// A write that fails is never announced, and the page shows what is stored.
TEST_F(SchedulesStoreTest, AFailedWriteOfTheSchedulesPostsNothingAndShowsWhatIsStored) {
  const std::vector<std::string> before = {"01:00 M", "03:00"};
  const struct {
    const char* name;
    std::function<void(UITableView*)> change;
    int postsOfTheSelection;  // a selection that writes nothing still posts
  } cases[] = {
      {"add",
       [](UITableView* t) {
         std::string why;
         ASSERT_TRUE(t->userTap(2, 0, &why)) << why;
       },
       0},
      {"retime",
       [](UITableView* t) {
         retime(t, 1, 7);
         EXPECT_EQ(value(t->cellAt(1, 0)), "03:00");
       },
       1},
      {"delete",
       [](UITableView* t) {
         std::string why;
         ASSERT_TRUE(t->userCommitDelete(0, 0, &why)) << why;
       },
       0},
      {"a day",
       [this](UITableView* t) {
         std::string why;
         ASSERT_TRUE(t->userTap(0, 2, &why)) << why;
         UITableView* days = tableOf(top());
         posts();
         ASSERT_TRUE(days->userTap(0, 6, &why)) << why;  // Saturday
         EXPECT_EQ(days->cellAt(0, 6)->accessoryType(), UITableViewCellAccessoryNone);
         ASSERT_TRUE(days->userTap(1, 0, &why)) << why;  // Select All
         EXPECT_EQ(days->cellAt(0, 0)->accessoryType(), UITableViewCellAccessoryNone);
         EXPECT_EQ(days->cellAt(0, 1)->accessoryType(), UITableViewCellAccessoryCheckmark);
         nav()->pop(false);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UITableView* t = tableOf(open<Vorrin>(Vorrin::runtimeClass()));
    blockWrites();
    posts();
    c.change(t);
    EXPECT_EQ(posts(), c.postsOfTheSelection);
    EXPECT_EQ(storedShape(), before);
    EXPECT_EQ(shownShape(t), before);
    TearDown();  // each case on a fresh device root
    SetUp();
  }
}

}  // namespace
