// The content security policy of the window's documents is one, wherever the
// front end is served from: the files built into the program, a development
// folder (QUAVERLIN_FRONTEND_DIR) or the stand-in page; only the inline
// scripts each page carries, admitted by their hashes, differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "embedded_assets/embedded_assets.hpp"
#include "shell/content_policy.hpp"
#include "shell/front_end_source.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::shell {
namespace {

// Directive name -> its sources, in order.
std::map<std::string, std::vector<std::string>> directives_of(std::string_view policy) {
  std::map<std::string, std::vector<std::string>> directives;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view directive = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    std::vector<std::string> words;
    while (!directive.empty()) {
      const auto start = directive.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      directive.remove_prefix(start);
      const auto stop = directive.find(' ');
      words.emplace_back(directive.substr(0, stop));
      directive = stop == std::string_view::npos ? std::string_view() : directive.substr(stop);
    }
    if (words.empty()) continue;
    const std::string name = words.front();
    words.erase(words.begin());
    EXPECT_FALSE(directives.contains(name)) << name << " twice in " << policy;
    directives[name] = std::move(words);
  }
  return directives;
}

// The policy's directives other than script-src.
std::map<std::string, std::vector<std::string>> without_scripts(std::string_view policy) {
  auto directives = directives_of(policy);
  directives.erase("script-src");
  return directives;
}

class FrontEndPolicy : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("QUAVERLIN_FRONTEND_DIR", std::nullopt); }

  // The front end served from the test's folder, holding `page` as its index.html.
  FrontEnd from_folder(std::string_view page) {
    std::ofstream(folder_ / "index.html", std::ios::binary) << page;
    env_.set("QUAVERLIN_FRONTEND_DIR", folder_.path().string());
    return front_end();
  }

  testing::ScopedEnv env_;
  testing::TempDir folder_;
};

TEST_F(FrontEndPolicy, IsTheSameForTheBuiltInFilesTheFolderAndTheStandIn) {
  const std::string built_in_policy = front_end().policy;
  const auto page = embedded_assets::bytes(*embedded_assets::find("index.html"));
  ASSERT_TRUE(page) << page.error().text();
  // The same build served from a folder: its inline scripts (the theme script
  // before the style sheet) are hashed there too, so the pages run alike.
  EXPECT_EQ(from_folder(**page).policy, built_in_policy);

  // The built-in table's policy is the shell's for the same scripts, the web
  // remote's starting point; the stand-in page has no inline script.
  const std::string embedded(embedded_assets::content_security_policy());
  const std::vector<std::string> own_hashes(embedded_assets::inline_script_hashes().begin(),
                                            embedded_assets::inline_script_hashes().end());
  EXPECT_FALSE(own_hashes.empty());
  EXPECT_EQ(content_security_policy(own_hashes), embedded);
  const std::string stand_in = content_security_policy({});
  EXPECT_EQ(directives_of(stand_in).at("script-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(without_scripts(stand_in), without_scripts(embedded)) << stand_in << "\n" << embedded;
  std::vector<std::string> own_scripts{"'self'"};
  own_scripts.insert(own_scripts.end(), own_hashes.begin(), own_hashes.end());
  EXPECT_EQ(directives_of(embedded).at("script-src"), own_scripts);

  // The Markdown view shows the web images of issue bodies and catalogue READMEs.
  for (const std::string* policy : {&built_in_policy, &embedded, &stand_in}) {
    const auto images = directives_of(*policy).at("img-src");
    EXPECT_NE(std::find(images.begin(), images.end(), "https:"), images.end()) << *policy;
  }
  EXPECT_EQ(directives_of(embedded).at("connect-src"), std::vector<std::string>{"'self'"});
}

// A folder's page has its inline scripts admitted by their hashes, each once;
// a script loaded from a file is admitted as the application's own, not by hash.
TEST_F(FrontEndPolicy, AdmitsTheFoldersInlineScriptsByHash) {
  const std::string built_in_policy = front_end().policy;
  const std::string theme = "document.documentElement.dataset.theme=\"dark\"";
  const std::string second = "\nwindow.started = 1;\n";
  const FrontEnd developed = from_folder("<!doctype html><html><head><script>" + theme +
                                         "</script>\n<script type=\"module\" src=\"app.js\"></script>"
                                         "<script type=\"text/javascript\">" + second + "</script><script>" + theme +
                                         "</script></head><body></body></html>");
  EXPECT_EQ(directives_of(developed.policy).at("script-src"),
            (std::vector<std::string>{"'self'", embedded_assets::script_hash_source(theme),
                                      embedded_assets::script_hash_source(second)}))
      << developed.policy;
  EXPECT_EQ(without_scripts(developed.policy), without_scripts(built_in_policy));

  // Without a page the folder serves nothing inline.
  std::filesystem::remove(folder_ / "index.html");
  EXPECT_EQ(directives_of(front_end().policy).at("script-src"), std::vector<std::string>{"'self'"});
}

}  // namespace
}  // namespace quaverlin::shell
