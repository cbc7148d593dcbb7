/*
 * Checks that Object finds the right values through changes, copies and moves while keeping
 * insertion order, and that Value equality respects number kinds but not key order.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"
#include "json/write.hpp"

namespace quaverlin::json {
namespace {

std::string key(int i) { return "key" + std::to_string(i); }

// Large objects look keys up through an index; it must follow every change.
TEST(Object, LookupStaysRightThroughInsertEraseAndCopy) {
  Object object;
  for (int i = 0; i < 100; ++i) object.insert_or_assign(key(i), Value(i));
  ASSERT_TRUE(object.erase("key10"));
  EXPECT_FALSE(object.erase("key10"));
  EXPECT_EQ(object.find("key10"), nullptr);
  // Erasing key10 moves the later entries up by one, so a stale index would return a neighbour
  // here.
  EXPECT_EQ(object.find("key11")->as_unsigned(), 11u);
  EXPECT_EQ(object.find("key99")->as_unsigned(), 99u);
  // An erased key that returns goes to the end, while assigning to the existing key50 keeps its
  // place; the size is 99 + 1 = 100.
  object["key10"] = Value("back");
  object.insert_or_assign("key50", Value(-50));
  EXPECT_EQ(object.size(), 100u);
  EXPECT_EQ((object.end() - 1)->first, "key10");
  EXPECT_EQ(object.find("key50")->as_negative(), -50);

  Object copy = object;
  EXPECT_EQ(copy.find("key10")->as_string(), "back");
  copy.insert_or_assign("key200", Value(true));
  EXPECT_EQ(copy.find("key200")->as_bool(), true);
  EXPECT_EQ(object.find("key200"), nullptr);

  Object moved = std::move(copy);
  EXPECT_EQ(moved.find("key99")->as_unsigned(), 99u);
  for (int i = 0; i < 100; ++i) {
    if (i != 10) {
      EXPECT_TRUE(moved.erase(key(i))) << i;
    }
  }
  EXPECT_EQ(to_string(Value(moved)), R"({"key10":"back","key200":true})");
}

TEST(Object, EqualityIgnoresKeyOrder) {
  // Key order is ignored, but array order counts, so c differs. Integer 1 and double 1.0 differ
  // too.
  Object a{{"x", 1}, {"y", Array{1, 2}}};
  Object b{{"y", Array{1, 2}}, {"x", 1}};
  Object c{{"y", Array{2, 1}}, {"x", 1}};
  EXPECT_EQ(Value(a), Value(b));
  EXPECT_NE(Value(a), Value(c));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(-3).kind(), Kind::negative_integer);
  EXPECT_EQ(Value(3).kind(), Kind::unsigned_integer);
}

}  // namespace
}  // namespace quaverlin::json
