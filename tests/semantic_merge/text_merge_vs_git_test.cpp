// The line merge against `git merge-file -p --diff3` on random triples.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/process.hpp"
#include "semantic_merge/file_merge.hpp"
#include "semantic_merge/text_merge.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::semantic_merge {
namespace {

// Builds 0 to 40 lines drawn with repetition from a small vocabulary, so the same line often
// occurs several times and the merge has to choose between possible alignments.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& vocabulary) {
  std::string text;
  int lines = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < lines; ++i) text += vocabulary[rng() % vocabulary.size()] + "\n";
  // Roughly one non-empty text in six loses its last newline. If the last line drawn was the empty
  // string, "a\n\n" becomes "a\n", which still ends in a newline.
  if (!text.empty() && rng() % 6 == 0) text.pop_back();
  return text;
}

std::string mutate(std::mt19937& rng, const std::string& text, const std::vector<std::string>& vocabulary, int max_edits) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // getline yields the same lines with or without a final newline, so that fact is saved here
  // before the text is rebuilt. Empty text counts as terminated.
  const bool had_final_newline = text.empty() || text.back() == '\n';
  int edits = std::uniform_int_distribution<int>(1, max_edits)(rng);
  for (int e = 0; e < edits; ++e) {
    // The position may equal lines.size(): an insert then appends, while an erase or replace does
    // nothing, so a round can make fewer changes than edits.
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
  if (!out.empty() && (!had_final_newline || rng() % 10 == 0)) out.pop_back();
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct GitMerge {
  std::string text;
  bool clean;
};

GitMerge git_merge_file(const testing::TempDir& dir, const std::string& base, const std::string& ours,
                        const std::string& theirs) {
  write_file(dir / "base", base);
  write_file(dir / "ours", ours);
  write_file(dir / "theirs", theirs);
  platform::ProcessSpec spec;
  spec.program = "git";
  // File operands go in the order ours, base, theirs, and the -L labels follow the same order. The
  // names are relative and resolve through spec.cwd.
  spec.args = {"merge-file", "-p", "--diff3", "-L", "ours", "-L", "base", "-L", "theirs", "ours", "base", "theirs"};
  spec.cwd = dir.path();
  // Together with HOME below, this keeps the machine's system and personal git configuration from
  // changing the expected output.
  spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
  spec.env["HOME"] = dir.path().string();
  auto run = platform::run_process(spec);
  EXPECT_TRUE(run.has_value());
  if (!run) return {};
  // git merge-file exits with the number of conflicts, capped at 127, so 1 to 127 is a valid
  // conflicted merge and higher codes mean an error.
  EXPECT_TRUE(run->exit_code.has_value() && *run->exit_code >= 0 && *run->exit_code < 128) << run->stderr_text;
  return {run->stdout_text, run->exit_code == 0};
}

TEST(TextMergeAgainstGit, RandomTriplesMergeLikeGitMergeFileDiff3) {
  testing::TempDir dir;
  // The fixed seed makes a reported round number reproducible with the same standard library.
  std::mt19937 rng(20261218);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 40; ++i) vocabulary.push_back("line " + std::to_string(i));
  vocabulary.push_back("");
  vocabulary.push_back("}");
  int clean = 0;
  int conflicted = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string base = random_text(rng, vocabulary);
    // Even rounds allow up to 5 edits per side, odd rounds up to 2, which mixes conflict-prone
    // triples with milder ones.
    const std::string ours = mutate(rng, base, vocabulary, round % 2 ? 2 : 5);
    const std::string theirs = mutate(rng, base, vocabulary, round % 2 ? 2 : 5);
    const auto git = git_merge_file(dir, base, ours, theirs);
    const auto mine = text_merge_three_way(base, ours, theirs);
    ASSERT_EQ(mine.clean, git.clean) << "round " << round;
    EXPECT_EQ(mine.text, git.text) << "round " << round << "\nbase:\n" << base << "\nours:\n" << ours << "\ntheirs:\n" << theirs;
    // The file merge of a clean triple of text without a grammar gives the
    // same bytes.
    if (git.clean) {
      ++clean;
      const auto outcome = merge_file_three_way("notes.txt", base, ours, theirs);
      ASSERT_TRUE(outcome.clean) << "round " << round;
      EXPECT_EQ(outcome.merged_text, git.text) << "round " << round;
    } else {
      ++conflicted;
    }
  }
  // Both kinds were exercised.
  EXPECT_GT(clean, 40);
  // Changing the seed, vocabulary or edit limits shifts the split of the 200 rounds and may break
  // these floors.
  EXPECT_GT(conflicted, 15);
}

}  // namespace
}  // namespace quaverlin::semantic_merge
