// The workspace tools within their bounds and on the right folder: a
// summary that keeps to the reply cap and names what it left out, and a
// subfolder of a project's own checkout answered for the whole checkout.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/semantic_summary_reply.hpp"
#include "mcp/tool_context.hpp"
#include "mcp_fixture.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "support/repo_builder.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;
using substrate::testing::write_file;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

json::Value dir_args(const fs::path& dir, std::optional<std::string> path = std::nullopt) {
  json::Object o;
  o.insert_or_assign("directory", dir.string());
  if (path) o.insert_or_assign("path", *path);
  return o;
}

std::string answer(McpFixture& f, std::string_view tool, json::Value arguments,
                   std::optional<std::string> caller = std::string(kSessionId)) {
  return result_text(dispatch_tool_call(tool, std::move(arguments), json::Value(1), f.state(), std::move(caller)));
}

// The most memory this process has held at once so far.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string too_large_note(std::string_view path, std::uint64_t head_size, std::uint64_t now_size) {
  return fmt::format("[not summarised \xE2\x80\x94 larger than {} bytes: {} ({} bytes in HEAD, {} bytes now)]",
                     kToolOutputCap, path, head_size, now_size);
}

// A file too large to summarise is named with its sizes, a binary one by
// its name, and once the reply is full the files left are counted, with
// how to narrow the call: the reply never passes the cap.
TEST(WorkspaceSemanticSummaryTool, KeepsToTheReplyCapAndNamesWhatItLeftOut) {
  McpFixture f;
  const std::string small = "{\"rows\": []}\n";
  write_file(f.worktree() / "big.json", small);
  substrate::checkpoint::CheckpointRequest request;
  request.worktree = f.worktree();
  request.session_id = kSessionId;
  request.title = "base";
  ASSERT_TRUE(substrate::checkpoint::substrate_create_checkpoint(request));
  std::string rows;
  for (int i = 0; rows.size() < 8 * kToolOutputCap; ++i) rows += fmt::format("{{\"row\": {}}},\n", i);
  write_file(f.worktree() / "big.json", rows);
  write_file(f.worktree() / "bin" / "logo.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  constexpr std::size_t kFiles = 3000;
  for (std::size_t i = 0; i < kFiles; ++i) write_file(f.worktree() / "many" / fmt::format("f{:04}.txt", i), "line\n");

  const auto text = answer(f, "workspace_semantic_summary", dir_args(f.worktree()));
  EXPECT_LE(text.size(), kToolOutputCap);
  EXPECT_TRUE(text::is_valid_utf8(text));
  EXPECT_TRUE(text.starts_with("=== many/f0000.txt ===\n")) << text.substr(0, 300);
  EXPECT_FALSE(contains(text, "=== big.json ===")) << "a file past the limit is never parsed";
  std::size_t summarised = 0;
  for (auto at = text.find("=== many/"); at != std::string::npos; at = text.find("=== many/", at + 1)) ++summarised;
  ASSERT_GT(summarised, 0u);
  ASSERT_LT(summarised, kFiles);
  EXPECT_TRUE(text.ends_with(fmt::format("\n\n{}\n[not summarised \xE2\x80\x94 binary: bin/logo.bin]\n"
                                         "[truncated \xE2\x80\x94 {} more changed files not summarised; pass `path` "
                                         "for one file]",
                                         too_large_note("big.json", small.size(), rows.size()), kFiles - summarised)))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 600));

  // Named alone, the large file is still only measured, and a small one is summarised whole.
  EXPECT_EQ(answer(f, "workspace_semantic_summary", dir_args(f.worktree(), "big.json")),
            too_large_note("big.json", small.size(), rows.size()));
  EXPECT_TRUE(answer(f, "workspace_semantic_summary", dir_args(f.worktree(), "many/f2999.txt"))
                  .starts_with("=== many/f2999.txt ===\nStats: +1 / -0 / ~0"));
}

// A file far past any reply is measured, never read: the call holds no
// copy of it.
TEST(WorkspaceSemanticSummaryTool, AHugeFileIsNeverRead) {
  McpFixture f;
  constexpr std::uint64_t kHuge = 600ull << 20;
  const auto dump = f.worktree() / "dump.sql";
  const int fd = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kHuge)), 0);
  ::close(fd);
  write_file(f.worktree() / "notes.txt", "a\n");
  [[maybe_unused]] const auto before = peak_resident_bytes();
  const auto text = answer(f, "workspace_semantic_summary", dir_args(f.worktree()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_resident_bytes() - before, 100u << 20);
#endif
  EXPECT_TRUE(text.starts_with("=== notes.txt ===\n")) << text;
  EXPECT_TRUE(text.ends_with("\n\n" + too_large_note("dump.sql", 0, kHuge))) << text;
}

// In a subfolder of a project's own checkout the tools answer for the
// whole checkout, as git does there: its real changes, not the subfolder
// compared with the base as a folder of its own.
TEST(WorkspaceTools, ASubfolderOfTheProjectsCheckoutIsTheCheckout) {
  McpFixture f;
  auto clone = quaverlin::testing::RepoBuilder::clone(f.project.origin.string(), f.env_.root() / "app");
  auto db = *f.state().db().get();
  auto created = db::insert_project_row(db, db::CreateProject{"app", clone.path().string()});
  ASSERT_TRUE(created) << created.error().display();
  f.project_id = created->id;
  constexpr const char* kOther = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  f.insert_session(kOther, "2026-02-01T00:00:00Z", ", title, branch_name", ", 'Other work', 'other-branch'");
  clone.write("src/main.c", "int main() { return 1; }\n");
  const auto folder = dir_args(clone.path() / "src");
  for (const auto& caller : {std::optional<std::string>(), std::optional<std::string>(kOther)}) {
    SCOPED_TRACE(caller.value_or("installation token"));
    const auto diff = answer(f, "workspace_diff", folder, caller);
    auto list = json::parse(diff);
    ASSERT_TRUE(list && list->is_array()) << diff;
    ASSERT_EQ(list->as_array().size(), 1u) << diff;
    EXPECT_EQ(list->as_array()[0].find("path")->as_string(), "src/main.c");

    const auto status = answer(f, "workspace_status", folder, caller);
    EXPECT_FALSE(contains(status, "timeline-managed")) << status;
    EXPECT_FALSE(contains(status, "Other work")) << status;
    auto parsed = json::parse(status);
    ASSERT_TRUE(parsed && parsed->find("files")) << status;
    EXPECT_EQ(json::to_string(*parsed->find("files")), R"([{"path":"src/main.c","status":"modified","staged":false}])");

    const auto summary = answer(f, "workspace_semantic_summary", folder, caller);
    EXPECT_TRUE(summary.starts_with("=== src/main.c ===\nStats: +0 / -0 / ~1")) << summary;
  }
}

// A sparse file of `size` bytes: as large as it says, without the disk.
void make_sparse(const fs::path& file, std::uint64_t size) {
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The project's folder is its bare clone, where every session's refs,
// git folders and packs are: a call naming it, or a folder in it, is
// answered from the calling session's worktree, and nothing in the
// repository is read. A session with no worktree yet has no folder to
// answer for.
TEST(WorkspaceTools, TheProjectsBareRepositoryStandsForTheSessionsWorktree) {
  McpFixture f;
  constexpr const char* kOther = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  const auto other_sid = f.project.create_session(kOther);
  f.insert_session(kOther, "2026-02-01T00:00:00Z");
  write_file(f.project.worktree(other_sid) / "draft.txt", "the other session's draft\n");
  write_file(f.worktree() / "mine.txt", "mine\n");
  f.project.git({"repack", "-a", "-d", "-q"});
  ASSERT_FALSE(f.project.git({"for-each-ref", "refs/quaverlin/"}).empty());
  make_sparse(f.project.bare / "objects" / "pack" / "tmp_pack_huge", 600ull << 20);

  [[maybe_unused]] const auto before = peak_resident_bytes();
  for (const char* tool : {"workspace_diff", "workspace_status", "workspace_semantic_summary"}) {
    const auto own = answer(f, tool, dir_args(f.worktree()));
    ASSERT_TRUE(contains(own, "mine.txt")) << tool << "\n" << own;
    for (const auto& folder : {f.project.bare, f.project.bare / "objects", f.project.bare / "refs" / "quaverlin"}) {
      SCOPED_TRACE(fmt::format("{} {}", tool, folder.string()));
      const auto text = answer(f, tool, dir_args(folder));
      EXPECT_EQ(text, own);
      EXPECT_FALSE(contains(text, "pack")) << text;
      EXPECT_FALSE(contains(text, other_sid)) << text;
    }
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_resident_bytes() - before, 100u << 20);
#endif

  constexpr const char* kNew = "7a6b5c4d-0000-4000-8000-000000000003";
  f.insert_session(kNew, "2026-03-01T00:00:00Z");
  for (const char* tool : {"workspace_diff", "workspace_status", "workspace_semantic_summary"}) {
    for (const auto& folder : {f.project.bare, f.project.bare / "objects"}) {
      EXPECT_EQ(answer(f, tool, dir_args(folder), std::string(kNew)), kNoActiveSession) << tool << " " << folder;
    }
  }
}

// In a timeline-managed folder a file larger than a summary reads is
// reported by its size without being read.
TEST(WorkspaceDiffTool, ATimelineManagedFilePastTheLimitIsReportedByItsSize) {
  McpFixture f;
  constexpr std::uint64_t kHuge = 600ull << 20;
  const auto folder = f.timeline_folder("timeline");
  write_file(folder / "README.md", "hello\n");
  write_file(folder / "notes.txt", "a\n");
  make_sparse(folder / "dump.sql", kHuge);
  make_sparse(folder / "README.md", kSummaryFileBytes + 1);
  [[maybe_unused]] const auto before = peak_resident_bytes();
  const auto text = answer(f, "workspace_diff", dir_args(folder));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_resident_bytes() - before, 100u << 20);
#endif
  EXPECT_EQ(text, fmt::format("M README.md ({} bytes)\n+ dump.sql ({} bytes)\n+ notes.txt (2 bytes)\n- src/main.c",
                              kSummaryFileBytes + 1, kHuge));
}

}  // namespace
}  // namespace quaverlin::mcp::testing
