// The root pane: its rows from the bundle's specifier file, loaded once; the fourth group
// opening the schedule list; the other rows storing their keys and posting; and the
// applications page.
#include <cstdlib>
#include <fstream>
#include <set>

#include "common/settings.h"
#include "settings/Kelvane_LTEController.h"
#include "settings/Vorrin.h"
#include "tests/settings/ui_fixture.h"

namespace {

int gLoads = 0;
IMP gLoadSpecifiers = nullptr;

// Counts the specifier-file loads of the root pane, then loads as before.
id countingLoad(id self, SEL sel, id name, id target) {
  ++gLoads;
  return reinterpret_cast<id (*)(id, SEL, id, id)>(gLoadSpecifiers)(self, sel, name, target);
}

class RootPaneTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    static bool hooked = [] {
      MSHookMessageEx(kelvane::Kelvane_LTEControllerClass(),
                      objc::sel("loadSpecifiersFromPlistName:target:"),
                      reinterpret_cast<IMP>(countingLoad), &gLoadSpecifiers);
      return true;
    }();
    ASSERT_TRUE(hooked);
    gLoads = 0;
  }

  static std::string bundleFolder() {
    const char* stage = std::getenv("KELVANE_STAGE");
    return std::string(stage ? stage : "") + "/Library/PreferenceBundles/Kelvane+LTE.bundle";
  }

  // The pane as the settings app opens it.
  PSListController* openPane(const std::string& bundle = bundleFolder()) {
    Ref<> pane =
        Ref<>::adopt(objc::send<id>(objc::send<id>(kelvane::Kelvane_LTEControllerClass(), "alloc"),
                                    "initForContentSize:", CGSizeMake(375, 603)));
    auto specifier =
        PSSpecifier::make("Kelvane+LTE", nullptr, nullptr, nullptr, nullptr, PSLinkCell, nullptr);
    specifier->setProperty(str(bundle).get(), psprop::kBundlePath);
    objc::send(pane.get(), "setSpecifier:", static_cast<id>(specifier.get()));
    objc::send(pane.get(), "setRootController:", static_cast<id>(nav()));
    nav()->push(objc::as<UIViewController>(pane.get()), false);
    return objc::as<PSListController>(pane.get());
  }

  void tap(long s, long r) {
    std::string why;
    ASSERT_TRUE(tableOf(top())->userTap(s, r, &why)) << why;
  }

  void writeApp(const std::string& folder, const std::string& contents) {
    std::string dir = root_ + "/Applications/" + folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Info.plist") << contents;
  }
  static std::string infoPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
           "</dict></plist>";
  }
};

TEST_F(RootPaneTest, SpecifiersLoadOnce) {
  PSListController* pane = openPane();
  id first = objc::send<id>(pane, "specifiers");
  id second = objc::send<id>(pane, "specifiers");
  EXPECT_EQ(first, second);
  EXPECT_EQ(gLoads, 1);  // showing the table asked many times, too
  EXPECT_EQ(top()->shownTitle(), "Kelvane+LTE");

  // A bundle without the file shows no rows, logs why, and does not try again.
  takeLog();
  nav()->pop(false);
  gLoads = 0;
  PSListController* empty = openPane(root_);
  EXPECT_EQ(tableOf(empty)->sectionCount(), 0);
  objc::send<id>(empty, "specifiers");
  EXPECT_EQ(gLoads, 1);
  auto log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Kelvane_LTE.plist"), std::string::npos);
}

TEST_F(RootPaneTest, TheRowsStoreEveryKeyButProgramsAndPostTheNotification) {
  PSListController* pane = openPane();
  PSListController::Layout layout = pane->layout();
  struct Expected {
    PSCellType cell;
    Ref<> fallback;
    std::vector<long> values;
  };
  std::map<std::string, Expected> expected = {
      {kelvane::kEnabled, {PSSwitchCell, boolean(true), {}}},
      {kelvane::kLockEnabled, {PSSwitchCell, boolean(false), {}}},
      {kelvane::kLockEDGE, {PSSwitchCell, boolean(false), {}}},
      {kelvane::kCharging, {PSSwitchCell, boolean(false), {}}},
      {kelvane::kOnlyData, {PSSwitchCell, boolean(false), {}}},
      {kelvane::kDelayTime, {PSLinkListCell, num(5), {0, 5, 10, 15, 30, 60, 120, 300, 600}}},
      {kelvane::kMinRate, {PSLinkListCell, num(0), {0, 2, 3, 4}}},
      {kelvane::kMaxRate, {PSLinkListCell, num(0), {0, 2, 3, 4}}},
  };
  std::set<std::string> seen;
  for (const auto& group : layout.groups) {
    for (PSSpecifier* specifier : group.rows) {
      std::string key = specifier->stringProperty(psprop::kKey);
      if (key.empty()) continue;
      SCOPED_TRACE(key);
      ASSERT_TRUE(expected.count(key));
      EXPECT_TRUE(seen.insert(key).second);
      const Expected& e = expected[key];
      EXPECT_EQ(specifier->cellType(), e.cell);
      EXPECT_TRUE(isEqual(specifier->property(psprop::kDefault), e.fallback.get()));
      // What the row shows for an absent key is what the loader takes then.
      const kelvane::Setting* setting = kelvane::settingOf(key);
      ASSERT_NE(setting, nullptr);
      EXPECT_EQ(kelvane::valueInForce(*setting, specifier->property(psprop::kDefault)),
                setting->byDefault);
      EXPECT_EQ(specifier->stringProperty(psprop::kDefaults), kelvane::kDomain);
      EXPECT_EQ(specifier->stringProperty(psprop::kPostNotification), kelvane::kNotification);
      EXPECT_FALSE(specifier->name().empty());
      if (e.cell == PSLinkListCell) {
        ASSERT_NE(specifier->values(), nullptr);
        ASSERT_EQ(specifier->values()->count(), e.values.size());
        ASSERT_EQ(specifier->titles()->count(), e.values.size());
        for (size_t i = 0; i < e.values.size(); ++i)
          EXPECT_EQ(intValue(specifier->values()->objectAtIndex(i)), e.values[i]);
      }
    }
  }
  EXPECT_EQ(seen.size(), expected.size());
  for (const auto& [s, r, rate] : {std::tuple{2L, 1L, "Automatic"}, {2L, 2L, "Automatic"}}) {
    EXPECT_EQ(value(tableOf(pane)->cellAt(s, r)), rate);
  }
  EXPECT_EQ(pane->specifierAt(2, 1)->titleForValue(num(2).get()), "2G");
  EXPECT_EQ(pane->specifierAt(2, 1)->titleForValue(num(4).get()), "4G");
  // Every group has a footer that explains it; the fourth is the schedules' entry.
  for (size_t g = 0; g < layout.groups.size(); ++g) {
    EXPECT_FALSE(tableOf(pane)->footerTitle(static_cast<long>(g)).empty()) << g;
  }
  ASSERT_GT(layout.groups.size(), 3u);
  ASSERT_EQ(layout.groups[3].rows.size(), 1u);
  EXPECT_EQ(layout.groups[3].rows[0]->name(), "Schedules");
}

TEST_F(RootPaneTest, TheFourthGroupOpensTheScheduleListAndLeavesItsRowDeselected) {
  PSListController* pane = openPane();
  tap(kelvane::kScheduleSection, 0);
  auto* first = objc::as<Vorrin>(top());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(top()->shownTitle(), "Vorrin");
  EXPECT_FALSE(tableOf(pane)->isSelected(kelvane::kScheduleSection, 0));
  EXPECT_EQ(posts(), 0);
  Ref<> keep(first);
  nav()->pop(false);
  EXPECT_EQ(first->retainCount(), 1);  // only the test still holds it: the pane keeps none
  tap(kelvane::kScheduleSection, 0);
  EXPECT_NE(top(), static_cast<UIViewController*>(first));
}

TEST_F(RootPaneTest, OtherRowsActAsTheirSpecifiersSay) {
  PSListController* pane = openPane();
  UITableView* t = tableOf(pane);

  // A switch stores its one key as a boolean and posts.
  auto* enabled = objc::as<UISwitch>(t->cellAt(0, 0)->accessoryView());
  ASSERT_NE(enabled, nullptr);
  EXPECT_TRUE(enabled->isOn());
  enabled->userToggle();
  EXPECT_EQ(posts(), 1);
  Ref<NSDictionary> now = stored();
  EXPECT_EQ(now->count(), 1u);
  auto* flag = objc::as<NSNumber>(now->objectForKey(kelvane::kEnabled));
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->kind(), NSNumber::Kind::Boolean);
  EXPECT_FALSE(flag->boolValue());

  // Selecting a switch row opens nothing.
  tap(0, 0);
  EXPECT_EQ(top(), static_cast<UIViewController*>(pane));
  EXPECT_FALSE(t->isSelected(0, 0));

  // A value list opens its choices with the current one checked; a choice stores an integer.
  tap(1, 1);
  ASSERT_NE(top(), static_cast<UIViewController*>(pane));
  EXPECT_EQ(objc::as<Vorrin>(top()), nullptr);
  EXPECT_EQ(top()->shownTitle(), "Delay");
  UITableView* choices = tableOf(top());
  ASSERT_EQ(choices->rowCount(0), 9);
  EXPECT_EQ(caption(choices->cellAt(0, 1)), "5 seconds");
  EXPECT_EQ(choices->cellAt(0, 1)->accessoryType(), UITableViewCellAccessoryCheckmark);
  std::string why;
  ASSERT_TRUE(choices->userTap(0, 4, &why)) << why;
  EXPECT_EQ(posts(), 1);
  Ref<> delayValue = storedValue(kelvane::kDelayTime);
  auto* delay = objc::as<NSNumber>(delayValue.get());
  ASSERT_NE(delay, nullptr);
  EXPECT_EQ(delay->kind(), NSNumber::Kind::Integer);
  EXPECT_EQ(delay->intValue(), 30);
  EXPECT_EQ(choices->cellAt(0, 4)->accessoryType(), UITableViewCellAccessoryCheckmark);
  EXPECT_EQ(choices->cellAt(0, 1)->accessoryType(), UITableViewCellAccessoryNone);
  nav()->pop(false);
  EXPECT_EQ(value(t->cellAt(1, 1)), "30 seconds");
  EXPECT_FALSE(t->isSelected(1, 1));

  // A stored value that is no choice shows no title; a wrong type reads as it converts.
  seed({{kelvane::kMinRate, num(7)}, {kelvane::kLockEnabled, str("yes")}});
  objc::send(pane, "viewWillAppear:", BOOL{NO});
  EXPECT_EQ(value(t->cellAt(2, 1)), "");
  EXPECT_TRUE(objc::as<UISwitch>(t->cellAt(1, 0)->accessoryView())->isOn());
}

// A row shows what is in force on the phone: the value the hook library's loader takes from
// what is stored, with its own conversions, or the default where the loader takes that.
TEST_F(RootPaneTest, RowsShowWhatTheLoaderTakesFromTheStoredValue) {
  const struct {
    const char* key;
    Ref<> stored;
    long section, row;
    std::optional<std::string> shown;  // a value list's title...
    std::optional<bool> on;            // ...or a switch
    long checked = -1;                 // the choice checked in the list, if any
  } cases[] = {
      {kelvane::kDelayTime, str("30"), 1, 1, "30 seconds", {}, 4},
      {kelvane::kDelayTime, NSNumber::real(10.9), 1, 1, "10 seconds", {}, 2},
      {kelvane::kDelayTime, NSDate::at(0), 1, 1, "5 seconds", {}, 1},
      {kelvane::kMinRate, str("2"), 2, 1, "2G", {}, 1},
      {kelvane::kMaxRate, str(" 3"), 2, 2, "3G", {}, 2},
      {kelvane::kEnabled, str("0"), 0, 0, {}, false},
      {kelvane::kLockEnabled, num(2), 1, 0, {}, true},
      {kelvane::kLockEDGE, NSData::make({1}), 1, 2, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " stored as " + describe(c.stored.get()));
    std::filesystem::remove_all(root_ + "/var/mobile/Library/Preferences");
    seed({{c.key, c.stored}});
    PSListController* pane = openPane();
    UITableViewCell* cell = tableOf(pane)->cellAt(c.section, c.row);
    if (c.shown) {
      EXPECT_EQ(value(cell), c.shown);
    } else {
      EXPECT_EQ(objc::as<UISwitch>(cell->accessoryView())->isOn(), c.on);
    }
    if (c.checked >= 0) {
      tap(c.section, c.row);
      UITableView* choices = tableOf(top());
      for (long r = 0; r < choices->rowCount(0); ++r) {
        EXPECT_EQ(choices->cellAt(0, r)->accessoryType() == UITableViewCellAccessoryCheckmark,
                  r == c.checked)
            << "choice " << r;
      }
      nav()->pop(false);
    }
    nav()->pop(false);
  }
}

// A write that fails is never announced, and the row shows what is stored, not what was
// chosen.
TEST_F(RootPaneTest, ARowWhoseWriteFailsShowsWhatIsStoredAndPostsNothing) {
  seed({{kelvane::kDelayTime, num(10)}});
  PSListController* pane = openPane();
  UITableView* t = tableOf(pane);
  blockWrites();
  posts();
  takeLog();
  objc::as<UISwitch>(t->cellAt(0, 0)->accessoryView())->userToggle();
  EXPECT_TRUE(objc::as<UISwitch>(t->cellAt(0, 0)->accessoryView())->isOn());
  EXPECT_EQ(posts(), 0);

  tap(1, 1);
  UITableView* choices = tableOf(top());
  std::string why;
  ASSERT_TRUE(choices->userTap(0, 4, &why)) << why;
  EXPECT_EQ(choices->cellAt(0, 4)->accessoryType(), UITableViewCellAccessoryNone);
  EXPECT_EQ(choices->cellAt(0, 2)->accessoryType(), UITableViewCellAccessoryCheckmark);
  EXPECT_EQ(posts(), 0);
  nav()->pop(false);
  EXPECT_EQ(value(t->cellAt(1, 1)), "10 seconds");
  EXPECT_EQ(takeLog().size(), 2u) << "the store says why, once per write";
  EXPECT_EQ(stored()->count(), 1u);
}

TEST_F(RootPaneTest, TheApplicationsPageMarksApplicationsByBundleIdentifier) {
  writeApp("Zed.app", infoPlist("<key>CFBundleIdentifier</key><string>com.example.zed</string>"
                                "<key>CFBundleDisplayName</key><string>Zed</string>"));
  writeApp("Alpha.app", infoPlist("<key>CFBundleIdentifier</key><string>com.example.alpha</string>"
                                  "<key>CFBundleName</key><string>alpha</string>"));
  writeApp("Broken.app", "this is no property list");
  writeApp("NoId.app", infoPlist("<key>CFBundleDisplayName</key><string>Nameless</string>"));
  openPane();
  takeLog();
  tap(4, 0);
  EXPECT_EQ(top()->shownTitle(), "Applications");
  UITableView* t = tableOf(top());
  ASSERT_EQ(t->sectionCount(), 1);
  ASSERT_EQ(t->rowCount(0), 2);
  EXPECT_EQ(caption(t->cellAt(0, 0)), "alpha");
  EXPECT_EQ(caption(t->cellAt(0, 1)), "Zed");
  EXPECT_EQ(takeLog().size(), 2u);  // the two unusable bundles

  auto* zed = objc::as<UISwitch>(t->cellAt(0, 1)->accessoryView());
  ASSERT_NE(zed, nullptr);
  EXPECT_FALSE(zed->isOn());
  zed->userToggle();
  EXPECT_EQ(posts(), 1);
  Ref<> markValue = storedValue("Kelvane-com.example.zed");
  auto* mark = objc::as<NSNumber>(markValue.get());
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->kind(), NSNumber::Kind::Boolean);
  EXPECT_TRUE(mark->boolValue());
  zed->userToggle();
  EXPECT_FALSE(
      boolValue(stored()->objectForKey("Kelvane-com.example.zed")));  // stored false, not removed
}

TEST_F(RootPaneTest, TheApplicationsPageOfADeviceWithoutApplicationsSaysSo) {
  openPane();
  tap(4, 0);
  UITableView* t = tableOf(top());
  ASSERT_EQ(t->sectionCount(), 1);
  EXPECT_EQ(t->rowCount(0), 0);
  EXPECT_NE(t->footerTitle(0).find("No applications"), std::string::npos);
}

}  // namespace
