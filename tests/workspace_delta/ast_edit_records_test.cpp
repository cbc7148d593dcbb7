/*
 * Checks how JSON becomes AST edit records, both from objects with named keys and from arrays
 * whose places stand for the fields. Text goes through the JSON parser first and then through the
 * record reader, and the tests look at the resulting fields or at part of the error message. The
 * messages are treated as part of the contract, so a change of wording in the reader shows up
 * here. Optional fields must stay distinguishable from empty ones, and a list either reads whole
 * or fails.
 */
#include "workspace_delta/ast_edit_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace quaverlin::workspace_delta {
namespace {

using ::testing::HasSubstr;

// A syntax error from the parser is rewrapped as a ReadError, with nothing in its second member,
// so the tests handle one error type whether the text or the record's shape was at fault.
records::Read<AstEditOp> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(records::ReadError{value.error().message, std::nullopt});
  return read_ast_edit_op(*value);
}

TEST(AstEditRecords, TheThreeRequiredKeysAloneRead) {
  auto op = read(R"({"kind":"delete","node_type":"function_item","description":"drop it"})");
  ASSERT_TRUE(op) << op.error().to_string();
  EXPECT_EQ(op->kind, AstEditKind::remove);
  EXPECT_EQ(op->node_type, "function_item");
  EXPECT_FALSE(op->old_range);
  EXPECT_FALSE(op->new_range);
  EXPECT_FALSE(op->old_text);
  EXPECT_FALSE(op->new_text);
  EXPECT_FALSE(op->anchor);
}

TEST(AstEditRecords, FullObjectAndPositionalFormsReadTheSame) {
  // The range [7,3] runs backwards and still reads, so the reader leaves the order of the bounds
  // to its callers. The extra keys `more` and `later` are skipped at both levels, which is why
  // this object can equal the array form below.
  auto object = read(R"({"kind":"move","node_type":"x:y","old_range":[7,3],"new_range":null,"description":"d",
                         "old_text":"","new_text":"n","anchor":{"position":"before","anchor_kind":"k",
                         "anchor_text":"t","more":1},"later":true})");
  auto positional = read(R"(["move","x:y",[7,3],null,"d","","n",["before","k","t"]])");
  ASSERT_TRUE(object) << object.error().to_string();
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*object, *positional);
  EXPECT_EQ(object->old_range, (AstRange{7, 3}));
  EXPECT_EQ(object->old_text, "");  // empty, not none
  EXPECT_EQ(object->anchor->position, "before");
  // Five elements are enough, because the three after the description are optional. The upper
  // bound 4294967295 is the largest 32-bit unsigned value; one more is refused in the next test.
  auto short_form = read(R"(["insert","x",null,[0,4294967295],"d"])");
  ASSERT_TRUE(short_form) << short_form.error().to_string();
  EXPECT_EQ(short_form->new_range, (AstRange{0, 4294967295u}));
}

TEST(AstEditRecords, FaultsAreNamedAsTheReaderNamesThem) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: reads
  };
  // A `kind` may be a plain string or an object with exactly one key whose value is null or {}; no
  // key, two keys or the value 1 fail. In the array form the description is the fifth element and
  // required, so four elements fail, and nine exceed the eight fields.
  const Case cases[] = {
      {R"({"node_type":"x","description":"d"})", "missing field `kind`"},
      {R"({"kind":"insert","description":"d"})", "missing field `node_type`"},
      {R"({"kind":"insert","node_type":"x"})", "missing field `description`"},
      {R"({"kind":"Insert","node_type":"x","description":"d"})",
       "unknown variant `Insert`, expected one of `insert`, `delete`, `update`, `move`"},
      {R"({"kind":{"move":null},"node_type":"x","description":"d"})", ""},
      {R"({"kind":{"move":{}},"node_type":"x","description":"d"})", ""},
      {R"({"kind":{"move":1},"node_type":"x","description":"d"})", "invalid type: integer `1`"},
      {R"({"kind":{"move":null,"insert":null},"node_type":"x","description":"d"})", "invalid"},
      {R"({"kind":{},"node_type":"x","description":"d"})", "invalid"},
      {R"({"kind":3,"node_type":"x","description":"d"})", "invalid type: integer `3`"},
      {R"({"kind":"insert","node_type":5,"description":"d"})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"insert","node_type":"x","description":"d","old_range":[1]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"kind":"insert","node_type":"x","description":"d","old_range":[1,2,3]})", "invalid length"},
      {R"({"kind":"insert","node_type":"x","description":"d","old_range":[-1,2]})", "invalid value: integer `-1`"},
      {R"({"kind":"insert","node_type":"x","description":"d","old_range":[0,4294967296]})",
       "invalid value: integer `4294967296`"},
      {R"({"kind":"insert","node_type":"x","description":"d","old_range":[0,1.5]})", "invalid type"},
      {R"({"kind":"insert","node_type":"x","description":"d","old_range":"0-1"})",
       "expected a tuple of size 2"},
      {R"({"kind":"insert","node_type":"x","description":"d","anchor":{"position":"after","anchor_kind":"k"}})",
       "missing field `anchor_text`"},
      {R"({"kind":"insert","node_type":"x","description":"d","anchor":["after","k"]})",
       "expected struct AstNodeAnchor with 3 elements"},
      {R"(["insert","x",null,null])", "expected struct AstEditOp with 8 elements"},
      {R"(["insert","x",null,null,"d",null,null,null,null])", "invalid length"},
      {R"("insert")", "expected struct AstEditOp"},
  };
  for (const auto& c : cases) {
    auto op = read(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(op) << c.text << " -> " << op.error().to_string();
    } else {
      ASSERT_FALSE(op) << c.text;
      // Matching a part of the message lets a case such as "invalid" pin the sort of fault without
      // fixing the rest of the wording.
      EXPECT_THAT(op.error().message, HasSubstr(c.message)) << c.text;
    }
  }
}

TEST(AstEditRecords, ListsKeepTheirOrderAndFailWhole) {
  auto list = json::parse(R"([{"kind":"insert","node_type":"a","description":""},
                              {"kind":"update","node_type":"b","description":""}])");
  ASSERT_TRUE(list);
  auto ops = read_ast_edit_ops(*list);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[1].node_type, "b");
  auto empty = read_ast_edit_ops(json::Value(json::Array{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The first element is well formed and the second is not, so a reader that returned the good
  // prefix would be caught here. An object in place of the array, even an empty one, is refused as
  // well.
  auto bad = json::parse(R"([{"kind":"insert","node_type":"a","description":""},{"kind":"x"}])");
  EXPECT_FALSE(read_ast_edit_ops(*bad));
  EXPECT_FALSE(read_ast_edit_ops(json::Value(json::Object{})));
  // The anchor can also be read on its own, with its array form in the order position,
  // anchor_kind, anchor_text.
  auto anchor = read_ast_node_anchor(json::Value(json::Array{"first-child", "block", "{}"}));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->anchor_kind, "block");
}

}  // namespace
}  // namespace quaverlin::workspace_delta
