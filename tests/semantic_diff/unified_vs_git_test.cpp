// The unified file diff against git's own on random pairs of texts.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/process.hpp"
#include "semantic_diff/text_diff.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Hunks only: headers dropped and the function context after "@@ ... @@" cut.
std::string hunks_only(const std::string& diff) {
  std::istringstream in(diff);
  std::string line, out;
  bool started = false;
  while (std::getline(in, line)) {
    // The headers before the first hunk cannot match, since git compares files called old and new
    // while ours is labelled "f". Inside a hunk each text line carries a prefix, so a line of text
    // cannot pass for a hunk header.
    if (line.rfind("@@ ", 0) == 0) {
      started = true;
      line = line.substr(0, line.find(" @@", 3) + 3);
    }
    if (started) out += line + "\n";
  }
  return out;
}

std::string random_text(std::mt19937& rng, const std::vector<std::string>& vocabulary) {
  std::string text;
  int lines = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < lines; ++i) text += vocabulary[rng() % vocabulary.size()] + "\n";
  // About one text in five loses its final line end, to exercise the "no newline at end of file"
  // case.
  if (!text.empty() && rng() % 5 == 0) text.pop_back();
  return text;
}

std::string mutate(std::mt19937& rng, const std::string& text, const std::vector<std::string>& vocabulary) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  int edits = std::uniform_int_distribution<int>(0, 6)(rng);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the line count: an insertion then appends, while a deletion or
    // replacement does nothing.
    std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    switch (rng() % 3) {
      case 0:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), vocabulary[rng() % vocabulary.size()]);
        break;
      case 1:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        if (at < lines.size()) lines[at] = vocabulary[rng() % vocabulary.size()];
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (!out.empty() && rng() % 5 == 0) out.pop_back();
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  // Binary mode keeps "\n" as written, and the temporary stream closes the file at the end of the
  // statement, before git reads it.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UnifiedDiffAgainstGit, TwoHundredRandomPairsMatchGitDiffNoIndex) {
  testing::TempDir dir;
  std::mt19937 rng(20261217);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 30; ++i) vocabulary.push_back("line " + std::to_string(i));
  vocabulary.push_back("");
  vocabulary.push_back("}");
  int compared = 0;
  for (int round = 0; round < 200; ++round) {
    std::string old_text = random_text(rng, vocabulary);
    std::string new_text = mutate(rng, old_text, vocabulary);
    write_file(dir / "old", old_text);
    write_file(dir / "new", new_text);
    platform::ProcessSpec spec;
    spec.program = "git";
    // The three context lines must equal the 3 given to build_unified_file_diff below, or the hunk
    // ranges would differ.
    spec.args = {"diff", "--no-index", "--no-color", "-U3", "--", "old", "new"};
    spec.cwd = dir.path();
    // These two settings keep system-wide and home-directory git configuration from changing the
    // diff.
    spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
    spec.env["HOME"] = dir.path().string();
    auto run = platform::run_process(spec);
    ASSERT_TRUE(run.has_value());
    // With --no-index git exits with 0 for equal files and 1 for differing ones; other codes are
    // failures.
    ASSERT_TRUE(run->exit_code == 0 || run->exit_code == 1) << run->stderr_text;
    auto ours = build_unified_file_diff("f", old_text, new_text, 3);
    EXPECT_EQ(hunks_only(ours.diff), hunks_only(run->stdout_text)) << "round " << round << "\nold:\n"
                                                                     << old_text << "\nnew:\n"
                                                                     << new_text;
    ++compared;
  }
  EXPECT_EQ(compared, 200);
}

}  // namespace
}  // namespace quaverlin::semantic_diff
