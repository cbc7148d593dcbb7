/*
 * Walks short JSON texts with TextReader's step-by-step calls and checks the values handed back,
 * the failure texts with their line and column, and the offset where reading stops. A walk opens a
 * container, asks for the next key or element before each value and then closes the container;
 * finish() checks that nothing but whitespace follows. A value can be read by its kind, read
 * whole, skipped or described. All calls share the reader's one position, so each test depends on
 * the exact order of its calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace quaverlin::json {
namespace {

std::string where(const ParseError& e) { return e.to_string(); }

TEST(TextReader, WalksAnObjectKeyByKey) {
  TextReader r(R"( {"a": "x", "skip": [1, {"q": null}], "n": -5, "b": true, "z": null, "v": {"k": [1.5]}} )");
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.next_key().value(), "a");
  EXPECT_EQ(r.read_string().value(), "x");
  EXPECT_EQ(r.next_key().value(), "skip");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next_key().value(), "n");
  auto n = r.read_number();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Kind::negative_integer);
  // The number's kind tells which member holds it: i for a negative integer, u for an unsigned
  // one, as in the array test below.
  EXPECT_EQ(n->i, -5);
  EXPECT_EQ(r.next_key().value(), "b");
  EXPECT_EQ(r.read_bool().value(), true);
  EXPECT_EQ(r.next_key().value(), "z");
  // Peeking has to get past the colon and the space to see the n, yet leaves the n in place, since
  // read_null() must still find the whole word.
  EXPECT_EQ(r.peek_non_whitespace(), 'n');
  ASSERT_TRUE(r.read_null());
  EXPECT_EQ(r.next_key().value(), "v");
  EXPECT_EQ(to_string(r.read_value().value()), R"({"k":[1.5]})");
  // Success with an empty optional means the object has no more keys, which keeps the end apart
  // from a failure. The walk still closes the object with end_object().
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  ASSERT_TRUE(r.end_object());
  EXPECT_TRUE(r.finish());
}

TEST(TextReader, WalksAnArrayElementByElement) {
  TextReader r("[\"p\", 2 ,[]]");
  ASSERT_TRUE(r.begin_array());
  EXPECT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_string().value(), "p");
  EXPECT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_number().value().u, 2u);
  EXPECT_TRUE(r.next_element().value());
  ASSERT_TRUE(r.begin_array());
  // The inner array is empty, so the first question already answers false. It is closed before the
  // outer array is asked again.
  EXPECT_FALSE(r.next_element().value());
  ASSERT_TRUE(r.end_array());
  EXPECT_FALSE(r.next_element().value());
  ASSERT_TRUE(r.end_array());
  EXPECT_TRUE(r.finish());
}

// A scalar of the wrong kind is read to its end before the failure is made, so -2.50 starting at
// column 7 is reported at column 11, and its text comes from the parsed number, hence `-2.5`. A
// container is not entered: the bracket of [1] stands at column 7, but the failure names column 6,
// the last byte before it. Malformed text takes precedence over the wrong kind, as with `nulx`.
TEST(TextReader, WrongKindIsConsumedAndNamedAtItsLastByte) {
  struct Case {
    std::string text;
    std::string failure;
  };
  for (const auto& c : {
           Case{R"({"a": 5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
           Case{R"({"a": -2.50})", "invalid type: floating point `-2.5`, expected a string at line 1 column 11"},
           Case{R"({"a": "q\"\n"})", "invalid type: string \"q\\\"\\n\", expected a boolean at line 1 column 13"},
           Case{R"({"a": [1]})", "invalid type: sequence, expected a string at line 1 column 6"},
           Case{R"({"a":{"b":1}})", "invalid type: map, expected a string at line 1 column 5"},
           Case{R"({"a": nul)", "EOF while parsing a value at line 1 column 9"},
           Case{R"({"a": nulx})", "expected ident at line 1 column 10"},
           Case{R"({"a": x})", "expected value at line 1 column 7"},
           Case{R"({"a": )", "EOF while parsing a value at line 1 column 6"},
           Case{R"({"a" 5})", "expected `:` at line 1 column 6"},
       }) {
    TextReader r(c.text);
    ASSERT_TRUE(r.begin_object());
    // This succeeds even for the case without a colon: the colon is checked when the value is
    // read, so that failure comes from the read below.
    ASSERT_TRUE(r.next_key());
    // The case with a string value needs read_bool(), because read_string() would succeed on it
    // and there would be no error to take.
    auto read = c.failure.find("boolean") != std::string::npos ? r.read_bool().error() : r.read_string().error();
    EXPECT_EQ(where(read), c.failure) << c.text;
  }
}

TEST(TextReader, CallerFailuresLandWhereAStreamingDeserializerPutsThem) {
  {  // duplicate key: after the key and the whitespace following it
    TextReader r(R"({"a": "x"  , "a" :2})");
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    ASSERT_TRUE(r.read_string());
    ASSERT_TRUE(r.next_key());
    // The second key ends at column 16 and the space after it is column 17; the colon at column 18
    // is still unread when the caller fails.
    EXPECT_EQ(where(r.error("duplicate field `a`")), "duplicate field `a` at line 1 column 17");
  }
  {  // missing field: at the closing brace
    TextReader r("{\"a\": 1 }");
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    ASSERT_TRUE(r.read_number());
    EXPECT_EQ(r.next_key().value(), std::nullopt);
    ASSERT_TRUE(r.end_object());
    EXPECT_EQ(where(r.error("missing field `b`")), "missing field `b` at line 1 column 9");
  }
  {  // array form too short: at the closing bracket
    TextReader r("[\"p\" ]");
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(r.next_element().value());
    ASSERT_TRUE(r.read_string());
    ASSERT_FALSE(r.next_element().value());
    ASSERT_TRUE(r.end_array());
    EXPECT_EQ(r.error("invalid length 1").position.column, 6u);
  }
  {  // out of range: at the number's last digit
    TextReader r("{\"port\": 65536}");
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    ASSERT_TRUE(r.read_number());
    // read_number() accepts 65536, so a range limit is the caller's own check. The digits fill
    // columns 10 to 14, and error() uses the position reached.
    EXPECT_EQ(r.error("invalid value").position.column, 14u);
  }
}

// end_array() inspects what is left by itself, without another next_element() before it. It looks
// past a comma: in ["p", "q"] the quote at column 7 makes it trailing characters, while in ["p",]
// the bracket at column 6 makes it a trailing comma.
TEST(TextReader, EndArrayWithElementsLeftFails) {
  struct Case {
    std::string text;
    std::string failure;
  };
  for (const auto& c : {Case{R"(["p", "q"])", "trailing characters at line 1 column 7"},
                        Case{R"(["p",])", "trailing comma at line 1 column 6"},
                        Case{R"(["p" "q"])", "trailing characters at line 1 column 6"},
                        Case{R"(["p")", "EOF while parsing a list at line 1 column 4"}}) {
    TextReader r(c.text);
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(r.next_element().value());
    ASSERT_TRUE(r.read_string());
    EXPECT_EQ(where(r.end_array().error()), c.failure) << c.text;
  }
}

TEST(TextReader, SkippingIsLooserThanReading) {
  struct Case {
    std::string text;
    std::string failure;  // empty: skipped without failure
  };
  // Structure, number grammar and escape letters are still checked, but invalid UTF-8, a lone
  // surrogate, a number too large for a double and 1000 nested arrays pass. Columns differ by
  // failure: the tab in "a<tab>b" is byte 3 but is reported at column 2, while the q of the bad
  // escape is counted, giving column 3.
  for (const auto& c : {
           Case{"[1,]", "expected value at line 1 column 4"},
           Case{R"({"a":1,})", "key must be a string at line 1 column 8"},
           Case{R"({"a" 1})", "expected `:` at line 1 column 6"},
           Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           Case{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           Case{"[[1]", "EOF while parsing a list at line 1 column 4"},
           Case{"-", "invalid number at line 1 column 1"},
           Case{"01", "invalid number at line 1 column 2"},
           Case{"1.", "invalid number at line 1 column 2"},
           Case{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
           Case{"\"\\q\"", "invalid escape at line 1 column 3"},
           Case{"\"\xff\"", ""},
           Case{"\"\\udc00\"", ""},
           Case{"1e999", ""},
           Case{std::string(1000, '[') + std::string(1000, ']'), ""},
           Case{R"({"a":[{"b":[]},{}],"c":{"d":"e"}})", ""},
       }) {
    TextReader r(c.text);
    auto skipped = r.skip_value();
    if (c.failure.empty()) {
      EXPECT_TRUE(skipped) << c.text << ": " << where(skipped.error());
      // Success alone would not show that the skip went far enough; the offset proves that the
      // whole text was consumed.
      EXPECT_EQ(r.offset(), c.text.size());
    } else {
      ASSERT_FALSE(skipped) << c.text;
      EXPECT_EQ(where(skipped.error()), c.failure) << c.text;
    }
  }
}

TEST(TextReader, NestingLimitCountsEveryWayIn) {
  // Two brackets more than the failure needs, so the limit is met before the end of the text could
  // cause a different error.
  const std::string text(130, '[');
  TextReader r(text);
  for (int i = 0; i < 100; ++i) {
    auto opened = r.begin_array();
    ASSERT_TRUE(opened) << i << ": " << where(opened.error());
  }
  // Arrays opened by hand and those opened inside read_value() count towards one depth: after 100
  // by hand, the 28th bracket here is the 128th in all and fails.
  auto value = r.read_value();
  ASSERT_FALSE(value);
  EXPECT_EQ(where(value.error()), "recursion limit exceeded at line 1 column 128");
}

TEST(TextReader, ConsumeUnexpectedDescribesTheValue) {
  struct Case {
    std::string text;
    std::string description;
    std::size_t offset_after;
  };
  // Scalars are consumed whole, whereas for a container just the whitespace before it is: " [1]"
  // stops at offset 1, on the bracket, and "{}" at offset 0.
  for (const auto& c : {Case{"null", "null", 4}, Case{" true", "boolean `true`", 5}, Case{"false", "boolean `false`", 5},
                        Case{"5", "integer `5`", 1}, Case{"-5", "integer `-5`", 2},
                        Case{"1.5", "floating point `1.5`", 3}, Case{"1e21", "floating point `1e21`", 4},
                        Case{"80.0", "floating point `80.0`", 4}, Case{R"("a\"b")", R"(string "a\"b")", 6},
                        Case{" [1]", "sequence", 1}, Case{"{}", "map", 0}}) {
    TextReader r(c.text);
    auto description = r.consume_unexpected();
    ASSERT_TRUE(description) << c.text;
    EXPECT_EQ(*description, c.description);
    EXPECT_EQ(r.offset(), c.offset_after) << c.text;
  }
}

TEST(TextReader, TrailingTextAfterTheValueFails) {
  TextReader r("{} \n {}");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(where(r.finish().error()), "trailing characters at line 2 column 2");
}

}  // namespace
}  // namespace quaverlin::json
