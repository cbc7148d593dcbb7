// The open-file dialog's request and answer, without a window: the options a
// page sends, the file-type patterns shown for them, and what the page gets.

#include "shell/file_dialog.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::shell {
namespace {

TEST(OpenDialog, ReadsTheOptionsAPageSends) {
  auto request = read_open_dialog_request(*json::parse(
      R"({"options":{"title":"Attach files","multiple":true,"filters":[)"
      R"({"name":"Images","extensions":["png","jpg"]},{"name":"Documents","extensions":["pdf","md"]}]}})"));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->title, "Attach files");
  EXPECT_TRUE(request->multiple);
  EXPECT_FALSE(request->directory);
  ASSERT_EQ(request->filters.size(), 2U);
  EXPECT_EQ(request->filters[0].name, "Images");
  EXPECT_EQ(request->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_EQ(request->filters[1].extensions, (std::vector<std::string>{"pdf", "md"}));

  // The options member may be left out altogether; the request then asks for a single file and has
  // no filters.
  auto plain = read_open_dialog_request(*json::parse("{}"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->multiple);
  EXPECT_TRUE(plain->filters.empty());
}

TEST(OpenDialog, RefusesOptionsOfTheWrongKindNamingThem) {
  // Each case has one bad option, so the exact message can be compared. The last two are proper
  // lists of texts: they pass the check for kind and fail on their characters alone, which gives a
  // different message.
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"options":"x"})", "plugin:dialog|open: options must be an object"},
           {R"({"options":{"multiple":"yes"}})", "plugin:dialog|open: options.multiple must be true or false"},
           {R"({"options":{"title":3}})", "plugin:dialog|open: options.title must be text"},
           {R"({"options":{"filters":{}}})", "plugin:dialog|open: options.filters must be a list of {name, extensions}"},
           {R"({"options":{"filters":[{"name":"Images"}]}})",
            "plugin:dialog|open: options.filters[].extensions must be a list of texts"},
           // An extension is matched as a pattern: no wildcard or path gets into it.
           {R"({"options":{"filters":[{"name":"All","extensions":["*"]}]}})",
            "plugin:dialog|open: options.filters[].extensions must be a list of extensions (letters, digits, \"-\" and "
            "\"_\")"},
           {R"({"options":{"filters":[{"name":"x","extensions":["a/b"]}]}})",
            "plugin:dialog|open: options.filters[].extensions must be a list of extensions (letters, digits, \"-\" and "
            "\"_\")"},
       }) {
    auto request = read_open_dialog_request(*json::parse(args));
    ASSERT_FALSE(request) << args;
    EXPECT_EQ(request.error().text(), message) << args;
  }
}

// Each letter becomes a bracket pair, lower case first whatever the input's case, so MP4 gives
// [mM][pP]4. Digits, hyphens and underscores have no case and are copied as they are. Nothing is
// escaped in these results, which fits because the request reader refuses characters such as *
// beforehand.
TEST(OpenDialog, AnExtensionMatchesInAnyLetterCase) {
  EXPECT_EQ(extension_pattern("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(extension_pattern("MP4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_pattern("tar-gz_1"), "*.[tT][aA][rR]-[gG][zZ]_1");
}

// An empty choice is null whether or not several files were allowed, so the page has one value to
// test for. A single choice comes as a bare string, its space kept, and not as a list of one. With
// several allowed, the two paths come as an array in the order given, and the Ω stays as it is
// instead of becoming an escape.
TEST(OpenDialog, AnswersNullOneOrSeveralPaths) {
  EXPECT_EQ(json::to_string(chosen_files_answer({}, true)), "null");
  EXPECT_EQ(json::to_string(chosen_files_answer({}, false)), "null");
  EXPECT_EQ(json::to_string(chosen_files_answer({"/home/me/a b.png"}, false)), R"("/home/me/a b.png")");
  EXPECT_EQ(json::to_string(chosen_files_answer({"/home/me/a.png", "/tmp/Ω.log"}, true)),
            R"(["/home/me/a.png","/tmp/Ω.log"])");
}

}  // namespace
}  // namespace quaverlin::shell
