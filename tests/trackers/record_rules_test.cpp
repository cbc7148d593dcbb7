// The per-element rules of the issue reads, each over answers shaped like
// the tracker's own.

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "trackers/form_options.hpp"
#include "trackers/jira_issues.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {
namespace {

// Turns one JSON literal into a record for the tests below. A parse failure is reported with the
// JSON and the error text, but it doesn't stop the test: the caller gets a default-constructed T
// and goes on, so T must be default-constructible and a wrong-value failure may follow the parse
// failure.
template <class T>
T read(const std::string& json) {
  auto record = records::from_json<T>(json);
  EXPECT_TRUE(record) << json << ": " << (record ? "" : record.error().to_string());
  return record ? std::move(*record) : T{};
}

// One tracker answer and the comment expected from it. An empty optional means the rule must drop
// the element, which is different from a comment with empty fields.
struct CommentCase {
  std::string json;
  std::optional<IssueComment> comment;
};

// Runs every case through read and then through the rule. T appears in no parameter, so callers
// name it, as in check<GlNote>, while Rule is deduced. The rule's result has to convert to an
// optional comment. A mismatch prints the case's JSON and the loop continues.
template <class T, class Rule>
void check(const std::vector<CommentCase>& cases, Rule rule) {
  for (const auto& c : cases) {
    const std::optional<IssueComment> mapped = rule(read<T>(c.json));
    EXPECT_EQ(mapped, c.comment) << c.json;
  }
}

// GitHub's numeric id becomes decimal text, 1001 giving "1001". A null user gives an empty author
// and a null body an empty text; neither causes the comment to be dropped.
TEST(IssueCommentRules, GitHubCommentsKeepTheirBodyWhateverTheUser) {
  check<GhComment>(
      {
          {R"({"id":1001,"node_id":"IC_1","user":{"login":"octocat","id":1},"body":"Looks good","created_at":"2026-01-02T03:04:05Z"})",
           IssueComment{"1001", "octocat", "Looks good", "2026-01-02T03:04:05Z"}},
          {R"({"id":7,"user":null,"body":"From a deleted account","created_at":"t"})",
           IssueComment{"7", "", "From a deleted account", "t"}},
          {R"({"id":8,"user":{"login":"a"},"body":null,"created_at":"t"})", IssueComment{"8", "a", "", "t"}},
      },
      [](GhComment c) { return std::optional<IssueComment>(map_github_issue_comment(std::move(c))); });
}

// The system flag alone decides: both notes have an author and a body, and only the one with
// system true is dropped.
TEST(IssueCommentRules, GitLabSystemNotesAreNoComments) {
  check<GlNote>(
      {
          {R"({"id":31,"body":"Fixed in !4","author":{"id":5,"username":"ann"},"created_at":"t","system":false})",
           IssueComment{"31", "ann", "Fixed in !4", "t"}},
          {R"({"id":32,"body":"changed the description","author":{"id":5,"username":"ann"},"created_at":"t","system":true})",
           std::nullopt},
      },
      map_gitlab_issue_note);
}

// The author is the name, then the username when the name is null, then empty text when the user
// is {} or absent. An empty or absent comment drops the entry, as with h6, which records only a
// status change.
TEST(IssueCommentRules, TaigaHistoryEntriesWithACommentAndTheirAuthor) {
  check<TaigaHistoryEntry>(
      {
          {R"({"id":"h1","user":{"name":"Ann Smith","username":"ann"},"comment":"Done","created_at":"t"})",
           IssueComment{"h1", "Ann Smith", "Done", "t"}},
          {R"({"id":"h2","user":{"name":null,"username":"ann"},"comment":"No name","created_at":"t"})",
           IssueComment{"h2", "ann", "No name", "t"}},
          {R"({"id":"h3","user":{},"comment":"Nobody","created_at":"t"})", IssueComment{"h3", "", "Nobody", "t"}},
          {R"({"id":"h4","comment":"No user","created_at":"t"})", IssueComment{"h4", "", "No user", "t"}},
          {R"({"id":"h5","user":{"name":"Ann"},"comment":"","created_at":"t"})", std::nullopt},
          {R"({"id":"h6","user":{"name":"Ann"},"created_at":"t","diff":{"status":[1,2]}})", std::nullopt},
      },
      map_taiga_history_comment);
}

// The type must match "commentCard" exactly, including case, so a5 is dropped. Having text is not
// enough, as a4 shows, and lacking it is no reason to drop: a3 yields an empty comment. The author
// is fullName, or username where that is absent.
TEST(IssueCommentRules, TrelloCommentActionsOnly) {
  check<TrelloAction>(
      {
          {R"({"id":"a1","type":"commentCard","date":"t","data":{"text":"hi"},"memberCreator":{"username":"ann","fullName":"Ann A"}})",
           IssueComment{"a1", "Ann A", "hi", "t"}},
          {R"({"id":"a2","type":"commentCard","date":"t","data":{"text":"hi"},"memberCreator":{"username":"bob"}})",
           IssueComment{"a2", "bob", "hi", "t"}},
          {R"({"id":"a3","type":"commentCard","date":"t","data":{}})", IssueComment{"a3", "", "", "t"}},
          {R"({"id":"a4","type":"updateCard","date":"t","data":{"text":"moved"}})", std::nullopt},
          {R"({"id":"a5","type":"CommentCard","date":"t","data":{"text":"x"}})", std::nullopt},
      },
      map_trello_comment_action);
}

// Missing fields become empty text, and an author with only an accountId gives an empty name, not
// the id.
TEST(IssueCommentRules, JiraCommentsAsPlainText) {
  const std::string doc =
      R"({"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":"Ship it"}]}]})";
  // The document is spliced in without quotes, so the first body is a JSON object whose text must
  // be extracted. The second body is a JSON string and passes through unchanged.
  check<JiraComment>(
      {
          {R"({"id":"10001","author":{"displayName":"Ann","accountId":"a1"},"body":)" + doc + R"(,"created":"t"})",
           IssueComment{"10001", "Ann", "Ship it", "t"}},
          {R"({"id":"10002","author":{"accountId":"a1"},"body":"plain"})", IssueComment{"10002", "", "plain", ""}},
          {R"({"id":"10003"})", IssueComment{"10003", "", "", ""}},
      },
      [](JiraComment c) { return std::optional<IssueComment>(map_jira_comment(std::move(c))); });
}

// List order matters, not closeness to some width: of 400 and 300 the first listed wins. Widths
// 150, 200 and 400 count as mid-sized here, 100 does not, and neither does a preview without a
// width.
TEST(TrelloAttachmentThumbnail, TheFirstMidSizedPreviewElseTheLast) {
  struct Case {
    std::string previews;
    std::optional<std::string> thumbnail;
  };
  // The choice is made before the url is looked at. A chosen preview without a url gives no
  // thumbnail, even if another one has a url: width 200 without a url is not replaced by p300, nor
  // the url-less last one by p100.
  const std::vector<Case> cases{
      {R"([{"url":"p100","width":100},{"url":"p150","width":150},{"url":"p600","width":600}])", "p150"},
      {R"([{"url":"p100","width":100},{"url":"p600","width":600}])", "p600"},
      {R"([{"url":"p400","width":400},{"url":"p300","width":300}])", "p400"},
      {R"([{"url":"nowidth"},{"url":"p50","width":50}])", "p50"},
      {R"([{"width":200},{"url":"p300","width":300}])", std::nullopt},
      {R"([{"url":"p100","width":100},{"width":600}])", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto previews = read<std::vector<TrelloAttachmentPreview>>(c.previews);
    EXPECT_EQ(pick_trello_attachment_thumbnail(previews), c.thumbnail) << c.previews;
  }
  // An absent preview list behaves like an empty one.
  EXPECT_EQ(pick_trello_attachment_thumbnail(std::nullopt), std::nullopt);
}

// The selected card carries the shortLink "s1" as its id, not Trello's long id "long1".
TEST(TrelloCardsInList, OnlyCardsOfTheWantedList) {
  // The argument brings its own leading comma, so passing "" leaves the idList key out and the
  // JSON stays valid.
  auto card = [](const std::string& list_member) {
    return read<TrelloCard>(R"({"id":"long1","name":"Card","desc":"","url":"https://trello.com/c/s1/card",)"
                            R"("shortLink":"s1","labels":[],"closed":false)" + list_member + "}");
  };
  EXPECT_EQ(select_trello_cards_in_list(card(R"(,"idList":"L1")"), "L1")->id, "s1");
  EXPECT_EQ(select_trello_cards_in_list(card(R"(,"idList":"L2")"), "L1"), std::nullopt);
  EXPECT_EQ(select_trello_cards_in_list(card(""), "L1"), std::nullopt);
  // A null idList must not be treated as empty text, or this card would match the wanted list "".
  EXPECT_EQ(select_trello_cards_in_list(card(R"(,"idList":null)"), ""), std::nullopt);
}

// Only string elements become objects; numbers, null, booleans, nested arrays and ready-made
// objects are skipped. Duplicates and empty strings are kept, so ["v1","v1",null] gives two
// objects.
TEST(JiraNameObjects, OneObjectPerTextInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[]", "[]"},
      {R"(["a",3,"b"])", R"([{"name":"a"},{"name":"b"}])"},
      {R"([{"name":"x"},{"name":"y"}])", "[]"},
      {R"([""])", R"([{"name":""}])"},
      {R"(["v1","v1",null,true,["v2"]])", R"([{"name":"v1"},{"name":"v1"}])"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(json::to_string(json::Value(jira_name_objects(json::parse(in).value().as_array()))), out) << in;
  }
}

// Each pair holds the option made and the one wanted: id, shown text, optional colour. Numbered
// items use the number as id, so "v1.0" with 3 gives id "3". A Trello option without text shows
// its id, and a nameless label shows its colour with the underscore as a space, or "no name" when
// it has no colour.
TEST(FormOptionRules, ChoicesOfSelectFields) {
  const std::vector<std::pair<FormFieldOption, FormFieldOption>> options{
      {label_to_form_option("bug", std::string("d73a4a")), {"bug", "bug", std::string("d73a4a")}},
      {label_to_form_option("needs triage", std::nullopt), {"needs triage", "needs triage", std::nullopt}},
      {name_to_form_option("octocat"), {"octocat", "octocat", std::nullopt}},
      {name_to_form_option(""), {"", "", std::nullopt}},
      {numbered_item_to_form_option("v1.0", 3), {"3", "v1.0", std::nullopt}},
      {numbered_item_to_form_option("Backlog", -12), {"-12", "Backlog", std::nullopt}},
      {trello_option_to_form_option(read<TrelloCustomFieldOption>(R"({"_id":"o1","value":{"text":"High"},"pos":1})")),
       {"o1", "High", std::nullopt}},
      {trello_option_to_form_option(read<TrelloCustomFieldOption>(R"({"_id":"o2","value":{}})")),
       {"o2", "o2", std::nullopt}},
      // A colour-only Trello label is offered too, by its colour.
      {trello_label_to_form_option(read<TrelloLabel>(R"({"id":"l1","idBoard":"b","name":"Bug","color":"red"})")),
       {"l1", "Bug", std::string("red")}},
      {trello_label_to_form_option(read<TrelloLabel>(R"({"id":"l2","name":"","color":"green_dark"})")),
       {"l2", "green dark", std::string("green_dark")}},
      {trello_label_to_form_option(read<TrelloLabel>(R"({"id":"l3","name":"","color":null})")),
       {"l3", "no name", std::nullopt}},
  };
  for (const auto& [made, wanted] : options) EXPECT_EQ(made, wanted) << wanted.id;

  // The flag says whether a label is still offered when the board has these lists. Names are
  // compared with case, so "Doing" goes and "doing" stays. The nameless label goes regardless of
  // the lists.
  const std::vector<std::string> board{"To Do", "Doing"};
  const std::vector<std::pair<std::string, bool>> gitlab_labels{
      {R"({"id":1,"name":"bug","color":"#d9534f"})", true},
      {R"({"id":2,"name":"Doing","color":"#5cb85c"})", false},
      {R"({"id":3,"name":"doing"})", true},
      {R"({"id":4,"name":""})", false},
  };
  for (const auto& [json, kept] : gitlab_labels) {
    EXPECT_EQ(exclude_board_list_labels(read<GlProjectLabel>(json), board), kept) << json;
    // With no board lists only the nameless label is left out. The literal must stay identical to
    // the last row above, since the expected value comes from comparing the two texts.
    EXPECT_EQ(exclude_board_list_labels(read<GlProjectLabel>(json), {}), json != R"({"id":4,"name":""})") << json;
  }
}

}  // namespace
}  // namespace quaverlin::trackers
