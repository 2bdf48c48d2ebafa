// The headless toolkit where the pages rely on it: how a table selects on a tap, keeps its
// selection across section updates and survives an inconsistent update; and how a specifier
// file with unusable items is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/system.h"
#include "platform/preferences/pscontrollers.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uitableview.h"
#include "tests/support/temp_dir.h"

namespace {

// A data source and delegate with `sections` sections of three rows, recording selections.
struct Source : objc_object {
  explicit Source(Class cls) : objc_object(cls) {}
  long sections = 2;
  std::vector<std::string> calls;
};

Source* source(id obj) {
  return objc::as<Source>(obj);
}
std::string pathText(id p) {
  return std::to_string(indexPathSection(p)) + "," + std::to_string(indexPathRow(p));
}

Class sourceClass() {
  static Class cls = [] {
    Class c = ui::defineClass<Source>("TestTableSource", NSObjectClass());
    objc::addMethod(
        c, "numberOfSectionsInTableView:", +[](id self, SEL, id) -> long {
          return source(self)->sections;
        });
    objc::addMethod(
        c, "tableView:numberOfRowsInSection:", +[](id, SEL, id, long) -> long { return 3; });
    objc::addMethod(
        c, "tableView:cellForRowAtIndexPath:", +[](id, SEL, id, id) -> id {
          return objc_autorelease(ui::allocInit(UITableViewCell::runtimeClass()).release());
        });
    objc::addMethod(
        c, "tableView:didSelectRowAtIndexPath:", +[](id self, SEL, id, id p) {
          source(self)->calls.push_back("select " + pathText(p));
        });
    objc::addMethod(
        c, "tableView:didDeselectRowAtIndexPath:", +[](id self, SEL, id, id p) {
          source(self)->calls.push_back("deselect " + pathText(p));
        });
    return c;
  }();
  return cls;
}

class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = Ref<Source>(source(ui::allocInit(sourceClass()).get()));
    Ref<> t = Ref<>::adopt(objc::send<id>(objc::send<id>(UITableView::runtimeClass(), "alloc"),
                                          "initWithFrame:style:", CGRectMake(0, 0, 320, 480),
                                          long{UITableViewStyleGrouped}));
    table = Ref<UITableView>(objc::as<UITableView>(t.get()));
    objc::send(table.get(), "setDataSource:", static_cast<id>(src.get()));
    objc::send(table.get(), "setDelegate:", static_cast<id>(src.get()));
    sys::setLogSink([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { sys::setLogSink(nullptr); }

  void tap(long s, long r) {
    std::string why;
    ASSERT_TRUE(table->userTap(s, r, &why)) << why;
  }

  objc::AutoreleasePool pool;
  Ref<Source> src;
  Ref<UITableView> table;
  std::vector<std::string> log;
};

TEST_F(ToolkitTest, TapsSelectAsTheTableAllows) {
  tap(0, 1);
  tap(1, 2);  // single selection: the first row is deselected, and the delegate hears of it
  EXPECT_EQ(src->calls, (std::vector<std::string>{"select 0,1", "deselect 0,1", "select 1,2"}));
  EXPECT_FALSE(table->isSelected(0, 1));
  EXPECT_TRUE(table->cellAt(1, 2)->isSelected());

  src->calls.clear();
  objc::send(table.get(), "setAllowsMultipleSelection:", BOOL{YES});
  tap(0, 0);
  tap(1, 2);  // a second tap on a selected row deselects it
  EXPECT_EQ(src->calls, (std::vector<std::string>{"select 0,0", "deselect 1,2"}));
  EXPECT_TRUE(table->isSelected(0, 0));

  // In editing mode rows react only when selection during editing is allowed.
  src->calls.clear();
  table->setEditing(true, false);
  tap(0, 2);
  EXPECT_TRUE(src->calls.empty());
  objc::send(table.get(), "setAllowsSelectionDuringEditing:", BOOL{YES});
  tap(0, 2);
  EXPECT_EQ(src->calls,
            (std::vector<std::string>{"deselect 0,0", "select 0,2"}));  // single selection here

  std::string why;
  EXPECT_FALSE(table->userTap(2, 0, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(table->userCommitDelete(0, 0, &why));  // the source commits no edits
}

TEST_F(ToolkitTest, SectionUpdatesKeepCellsAndSelectionInPlace) {
  table->ensureLoaded();
  UITableViewCell* kept = table->cellAt(1, 0);
  tap(1, 0);
  src->sections = 3;
  objc::send(table.get(),
             "insertSections:withRowAnimation:", static_cast<id>(NSIndexSet::withIndex(0)),
             long{4});
  EXPECT_EQ(table->sectionCount(), 3);
  EXPECT_EQ(table->cellAt(2, 0), kept);
  EXPECT_TRUE(table->isSelected(2, 0));
  src->sections = 2;
  objc::send(table.get(),
             "deleteSections:withRowAnimation:", static_cast<id>(NSIndexSet::withIndex(1)),
             long{1});
  EXPECT_EQ(table->cellAt(1, 0), kept);
  EXPECT_TRUE(table->isSelected(1, 0));
  EXPECT_TRUE(log.empty());

  // An update the data source does not agree with is logged and the table reloads instead.
  src->sections = 5;
  objc::send(table.get(),
             "insertSections:withRowAnimation:", static_cast<id>(NSIndexSet::withIndex(0)),
             long{4});
  EXPECT_EQ(table->sectionCount(), 5);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("invalid update"), std::string::npos);
}

TEST(SpecifierFileTest, UnusableItemsAreSkippedAndReported) {
  objc::AutoreleasePool pool;
  const support::TempDir folder("kelvane-specifier");
  const std::string& dir = folder.path();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  std::string good = write("rows.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>title</key><string>Rows</string><key>items</key><array>
  <dict><key>cell</key><string>PSGroupCell</string><key>label</key><string>G</string></dict>
  <string>not a row</string>
  <dict><key>cell</key><string>PSSliderCell</string></dict>
  <dict><key>label</key><string>no cell</string></dict>
  <dict><key>cell</key><string>PSSwitchCell</string><key>label</key><string>S</string><key>key</key><string>k</string></dict>
  <dict><key>cell</key><string>PSLinkListCell</string><key>label</key><string>L</string>
    <key>validValues</key><array><integer>1</integer><integer>2</integer></array>
    <key>validTitles</key><array><string>one</string></array></dict>
</array></dict></plist>)");
  std::vector<std::string> problems;
  std::string title;
  Ref<NSMutableArray> specs = ps::loadSpecifierFile(good, nullptr, &title, &problems);
  EXPECT_EQ(title, "Rows");
  ASSERT_EQ(specs->count(), 3u);
  EXPECT_EQ(objc::as<PSSpecifier>(specs->objectAtIndex(1))->stringProperty("key"), "k");
  auto* list = objc::as<PSSpecifier>(specs->objectAtIndex(2));
  EXPECT_EQ(list->titleForValue(num(1).get()), "one");
  EXPECT_EQ(list->titleForValue(num(2).get()), "");
  EXPECT_EQ(problems.size(), 4u);

  for (const std::string& path :
       {write("corrupt.plist", "<plist><dict><key>items"),
        write("list.plist", R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"),
        dir + "/missing.plist"}) {
    SCOPED_TRACE(path);
    problems.clear();
    EXPECT_EQ(ps::loadSpecifierFile(path, nullptr, nullptr, &problems)->count(), 0u);
    EXPECT_EQ(problems.size(), 1u);
  }
}

}  // namespace
