/*
 * Pins down how a Value keeps its kind: which accessors answer, how integers widen, when two
 * values are equal and how they print. The cases build values from ordinary C++ types and read
 * them back, so they also fix which kind each constructor picks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/notify/notify.h"

namespace platform::notify {
namespace {

TEST(Value, EachKindAnswersOnlyItsOwnAccessor) {
  struct Case {
    Value value;
    Value::Kind kind;
  };
  // Covers literals that could convert to the wrong kind, such as a character pointer to bool, or
  // an int or unsigned 32-bit number that must widen to int64.
  const Case cases[] = {
      {Value("text"), Value::Kind::kText},
      {Value(std::string("")), Value::Kind::kText},
      {Value(std::int64_t{-7}), Value::Kind::kInt64},
      {Value(2000), Value::Kind::kInt64},
      {Value(std::uint32_t{4000000000u}), Value::Kind::kInt64},
      {Value(2.5), Value::Kind::kDouble},
      {Value(true), Value::Kind::kBool},
      {Value(Dictionary{{"a", Value(1)}}), Value::Kind::kDictionary},
  };
  for (const auto& c : cases) {
    // Adds the printed value to a failure, which would otherwise not tell which row failed.
    SCOPED_TRACE(Describe(c.value));
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.asText() != nullptr, c.kind == Value::Kind::kText);
    EXPECT_EQ(c.value.asInt64().has_value(), c.kind == Value::Kind::kInt64);
    EXPECT_EQ(c.value.asDouble().has_value(), c.kind == Value::Kind::kDouble);
    EXPECT_EQ(c.value.asBool().has_value(), c.kind == Value::Kind::kBool);
    EXPECT_EQ(c.value.asDictionary() != nullptr, c.kind == Value::Kind::kDictionary);
    EXPECT_EQ(c.value.asNumber().has_value(),
              c.kind == Value::Kind::kInt64 || c.kind == Value::Kind::kDouble);
  }
}

TEST(Value, UnsignedThirtyTwoBitKeepsItsValue) {
  // 4000000000 is above the signed 32-bit maximum of 2147483647; passing through int32 would turn
  // it into -294967296.
  EXPECT_EQ(Value(std::uint32_t{4000000000u}).asInt64(), std::int64_t{4000000000});
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).asInt64(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(Value, NumberReadsWholeNumbersAndDoubles) {
  // Comparing the optional with a number also checks presence, since an empty optional equals no
  // number.
  EXPECT_EQ(Value(42).asNumber(), 42.0);
  EXPECT_EQ(Value(0.25).asNumber(), 0.25);
  // Text is not parsed and a flag does not count as 0 or 1.
  EXPECT_FALSE(Value("42").asNumber().has_value());
  EXPECT_FALSE(Value(true).asNumber().has_value());
}

TEST(Value, EqualityTellsKindsApart) {
  EXPECT_EQ(Value(1), Value(std::int64_t{1}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  // The two sides are built separately, so equality has to compare nested contents.
  EXPECT_EQ(Value(Dictionary{{"a", Value(Dictionary{{"b", Value("c")}})}}),
            Value(Dictionary{{"a", Value(Dictionary{{"b", Value("c")}})}}));
  EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"a", Value(2)}}));
}

TEST(Value, DescribeNamesTypesAndQuotesText) {
  const Dictionary info{
      {"b", Value(true)},
      {"d", Value(0.5)},
      {"n", Value(Dictionary{{"k", Value(std::int64_t{-1})}})},
      {"s", Value("say \"hi\"\n")},
  };
  // The newline comes out as the four characters \x0a, which keeps a description on one line.
  EXPECT_EQ(Describe(info),
            "{\"b\": true, \"d\": double 0.5, \"n\": {\"k\": int64 -1}, "
            "\"s\": \"say \\\"hi\\\"\\x0a\"}");
  EXPECT_EQ(Describe(Dictionary{}), "{}");
}

}  // namespace
}  // namespace platform::notify
