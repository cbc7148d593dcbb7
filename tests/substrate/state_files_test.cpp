// The session-state folder, its chunk files and the managed attributes block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "substrate/gitattributes.hpp"
#include "support/repo_builder.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace zorv;

TEST(SessionStateFolder, LiesBesideTheWorktreesFolder) {
  EXPECT_EQ(session_state_dir("/home/u/.quaverlin/w/abc123"), fs::path("/home/u/.quaverlin/session-state/abc123"));
  EXPECT_EQ(session_state_dir("/work/abc123"), fs::path("/work/.quaverlin-session-state/abc123"));
  EXPECT_EQ(session_state_dir("/work/W/abc"), fs::path("/work/W/.quaverlin-session-state/abc"));
  EXPECT_EQ(session_state_dir("/work/ww/abc"), fs::path("/work/ww/.quaverlin-session-state/abc"));
  EXPECT_EQ(session_state_dir("/x/w/\xff\xfe"), fs::path("/x/session-state/unknown"));
}

TEST(SessionStateFolder, ChunkOrdinalsFollowTheirNumbers) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ordinal;
  };
  for (const auto& c : std::vector<Case>{{"0001.cast", 1},
                                         {"00007.cast", 7},
                                         {"12.cast", std::nullopt},
                                         {"0009.tmp", std::nullopt},
                                         {"4294967295.cast", 4294967295u},
                                         {"4294967296.cast", std::nullopt},
                                         {"00a1.cast", std::nullopt},
                                         {"0001.cast.bak", std::nullopt}}) {
    EXPECT_EQ(parse_chunk_ordinal(c.name, "cast"), c.ordinal) << c.name;
  }
  TempDir dir;
  for (const char* name : {"0001.cast", "0007.cast", "12.cast", "0009.tmp"}) write_file(dir / name, "x");
  EXPECT_EQ(next_chunk_ordinal(dir.path(), "cast").value(), 8u);
}

TEST(SessionStateFolder, RecordingChunksAddUpAndHistoriesReplace) {
  TempDir dir;
  const fs::path wt = dir / "w" / "sid";
  const fs::path state = session_state_dir(wt);
  EXPECT_TRUE(write_recording_state(wt, "{\"version\": 2}\n\n  \n").value().empty());
  EXPECT_FALSE(fs::exists(state / "recording"));
  EXPECT_EQ(write_recording_state(wt, "{\"version\": 2}\n[1, \"o\", \"a\"]\n").value(),
            std::vector<std::string>{"recording/0001.cast"});
  EXPECT_EQ(write_recording_state(wt, "{\"version\": 2}\n[2, \"o\", \"b\"]\n").value(),
            std::vector<std::string>{"recording/0002.cast"});
  auto chunks = list_chunk_files(state / "recording", "cast").value();
  EXPECT_EQ(join_recording_chunks(chunks, "").value(), "{\"version\": 2}\n[1, \"o\", \"a\"]\n[2, \"o\", \"b\"]\n");
  ASSERT_TRUE(write_history_state(HistoryKind::agent, wt, "{\"a\":1}\n"));
  ASSERT_TRUE(write_history_state(HistoryKind::agent, wt, "{\"b\":2}"));
  auto history = list_chunk_files(state / "agent-history", "jsonl").value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(join_history_chunks(history).value(), "{\"b\":2}\n");
  EXPECT_EQ(write_scrollback_state(wt, "").value(), std::nullopt);
  EXPECT_EQ(write_scrollback_state(wt, "screen").value(), "scrollback");
  auto too_big = write_scrollback_state(wt, std::string(kScrollbackLimit + 1, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "scrollback is too large to store in a Git provider-compatible checkpoint");
  EXPECT_EQ(read_file(state / "scrollback"), "screen");
}

TEST(SessionStateFolder, OrdinalOverflowWritesNothing) {
  TempDir dir;
  const fs::path wt = dir / "w" / "sid";
  write_file(session_state_dir(wt) / "recording" / "4294967295.cast", "last");
  auto refused = write_recording_state(wt, "{\"v\":2}\n[1, \"o\", \"x\"]\n");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("recording chunk ordinal overflow"), std::string::npos);
  EXPECT_EQ(list_chunk_files(session_state_dir(wt) / "recording", "cast").value().size(), 1u);
}

TEST(ManagedGitattributes, KeepsTheProjectsLinesAndEndsWithOneBlock) {
  const std::string block(kManagedGitattributesBlock);
  EXPECT_EQ(block.size(), 121u);
  std::string crlf_block;
  for (const char c : block) crlf_block += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, block},
      {"own line", std::string("*.png binary\n"), "*.png binary\n\n" + block},
      {"crlf", std::string("a text\r\nb text\r\n"), "a text\r\nb text\r\n\r\n" + crlf_block},
      {"crlf with a block", "a text\r\n\r\n" + crlf_block, "a text\r\n\r\n" + crlf_block},
      {"latin-1 comment", std::string("# caf\xe9\n*.txt text\n"), "# caf\xe9\n*.txt text\n\n" + block},
      {"block in the middle", "a\n" + block + "b\n", "a\nb\n\n" + block},
      {"older block", std::string("# === Quaverlin: do not edit ===\n.zorv/* old\n# === end Quaverlin ===\nx\n"),
       "x\n\n" + block},
      {"markers with spaces", std::string("  # === Quaverlin: do not edit ===  \nold\n # === end Quaverlin ===\n"), block},
      {"lone begin marker", std::string("# === Quaverlin: do not edit ===\nkeep\n"),
       "# === Quaverlin: do not edit ===\nkeep\n\n" + block},
      {"only line feeds", std::string("\n\n\n"), block},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_gitattributes_block(c.existing), c.expected) << c.name;
    // Views of the changes hide exactly what the merge did.
    EXPECT_TRUE(only_managed_gitattributes_differ(c.existing.value_or(""), c.expected)) << c.name;
  }
  // Merging again changes nothing: a lone begin marker keeps its lines.
  for (const auto& c : cases) EXPECT_EQ(merge_gitattributes_block(c.expected), c.expected) << c.name;
  EXPECT_EQ(without_managed_gitattributes_block(block), "");
  EXPECT_EQ(without_managed_gitattributes_block("*.png binary\n\n" + block), "*.png binary\n");
  EXPECT_EQ(without_managed_gitattributes_block("a text\r\n\r\n" + crlf_block), "a text\r\n");
  EXPECT_EQ(without_managed_gitattributes_block("a\n" + block + "b"), "a\nb\n");
  EXPECT_FALSE(only_managed_gitattributes_differ(block, "*.png binary\n\n" + block));
  EXPECT_FALSE(only_managed_gitattributes_differ("a\n\n" + block, "b\n\n" + block));
  // The rules go into the repository's own info/attributes, once; the
  // worktree's file keeps its bytes, and a block an older version wrote
  // there is taken out (the file goes when it held nothing else).
  TempDir dir;
  RepoBuilder::init(dir.path());
  EXPECT_FALSE(ensure_worktree_gitattributes(dir.path()).value());
  EXPECT_FALSE(fs::exists(dir / ".gitattributes"));
  EXPECT_EQ(read_file(dir / ".git" / "info" / "attributes"), block);
  EXPECT_FALSE(ensure_repository_attributes(dir / ".git").value());
  for (const std::string bytes : {"\xff\xfe\n", "a\xc0\xaf\n", "a\xed\xa0\x80\n", "a\xf4\x90\x80\x80\n"}) {
    write_file(dir / ".gitattributes", bytes);
    EXPECT_FALSE(ensure_worktree_gitattributes(dir.path()).value()) << ::testing::PrintToString(bytes);
    EXPECT_EQ(read_file(dir / ".gitattributes"), bytes);
    write_file(dir / ".gitattributes", bytes + "\n" + block);
    EXPECT_TRUE(ensure_worktree_gitattributes(dir.path()).value()) << ::testing::PrintToString(bytes);
    EXPECT_EQ(read_file(dir / ".gitattributes"), bytes);
  }
  write_file(dir / ".gitattributes", block);
  EXPECT_TRUE(ensure_worktree_gitattributes(dir.path()).value());
  EXPECT_FALSE(fs::exists(dir / ".gitattributes"));
  // A link stays a link: the block is taken out through it when it leads
  // inside the worktree, and it is left alone when it leads out of it.
  write_file(dir / "attrs" / "shared", "*.bin binary\n\n" + block);
  fs::create_symlink("attrs/shared", dir / ".gitattributes");
  EXPECT_TRUE(ensure_worktree_gitattributes(dir.path()).value());
  EXPECT_TRUE(fs::is_symlink(dir / ".gitattributes"));
  EXPECT_EQ(read_file(dir / "attrs" / "shared"), "*.bin binary\n");
  TempDir outside;
  write_file(outside / "attributes", "*.bin binary\n\n" + block);
  fs::remove(dir / ".gitattributes");
  fs::create_symlink(outside / "attributes", dir / ".gitattributes");
  EXPECT_FALSE(ensure_worktree_gitattributes(dir.path()).value());
  EXPECT_TRUE(fs::is_symlink(dir / ".gitattributes"));
  EXPECT_EQ(read_file(outside / "attributes"), "*.bin binary\n\n" + block);
}

// An agent may leave a named pipe in place of the worktree's file or of the
// repository's own attributes: the look at either never waits for a
// writer, and a pipe in the worktree is no file of attributes, left alone.
TEST(ManagedGitattributes, APipeInTheFilesPlaceHoldsNothingUp) {
  for (const fs::path relative : {".gitattributes", ".git/info/attributes"}) {
    TempDir dir;
    RepoBuilder::init(dir.path());
    const fs::path pipe = dir / relative;
    fs::create_directories(pipe.parent_path());
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    auto looked = std::async(std::launch::async, [&] { return ensure_worktree_gitattributes(dir.path()); });
    if (looked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << relative << ": the look waits for a writer of the pipe";
      // A writer that comes and goes lets the open through, and the read ends.
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      (void)looked.get();
      continue;
    }
    auto result = looked.get();
    if (relative == ".gitattributes") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*result);
      struct stat st {};
      ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_FALSE(result);
    }
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
