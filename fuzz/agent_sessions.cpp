// The readers of the agent CLIs' own conversation files on any bytes: a
// Claude Code history and a Codex rollout (JSON Lines), as stored text and
// as files. They never crash; a normalised history normalises to itself,
// and a repaired rollout needs no second repair.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "agents/native_history.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"

namespace {

using namespace quaverlin;
namespace fs = std::filesystem;

// Each input is tried first as text in memory by the two normalisers, then as a file by the
// rollout readers and the repair. Both normalising passes get the same session id and worktree, so
// the second result can be compared byte for byte with the first. The file is shared by all inputs
// and a repair may rewrite it, so the file half has to begin with a fresh write.
constexpr std::string_view kSessionId = "019a4c2e-5b7d-7c11-9e3a-2f6b8d0c1e44";

// The scratch folder is made on the first call only; later inputs reuse the same path.
const fs::path& rollout() {
  static const fs::path file = fuzz::scratch_folder("agent-sessions") / "rollout.jsonl";
  return file;
}

// Truncating drops the tail of a longer earlier input. The stream closes on return, so the bytes
// are out before a reader opens the file.
void write_rollout(std::string_view bytes) {
  std::ofstream out(rollout(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The last line needs its newline too: "{}\n" passes, "{}" stops at the first check. That check
// aborts, so end + 1 is never computed from npos. Empty text passes.
void check_lines_are_json(std::string_view text, std::string_view what) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    fuzz::check(end != std::string_view::npos, what);
    fuzz::check(json::parse(text.substr(0, end)).has_value(), what);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path worktree = "/home/dev/.quaverlin/w/fuzz-session";

  if (auto claude = agents::normalize_claude_code_history(bytes, kSessionId, worktree.string())) {
    check_lines_are_json(*claude, "a normalised Claude Code history is JSON Lines");
    auto again = agents::normalize_claude_code_history(*claude, kSessionId, worktree.string());
    fuzz::check(again.has_value() && *again == *claude, "a normalised Claude Code history normalises to itself");
  }

  if (auto codex = agents::normalize_codex_history(bytes, kSessionId, worktree)) {
    check_lines_are_json(*codex, "a normalised Codex rollout is JSON Lines");
    auto again = agents::normalize_codex_history(*codex, kSessionId, worktree);
    fuzz::check(again.has_value() && *again == *codex, "a normalised Codex rollout normalises to itself");
  }

  write_rollout(bytes);
  (void)agents::read_codex_thread_metadata(rollout(), kSessionId);
  // Asked before the repair, so it judges the input's own bytes and not a rewritten file.
  const bool resumable = agents::codex_rollout_is_resumable(rollout(), kSessionId);
  const auto repaired = agents::repair_codex_rollout(rollout());
  fuzz::check(!repaired.error.has_value(), "a rollout in a writable folder is repaired");
  if (repaired.rewritten) {
    const auto again = agents::repair_codex_rollout(rollout());
    fuzz::check(!again.rewritten && !again.error, "a repaired rollout needs no second repair");
  }
  (void)resumable;
  return 0;
}
