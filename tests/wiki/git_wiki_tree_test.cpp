// Searching and reading a git wiki's bare mirror: Markdown pages found by
// name or text in any case, at most twenty in walk order, snippets around
// the match, pages read by slug (in folders too) with hyphens as spaces.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"
#include "wiki/git_wiki_tree.hpp"

namespace quaverlin::wiki {
namespace {

namespace fs = std::filesystem;

// Small bare repositories are built in a temporary folder and searched and read directly, without
// a forge or a server. wiki_with commits the given files and returns the path of a bare clone,
// which the tests pass to search_git_wiki and read_git_wiki_page. The search also takes a callback
// that turns a slug into an address, here a fixed prefix. Several tests feed the slug of a search
// row back into a read, since both sides must name a page alike. The last test repeats search and
// read in a child process with little memory.
std::string url_of(std::string_view slug) { return "https://example.test/wiki/" + std::string(slug); }

// A bare repository whose `branch` holds `files`.
fs::path wiki_with(const quaverlin::testing::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
                   std::string_view branch = "master") {
  // The folder names are fixed, so each call needs a TempDir of its own, and that must outlive the
  // returned path.
  auto work = quaverlin::testing::RepoBuilder::init(dir.path() / "work", branch);
  for (const auto& [path, text] : files) work.write(path, text);
  work.commit("pages");
  const fs::path bare = dir.path() / "mirror.git";
  quaverlin::testing::run_git(dir.path(), {"clone", "-q", "--bare", "--", (dir.path() / "work").string(), bare.string()});
  return bare;
}

// Keeps the order of the rows, so comparing the result checks the order as well as the pages
// found.
std::vector<std::string> slugs(const std::vector<WikiSearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.slug);
  return out;
}

TEST(GitWikiTree, SearchMatchesNamesAndTextsInAnyCaseAndSkipsWhatIsNoMarkdownPage) {
  quaverlin::testing::TempDir dir;
  const auto mirror = wiki_with(dir, {{"Home.md", "Welcome to the project wiki.\n"},
                                      {"Getting-Started.md", "Install with make.\n"},
                                      {"docs/Deploy-Guide.md", "Run the INSTALL script on the server.\n"},
                                      {"Notes.MD", "install notes\n"},
                                      {"readme.txt", "install\n"}});
  auto rows = search_git_wiki(mirror, "InStAlL", url_of);
  ASSERT_TRUE(rows) << rows.error().text();
  // The rows follow git's tree order by bytes, where "G" sorts before the "d" of docs. The slug
  // drops the folder and ".md". Notes.MD and readme.txt contain the word but are left out: the
  // extension must be ".md" in lower case.
  EXPECT_EQ(slugs(*rows), (std::vector<std::string>{"Getting-Started", "Deploy-Guide"}));
  EXPECT_EQ((*rows)[0].title, "Getting Started");
  EXPECT_EQ((*rows)[0].url, "https://example.test/wiki/Getting-Started");
  EXPECT_EQ((*rows)[0].snippet, "Install with make.");
  // The text of Home.md does not contain "home", so only its name can match.
  auto by_name = search_git_wiki(mirror, "home", url_of);
  ASSERT_TRUE(by_name);
  ASSERT_EQ(by_name->size(), 1u);
  EXPECT_EQ((*by_name)[0].snippet, "Welcome to the project wiki.\n") << "a name match shows the text's start as it is";
  // Finding nothing is a success with an empty list, not an error.
  auto none = search_git_wiki(mirror, "kubernetes", url_of);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(GitWikiTree, ASearchStopsAtTwentyPagesAndReadsMainWhenThereIsNoMaster) {
  quaverlin::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  // There are 25 pages, numbered 10 to 34. Two digits throughout make the byte order of the names
  // equal the order of the numbers, so the first twenty are 10 to 29.
  for (int i = 10; i < 35; ++i) files.push_back({"Page-" + std::to_string(i) + ".md", "shared word\n"});
  const auto mirror = wiki_with(dir, files, "main");
  auto rows = search_git_wiki(mirror, "shared", url_of);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), kMaxSearchRows);
  EXPECT_EQ(rows->front().slug, "Page-10");
  EXPECT_EQ(rows->back().slug, "Page-29");
}

TEST(GitWikiTree, SnippetsShowTheTextAroundTheMatchAndMarkWhatWasCut) {
  const std::string start = "needle" + std::string(494, 'x');
  // The match opens the text, so nothing is cut before it and no dots lead; 60 characters follow
  // it.
  EXPECT_EQ(wiki_snippet(start, start, "needle"), "needle" + std::string(60, 'x') + "...");
  // Sixty characters are kept on each side, and the space next to the word counts as one, which
  // leaves 59 letters.
  const std::string middle = std::string(200, 'a') + " needle " + std::string(200, 'b');
  EXPECT_EQ(wiki_snippet(middle, middle, "needle"),
            "..." + std::string(59, 'a') + " needle " + std::string(59, 'b') + "...");
  // Character counts, not bytes: a window never splits "é".
  const std::string accents = std::string(70, 'a') + "\xC3\xA9" + "needle";
  // The 60 characters before the match are "é" and 59 letters. Counting bytes would leave only 58
  // letters, since "é" takes two. The text ends with the match, so no dots follow.
  EXPECT_EQ(wiki_snippet(accents, accents, "needle"), "..." + std::string(59, 'a') + "\xC3\xA9" + "needle");
}

TEST(GitWikiTree, PagesAreReadBySlugInFoldersTooAndAMissingOneIsNotFound) {
  quaverlin::testing::TempDir dir;
  const auto mirror = wiki_with(dir, {{"Home.md", "home page"},
                                      {"Home", "not this one"},
                                      {"Plain-Name", "no extension"},
                                      {"docs/Deploy-Guide.md", "deploy"},
                                      {"Broken.md", std::string("caf\xE9", 4)}});
  struct Case {
    std::string slug;
    std::string title;
    std::string content;
  };
  // "Home" picks Home.md over the file named just "Home", while "Plain-Name" falls back to the
  // file without an extension. The title keeps the folder and turns hyphens into spaces. The lone
  // byte E9 is not valid UTF-8 and is read as the replacement character U+FFFD.
  for (const auto& c : std::vector<Case>{{"Home", "Home", "home page"},
                                         {"Plain-Name", "Plain Name", "no extension"},
                                         {"docs/Deploy-Guide", "docs/Deploy Guide", "deploy"},
                                         {"Broken", "Broken", "caf\xEF\xBF\xBD"}}) {
    auto page = read_git_wiki_page(mirror, c.slug);
    ASSERT_TRUE(page) << c.slug << ": " << page.error().text();
    EXPECT_EQ(page->title, c.title);
    EXPECT_EQ(page->content, c.content);
  }
  auto missing = read_git_wiki_page(mirror, "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Wiki page 'Nowhere' not found.");
}

// The forge addresses a page in a folder by its own name, as the search
// names it, and a page by its title too.
TEST(GitWikiTree, APageFoundBySearchIsReadByItsSlugOrTitle) {
  quaverlin::testing::TempDir dir;
  const auto mirror = wiki_with(dir, {{"guides/Setup.md", "set up"},
                                      {"Getting-Started.md", "start"},
                                      {"a/Twice.md", "one"},
                                      {"b/Twice.md", "two"}});
  // The file is named "Setup" without a space, so the query matches the page's text only.
  auto rows = search_git_wiki(mirror, "set up", url_of);
  ASSERT_TRUE(rows && rows->size() == 1u);
  struct Case {
    std::string slug;
    std::string content;
  };
  // The row's slug is "Setup", without its folder, and still has to lead to guides/Setup.md.
  // "b/Twice" works because the folder settles which of the two pages is meant.
  for (const auto& c : std::vector<Case>{{rows->front().slug, "set up"},
                                         {"Getting Started", "start"},
                                         {"b/Twice", "two"}}) {
    auto page = read_git_wiki_page(mirror, c.slug);
    ASSERT_TRUE(page) << c.slug << ": " << page.error().text();
    EXPECT_EQ(page->content, c.content);
  }
  // A bare name that fits two files is refused rather than resolved to one of them, and the
  // message lists both paths so that the caller can ask again with one.
  auto twice = read_git_wiki_page(mirror, "Twice");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("Wiki page 'Twice' is ambiguous: a/Twice.md, b/Twice.md."))
      << twice.error().text();
}

// A page read by its folder path, by its title or by its file's name is
// named as the search names it: the file's own name without ".md".
TEST(GitWikiTree, APageReadByPathOrTitleIsNamedAsTheSearchNamesIt) {
  quaverlin::testing::TempDir dir;
  const auto mirror = wiki_with(dir, {{"docs/setup.md", "set up"},
                                      {"Getting-Started.md", "start"},
                                      {"Home.md", "home"},
                                      {"docs/Plain-Name", "no extension"}});
  struct Case {
    std::string read_as;
    std::string searched;
    std::string slug;
  };
  // Each searched word must fit exactly one page, since the check below expects a single row.
  // "start" is in both the name and the text of one page, which still gives one row.
  for (const auto& c : std::vector<Case>{{"docs/setup", "set up", "setup"},
                                         {"setup", "set up", "setup"},
                                         {"Getting Started", "start", "Getting-Started"},
                                         {"Home.md", "home", "Home"},
                                         {"docs/Plain-Name", "", "Plain-Name"}}) {
    auto page = read_git_wiki_page(mirror, c.read_as);
    ASSERT_TRUE(page) << c.read_as << ": " << page.error().text();
    EXPECT_EQ(page->slug, c.slug) << c.read_as;
    if (c.searched.empty()) continue;  // a file without ".md" is no search row
    auto rows = search_git_wiki(mirror, c.searched, url_of);
    ASSERT_TRUE(rows && rows->size() == 1u) << c.searched;
    EXPECT_EQ(rows->front().slug, page->slug) << c.read_as;
  }
}

TEST(GitWikiTree, ALargePageIsCutAtACharacterAndSaysSo) {
  quaverlin::testing::TempDir dir;
  // The two bytes of "é" straddle the cap: the first is the last byte allowed, the second is one
  // too many. The cut has to drop the whole character, leaving kMaxPageBytes - 1 letters before
  // the note.
  std::string big(kMaxPageBytes - 1, 'a');
  big += "\xC3\xA9 and more";
  const auto mirror = wiki_with(dir, {{"Big.md", big}});
  auto page = read_git_wiki_page(mirror, "Big");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->content.starts_with(std::string(kMaxPageBytes - 1, 'a') + "\n\n[The page is "))
      << page->content.substr(kMaxPageBytes - 10, 80);
}

// The address space this process has mapped (VmSize), in bytes.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the seven characters of "VmSize:"; stoull skips the blanks before it
    // and stops at the unit. Linux gives the value in kB, hence the factor 1024.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A page far above the cap is found by its name and refused when read, in
// a child whose address space has room for a small part of it only: neither
// inflates the page.
TEST(GitWikiTree, AHugePageIsFoundByNameAndRefusedWithoutBeingLoaded) {
  quaverlin::testing::TempDir dir;
  constexpr std::size_t kHuge = 64 * 1024 * 1024;
  fs::path mirror;
  {
    // The inner block frees this 64 MiB string before the child's memory is measured. Both pages
    // hold "zebra", so a text search that did load the huge page would return two rows.
    std::string huge = "zebra\n" + std::string(kHuge, 'a');
    mirror = wiki_with(dir, {{"Huge.md", std::move(huge)}, {"Small.md", "zebra\n"}});
  }
  auto check = [&] {
    // Measured inside the child, so the limit is what it already maps plus 32 MiB, half the size
    // of the page. Inflating the page would not fit.
    const rlimit room{mapped_bytes() + kHuge / 2, RLIM_INFINITY};
    // Exit code 3 tells a limit that could not be set from a failed check, which gives 1.
    if (::setrlimit(RLIMIT_AS, &room) != 0) std::_Exit(3);
    // Collects failures instead of stopping at the first, so one run reports on all three checks.
    int wrong = 0;
    auto by_name = search_git_wiki(mirror, "huge", url_of);
    if (!by_name || slugs(*by_name) != std::vector<std::string>{"Huge"}) {
      std::fprintf(stderr, "the search by name missed the page\n");
      wrong = 1;
    }
    auto by_text = search_git_wiki(mirror, "zebra", url_of);
    if (!by_text || slugs(*by_text) != std::vector<std::string>{"Small"}) {
      std::fprintf(stderr, "the search by text did not find the small page alone\n");
      wrong = 1;
    }
    auto read = read_git_wiki_page(mirror, "Huge");
    const std::string said = read ? std::string("read ") + std::to_string(read->content.size()) + " bytes"
                                  : read.error().text();
    if (!said.starts_with("Wiki page 'Huge' is too large to read: ")) {
      std::fprintf(stderr, "the read said: %s\n", said.c_str());
      wrong = 1;
    }
    // Ends the child at once, without destructors or exit handlers; the exit code is its verdict.
    std::_Exit(wrong);
  };
  // In this style GoogleTest starts the test program afresh for the child and runs this test again
  // up to the death test, so the child builds its own wiki before the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quaverlin::wiki
