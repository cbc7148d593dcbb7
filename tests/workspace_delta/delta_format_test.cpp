/*
 * Exercises the reading of a whole workspace delta from JSON text, and its writing back. A
 * document passes the size limit, then the document level with its defaults, then the operations,
 * whose payloads are base64 content, patches or lists of AST edits. Tables pair an input with the
 * expected verdict and, for many failures, a piece of the message. The last tests cover the round
 * trip and the limits on size and nesting. Reading judges form alone: an operation that reads may
 * still name a path or carry a patch that cannot be applied.
 */
#include "workspace_delta/delta_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quaverlin::workspace_delta {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Result<WorkspaceDelta> parse(std::string_view text) { return parse_workspace_delta(text); }

// The single operation of a delta whose `operations` array holds `op`.
Result<WorkspaceDelta> parse_op(std::string_view op) {
  // The braces and brackets are added around the raw text without any check, so a case may pass
  // broken or non-object JSON and still reach the operation reader in its place.
  return parse(std::string(R"({"operations":[)") + std::string(op) + "]}");
}

TEST(WorkspaceDeltaFormat, OnlyOperationsIsRequiredAndDefaultsFillTheRest) {
  auto delta = parse(R"({"operations":[]})");
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->format_version, 0u);
  EXPECT_TRUE(delta->grammar_versions.empty());
  EXPECT_TRUE(delta->operations.empty());

  // A present `format_version` does not make up for the missing array, while the version and the
  // grammar map fall back to 0 and empty when left out.
  for (std::string_view text : {R"({})", R"({"format_version":3})"}) {
    auto missing = parse(text);
    ASSERT_FALSE(missing) << text;
    // A malformed document is reported under the `internal` code, with the reader's message behind
    // a fixed prefix; callers that tell failures apart by code or prefix depend on both.
    EXPECT_EQ(missing.error().code(), error::ErrorCode::internal);
    EXPECT_THAT(missing.error().text(), StartsWith("Failed to deserialize delta: missing field `operations`"));
  }
}

TEST(WorkspaceDeltaFormat, DocumentLevelCasesAcceptOrRefuse) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Unknown keys may hold any of the shapes tried, but `operations` given twice fails. The version
  // must be written as an integer: 1.0 is refused although its value is whole, and 4294967295 is
  // the largest accepted. Whitespace may surround the document, but a byte order mark or anything
  // else after the closing brace may not. Invalid UTF-8 fails even inside the skipped key `x`. In
  // the array form the three places are version, grammar map and operations, with neither fewer
  // nor more allowed.
  const Case cases[] = {
      {R"({"operations":[],"extra":{"a":[1,2]}})", true},
      {R"({"operations":[],"extra":[null]})", true},
      {R"({"operations":[],"extra":null})", true},
      {R"({"format_version":4294967295,"operations":[]})", true},
      {R"({"format_version":-1,"operations":[]})", false},
      {R"({"format_version":1.5,"operations":[]})", false},
      {R"({"format_version":1.0,"operations":[]})", false},
      {R"({"format_version":4294967296,"operations":[]})", false},
      {R"({"format_version":"7","operations":[]})", false},
      {R"({"grammar_versions":{"rust":"0.24"},"operations":[]})", true},
      {R"({"grammar_versions":{"rust":24},"operations":[]})", false},
      {R"({"operations":{}})", false},
      {R"({"operations":[],"operations":[]})", false},
      {" \n\t{\"operations\":[]} \r\n", true},
      {R"({"operations":[]} {})", false},
      {R"({"operations":[]} x)", false},
      {"\xEF\xBB\xBF{\"operations\":[]}", false},
      {"{\"operations\":[],\"x\":\"\xFF\"}", false},
      {"{\"operations\":[{\"op\":\"Delete\",\"path\":\"a\xC0\"}]}", false},
      {R"([0,{},[]])", true},
      {R"([0,{},[],1])", false},
      {R"([0])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto delta = parse(c.text);
    // The conditional keeps error() from being called on a delta that read although the case
    // expected a refusal.
    EXPECT_EQ(delta.has_value(), c.ok) << c.text << (delta ? "" : " -> " + delta.error().display());
    if (!delta) {
      EXPECT_THAT(delta.error().text(), StartsWith("Failed to deserialize delta: "));
    }
  }
}

TEST(WorkspaceDeltaFormat, OperationsCarryTheirKindInOpAnywhereAmongTheKeys) {
  // The first operation gives `path` before `op`, so the reader has to cope with fields that
  // arrive before it knows which kind of operation they belong to. The last one uses the array
  // form, where the kind comes first.
  auto delta = parse(R"({"format_version":2,"grammar_versions":{"b":"2","a":"1"},"operations":[
      {"path":"gone.txt","op":"Delete"},
      {"op":"Add","path":"new.bin","content":"AAEC/w==","executable":true},
      {"op":"Modify","path":"m.rs","patch":"@@ -1 +1 @@\n-a\n+b\n","unknown":[1],
       "ast_ops":[{"kind":"update","node_type":"x","description":"d"}]},
      ["Delete","arr.txt"]
  ]})");
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->format_version, 2u);
  // The input lists "b" before "a", so finding "a" at the front shows that the map is ordered by
  // key and not by position in the document.
  EXPECT_EQ(delta->grammar_versions.begin()->first, "a");
  ASSERT_EQ(delta->operations.size(), 4u);
  EXPECT_EQ(std::get<DeleteOperation>(delta->operations[0].variant).path, "gone.txt");
  const auto& add = std::get<AddOperation>(delta->operations[1].variant);
  // The explicit length 4 is needed because the first byte is zero; a string built from the
  // literal alone would be empty. The same holds for the decoded content, which is bytes and not
  // text.
  EXPECT_EQ(add.content, std::string("\x00\x01\x02\xff", 4));
  EXPECT_TRUE(add.executable);
  const auto& modify = std::get<ModifyOperation>(delta->operations[2].variant);
  EXPECT_EQ(modify.patch, "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_FALSE(modify.content);
  ASSERT_TRUE(modify.ast_ops);
  ASSERT_EQ(modify.ast_ops->size(), 1u);
  EXPECT_EQ(modify.ast_ops->front().kind, AstEditKind::update);
  EXPECT_EQ(delta->operations[3].path(), "arr.txt");
}

TEST(WorkspaceDeltaFormat, OperationCasesAcceptOrRefuse) {
  struct Case {
    std::string_view op;
    bool ok;
    std::string_view message;  // a part of the failure's text
  };
  // Kinds are matched by exact case. Base64 must be in its canonical form: "QQ" lacks its padding,
  // and "QR==" decodes to the same byte as "QQ==" but leaves a nonzero bit in the unused part, so
  // it is refused, as are line feeds and spaces. Null stands for absence in Modify's optional
  // fields but fails for Add's `path`, `content` and `executable`. Array lengths are counted
  // without the kind, so ["Add","a"] has length 1. Paths with ".." or a leading slash read, so a
  // successful read says nothing about where a path points.
  const Case cases[] = {
      {R"({"op":"delete","path":"a"})", false, "unknown variant `delete`, expected one of `Add`, `Modify`, `Delete`"},
      {R"({"op":"ADD","path":"a","content":""})", false, "unknown variant `ADD`"},
      {R"({"path":"a"})", false, "missing field `op`"},
      {R"({"op":"Delete","op":"Delete","path":"a"})", false, "duplicate field `op`"},
      {R"({"op":"Delete","path":"a","path":"b"})", false, "duplicate field `path`"},
      {R"({"op":"Delete","path":"a","x":1,"x":2})", true, ""},
      {R"({"op":7,"path":"a"})", false, "invalid type: integer `7`, expected variant identifier"},
      {R"("Delete")", false, "expected internally tagged enum FileOperation"},
      {R"(null)", false, "expected internally tagged enum FileOperation"},
      {R"({"op":"Add","path":"a","content":""})", true, ""},
      {R"({"op":"Add","path":"a"})", false, "missing field `content`"},
      {R"({"op":"Add","path":"a","content":null})", false, "invalid type: null"},
      {R"({"op":"Add","path":null,"content":""})", false, "invalid type: null"},
      {R"({"op":"Add","path":"a","content":"","executable":null})", false, "invalid type: null"},
      {R"({"op":"Add","path":"a","content":"QQ=="})", true, ""},
      {R"({"op":"Add","path":"a","content":"QQ"})", false, "base64"},
      {R"({"op":"Add","path":"a","content":"QR=="})", false, "base64"},
      {R"({"op":"Add","path":"a","content":"QQ==\n"})", false, "base64"},
      {R"({"op":"Add","path":"a","content":"Q Q="})", false, "base64"},
      {R"({"op":"Add","path":"a","content":"QUJD"})", true, ""},
      {R"({"op":"Modify","path":"a"})", true, ""},
      {R"({"op":"Modify","path":"a","patch":null,"ast_ops":null,"content":"QQ=="})", true, ""},
      {R"({"op":"Modify","path":"a","patch":5})", false, "invalid type: integer `5`"},
      {R"({"op":"Modify","path":"a","content":true})", false, "invalid type: boolean `true`"},
      {R"({"op":"Modify","path":"a","ast_ops":{}})", false, "invalid type: map"},
      {R"({"op":"Modify","path":"a","ast_ops":[{"kind":"Insert","node_type":"x","description":""}]})", false,
       "unknown variant `Insert`"},
      {R"({"op":"Delete","path":"../../etc/passwd"})", true, ""},
      {R"({"op":"Delete","path":"/etc/passwd"})", true, ""},
      {R"(["Add","a","QQ==",true])", true, ""},
      {R"(["Add","a"])", false, "invalid length 1"},
      {R"(["Delete","a","b"])", false, "invalid length"},
      {R"([])", false, "invalid length 0"},
  };
  for (const auto& c : cases) {
    auto delta = parse_op(c.op);
    EXPECT_EQ(delta.has_value(), c.ok) << c.op << (delta ? "" : " -> " + delta.error().display());
    // An empty message occurs only in rows that expect success, so if such a row fails, the check
    // above reports it and this one is passed over.
    if (!delta && !c.message.empty()) {
      EXPECT_THAT(delta.error().text(), HasSubstr(c.message)) << c.op;
    }
  }
}

TEST(WorkspaceDeltaFormat, KeysGivenTwiceInsideAnOperationFailAtEveryDepth) {
  struct Case {
    std::string_view op;
    std::string_view message;  // empty: reads
  };
  // The first row puts `op` last, so the repeated `old_text` must still be noticed in fields that
  // came before the kind was known. The `anchor` row does the same one level deeper. Repeats below
  // an unknown key are let through, since its value is skipped and not read into a record.
  const Case cases[] = {
      {R"({"path":"a","ast_ops":[{"kind":"update","node_type":"x","description":"d","old_text":null,"old_text":"a"}],
          "op":"Modify"})",
       "duplicate field `old_text`"},
      {R"({"op":"Modify","path":"a","ast_ops":[{"kind":"move","node_type":"x","description":"d",
          "anchor":{"position":"after","anchor_kind":"k","anchor_text":"t","position":"after"}}]})",
       "duplicate field `position`"},
      {R"({"op":"Modify","path":"a","ast_ops":[],"ast_ops":[]})", "duplicate field `ast_ops`"},
      {R"({"op":"Delete","path":"a","extra":{"k":1,"k":2}})", ""},
  };
  for (const auto& c : cases) {
    auto delta = parse_op(c.op);
    if (c.message.empty()) {
      EXPECT_TRUE(delta) << c.op << " -> " << delta.error().display();
    } else {
      ASSERT_FALSE(delta) << c.op;
      EXPECT_THAT(delta.error().text(), HasSubstr(c.message)) << c.op;
    }
  }
  // Faults are reported in document order, whichever reading finds them.
  auto first = parse(R"({"operations":[{"op":"Delete","path":1},{"path":"b"}]})");
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().text(), HasSubstr("invalid type: integer `1`"));
}

TEST(WorkspaceDeltaFormat, ModifyTellsAbsentFromEmptyAndContentFromPatch) {
  // The operations run from nothing given, through explicit nulls, to an empty list. Null reads
  // the same as a missing key, whereas [] gives a list that is present with no entries; code that
  // replays the edits treats those two differently.
  auto delta = parse(R"({"operations":[
      {"op":"Modify","path":"a"},
      {"op":"Modify","path":"b","patch":null,"ast_ops":null,"content":"QQ=="},
      {"op":"Modify","path":"c","ast_ops":[]},
      {"op":"Add","path":"d","content":""}]})");
  ASSERT_TRUE(delta) << delta.error().display();
  const auto& bare = std::get<ModifyOperation>(delta->operations[0].variant);
  EXPECT_FALSE(bare.patch);
  EXPECT_FALSE(bare.content);
  EXPECT_FALSE(bare.ast_ops);
  const auto& content = std::get<ModifyOperation>(delta->operations[1].variant);
  EXPECT_FALSE(content.patch);
  EXPECT_EQ(content.content, "A");
  const auto& empty = std::get<ModifyOperation>(delta->operations[2].variant);
  ASSERT_TRUE(empty.ast_ops);
  EXPECT_TRUE(empty.ast_ops->empty());
  const auto& add = std::get<AddOperation>(delta->operations[3].variant);
  // Empty content is valid for Add and gives a file of zero bytes; `executable` is false when the
  // key is left out.
  EXPECT_EQ(add.content, "");
  EXPECT_FALSE(add.executable);
}

TEST(WorkspaceDeltaFormat, RecordsWrittenReadBackEqual) {
  WorkspaceDelta delta;
  delta.format_version = 9;
  delta.grammar_versions = {{"go", "1"}};
  // The content holds a zero byte and a byte that is not valid UTF-8, so it survives the trip only
  // if it is written as base64. The Modify record below mixes present and absent optional fields,
  // so that a field written in the wrong place or dropped would break the equality.
  delta.operations.push_back({AddOperation{"a", std::string("\0\xff", 2), true}});
  delta.operations.push_back({ModifyOperation{"b", "@@ -1 +1 @@\n-x\n+y\n", std::nullopt, false,
                                              std::vector<AstEditOp>{{AstEditKind::move, "t", AstRange{1, 2},
                                                                      std::nullopt, "d", "o", std::nullopt,
                                                                      AstNodeAnchor{"after", "k", "a"}}}}});
  delta.operations.push_back({DeleteOperation{"c"}});
  auto back = parse(records::to_json(delta));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, delta);
}

TEST(WorkspaceDeltaFormat, OversizedAndDeeplyNestedDocumentsAreRefused) {
  // One byte over the limit is enough. The text is all spaces and would fail as an empty document
  // too, so the message is checked to show that the size was the reason.
  std::string huge(kMaxWorkspaceDeltaBytes + 1, ' ');
  auto big = parse(huge);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().text(), HasSubstr("larger than the limit"));

  // Here the nesting sits under `ast_ops`, a key the reader knows, so the brackets are not skipped
  // but read as a list of edits. Only the refusal is checked, not which rule caused it.
  std::string deep = R"({"operations":[{"op":"Modify","path":"a","ast_ops":)";
  for (int i = 0; i < 10000; ++i) deep += '[';
  for (int i = 0; i < 10000; ++i) deep += ']';
  deep += "}]}";
  EXPECT_FALSE(parse(deep));

  // Unknown keys are skipped without recursion, at any depth.
  for (std::string_view head : {R"({"operations":[],"x":)", R"({"operations":[{"op":"Delete","path":"a","x":)"}) {
    std::string skipped(head);
    for (int i = 0; i < 100000; ++i) skipped += '[';
    for (int i = 0; i < 100000; ++i) skipped += ']';
    // The tail must close what the head opened. The first head has 21 characters and needs a
    // single brace; the second has 45 and must also close the operation and the array, so 30 tells
    // them apart. A new head has to fit this rule or get its own tail.
    skipped += head.size() > 30 ? "}]}" : "}";
    auto read = parse(skipped);
    EXPECT_TRUE(read) << read.error().display();
  }
  // Where a whole value must be held, the reader's nesting limit holds.
  std::string held = R"({"operations":[["Delete","a",)";
  for (int i = 0; i < 10000; ++i) held += '[';
  for (int i = 0; i < 10000; ++i) held += ']';
  held += "]]}";
  auto refused = parse(held);
  ASSERT_FALSE(refused);
  // The brackets are balanced, so the message shows that depth caused the refusal and not a syntax
  // error. It also comes before the complaint about the extra element.
  EXPECT_THAT(refused.error().text(), HasSubstr("recursion limit exceeded"));
}

}  // namespace
}  // namespace quaverlin::workspace_delta
