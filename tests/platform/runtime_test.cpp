#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include "platform/foundation/values.h"

namespace {

struct Calls {
  static inline id receiver = nullptr;
  static inline int argument = 0;
  static inline int replacedRuns = 0;
};

void originalSetLevel(id self, SEL, int level) {
  Calls::receiver = self;
  Calls::argument = level;
}

IMP previousSetLevel = nullptr;
void replacedSetLevel(id self, SEL cmd, int level) {
  ++Calls::replacedRuns;
  reinterpret_cast<void (*)(id, SEL, int)>(previousSetLevel)(self, cmd, level);
}

TEST(Runtime, ReplacedMethodCallsOnWithSameReceiverAndArguments) {
  Class cls = objc_defineClass("RTLevelHolder", NSObjectClass());
  objc::addMethod(cls, "setLevel:", originalSetLevel);
  MSHookMessageEx(cls, sel_registerName("setLevel:"), reinterpret_cast<IMP>(replacedSetLevel),
                  &previousSetLevel);
  ASSERT_EQ(previousSetLevel, reinterpret_cast<IMP>(originalSetLevel));

  Ref<> obj = Ref<>::adopt(objc::send<id>(cls, "alloc"));
  objc::send<void, int>(obj.get(), "setLevel:", 42);
  EXPECT_EQ(Calls::replacedRuns, 1);
  EXPECT_EQ(Calls::receiver, obj.get());
  EXPECT_EQ(Calls::argument, 42);
}

TEST(Runtime, HookingAnInheritedMethodKeepsTheSuperclassBehaviour) {
  Class base = objc_defineClass("RTBase", NSObjectClass());
  Class sub = objc_defineClass("RTSub", base);
  objc::addMethod(
      base, "answer", +[](id, SEL) -> int { return 1; });
  static IMP prev = nullptr;
  MSHookMessageEx(sub, sel_registerName("answer"),
                  reinterpret_cast<IMP>(+[](id self, SEL cmd) -> int {
                    return 10 + reinterpret_cast<int (*)(id, SEL)>(prev)(self, cmd);
                  }),
                  &prev);
  Ref<> b = Ref<>::adopt(class_createInstance(base));
  Ref<> s = Ref<>::adopt(class_createInstance(sub));
  EXPECT_EQ(objc::send<int>(b.get(), "answer"), 1);
  EXPECT_EQ(objc::send<int>(s.get(), "answer"), 11);
}

TEST(Runtime, AddedMethodsAndClassMethodsAreFoundBySelector) {
  Class cls = objc_defineClass("RTAdder", NSObjectClass());
  EXPECT_TRUE(class_addMethod(cls, sel_registerName("ping"), reinterpret_cast<IMP>(+[](id, SEL) {}),
                              "v@:"));
  EXPECT_FALSE(
      class_addMethod(cls, sel_registerName("ping"), reinterpret_cast<IMP>(+[](id, SEL) {}), "v@:"))
      << "a class keeps the method it already has";
  objc::addClassMethod(
      cls, "shared", +[](id self, SEL) -> id { return self; });
  Ref<> obj = Ref<>::adopt(class_createInstance(cls));
  EXPECT_TRUE(objc::respondsTo(obj.get(), sel_registerName("ping")));
  EXPECT_TRUE(objc::respondsTo(obj.get(), sel_registerName("respondsToSelector:")));
  EXPECT_FALSE(objc::respondsTo(obj.get(), sel_registerName("pong")));
  EXPECT_EQ(objc::send<id>(cls, "shared"), static_cast<id>(cls));
  EXPECT_EQ((objc::send<BOOL, SEL>(obj.get(), "respondsToSelector:", sel_registerName("ping"))),
            YES);
  EXPECT_EQ(objc_getClass("RTAdder"), cls);
}

TEST(Runtime, AbsentClassesAndObjectsDoNothing) {
  EXPECT_EQ(objc_getClass("RTNoSuchClass"), nullptr);
  IMP prev = nullptr;
  MSHookMessageEx(objc_getClass("RTNoSuchClass"), sel_registerName("lock"),
                  reinterpret_cast<IMP>(+[](id, SEL) {}), &prev);
  EXPECT_EQ(prev, nullptr);
  EXPECT_FALSE(
      class_addMethod(nullptr, sel_registerName("x"), reinterpret_cast<IMP>(+[] {}), "v@:"));
  EXPECT_EQ(objc::send<int>(static_cast<id>(nullptr), "anything"), 0);
  EXPECT_EQ(objc::sendClass<id>("RTNoSuchClass", "sharedInstance"), nullptr);
}

TEST(RuntimeDeathTest, EncodingMismatchAndUnknownSelectorStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Class cls = objc_defineClass("RTTyped", NSObjectClass());
  objc::addMethod(
      cls, "count", +[](id, SEL) -> int { return 3; });
  Ref<> obj = Ref<>::adopt(class_createInstance(cls));
  EXPECT_DEATH(objc::send<id>(obj.get(), "count"), "RTTyped count.*encoding \"@@:\".*\"i@:\"");
  EXPECT_DEATH(objc::send<void>(obj.get(), "missing"), "RTTyped missing\\]: unrecognized selector");
}

TEST(Runtime, AutoreleasePoolReleasesAtTheEndOfItsScope) {
  Ref<NSString> s = str("kept");
  {
    objc::AutoreleasePool pool;
    objc_autorelease(objc_retain(s.get()));
    EXPECT_EQ(s->retainCount(), 2);
  }
  EXPECT_EQ(s->retainCount(), 1);
}

}  // namespace
