// Asking host objects: any non-zero BOOL answer is YES, a missing receiver or method is zero.
#include <gtest/gtest.h>

#include "hook/ask.h"

namespace {

// A host object whose answers the test sets.
struct Answers {
  BOOL flag = NO;
  int number = 0;
};
Answers gAnswers;

id answerer() {
  static id obj = [] {
    Class c = objc_defineClass("KLVTestAnswerer", NSObjectClass());
    objc::addMethod(
        c, "flag", +[](id, SEL) -> BOOL { return gAnswers.flag; });
    objc::addMethod(
        c, "number", +[](id, SEL) -> int { return gAnswers.number; });
    objc::addMethod(
        c, "echo:", +[](id, SEL, id arg) -> id { return arg; });
    objc::addClassMethod(
        c, "shared", +[](id, SEL) -> id { return answerer(); });
    return class_createInstance(c);
  }();
  return obj;
}

TEST(Ask, AnyNonZeroBoolAnswerIsYes) {
  struct Case {
    BOOL answer;
    bool yes;
  } cases[] = {{NO, false}, {YES, true}, {2, true}, {-1, true}, {127, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    gAnswers.flag = c.answer;
    EXPECT_EQ(klv::askBool(answerer(), "flag"), c.yes);
  }
}

TEST(Ask, AMissingReceiverOrMethodAnswersZero) {
  gAnswers = {.flag = YES, .number = 7};
  EXPECT_FALSE(klv::askBool(nullptr, "flag"));
  EXPECT_FALSE(klv::askBool(answerer(), "noSuchFlag"));
  EXPECT_EQ(klv::askInt(nullptr, "number"), 0);
  EXPECT_EQ(klv::askInt(answerer(), "noSuchNumber"), 0);
  EXPECT_EQ(klv::askInt(answerer(), "number"), 7);
  EXPECT_EQ(klv::query(answerer(), "noSuchObject"), nullptr);
  EXPECT_EQ(klv::query(nullptr, "echo:", answerer()), nullptr);
  EXPECT_EQ(klv::query(answerer(), "echo:", answerer()), answerer());
}

TEST(Ask, SharedObjectNeedsTheClassAndItsAccessor) {
  answerer();
  EXPECT_EQ(klv::sharedObject("KLVTestAnswerer", "shared"), answerer());
  EXPECT_EQ(klv::sharedObject("KLVTestAnswerer", "noSuchAccessor"), nullptr);
  EXPECT_EQ(klv::sharedObject("KLVTestNoSuchClass", "shared"), nullptr);
}

}  // namespace
