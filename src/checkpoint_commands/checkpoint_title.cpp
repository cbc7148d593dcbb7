#include "checkpoint_commands/checkpoint_title.hpp"

#include "environment/copied_files.hpp"
#include "environment/git_cli.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_manager.hpp"
#include "session_workspace/session_worktree.hpp"
#include "terminal/pty_manager.hpp"
#include "text/utf8.hpp"

namespace quaverlin::checkpoint_commands {

namespace {

constexpr std::string_view kTruncatedMarker = "\n... (diff truncated for title generation)\n";
// The tail of the terminal's output the model sees as context.
constexpr std::size_t kContextBytes = 4096;

// What the session changed since its last commit, .zorv and the files the
// program copied in left out (a staged .env would carry its values to the
// model); empty when git cannot tell.
std::string uncommitted_diff(const std::filesystem::path& worktree) {
  environment::GitRun run;
  run.cwd = worktree;
  run.args = {"diff", "HEAD", "--", ".", ":(exclude).zorv", ":(exclude).zorv/**"};
  if (auto repo = environment::open_repository(worktree)) {
    for (const auto& copy : environment::copies_head_lacks(repo->get())) {
      run.args.push_back(":(exclude,literal)" + copy);
    }
  }
  auto out = environment::run_git(run);
  if (!out || !out->success()) return {};
  return truncate_diff_for_title(text::lossy_utf8(out->stdout_text));
}

std::vector<std::string> terminal_context(app::AppState& state, const std::string& session_id) {
  auto terminals = state.terminals();
  if (!terminals) return {};
  const std::string scrollback = terminals->get_live_scrollback(session_id);
  const std::string tail = text::lossy_utf8(
      std::string_view(scrollback).substr(scrollback.size() > kContextBytes ? scrollback.size() - kContextBytes : 0));
  if (tail.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return {};
  return {tail};
}

}  // namespace

std::string truncate_diff_for_title(std::string diff, std::size_t limit) {
  if (diff.size() <= limit) return diff;
  std::size_t cut = limit;
  // Back to the first byte of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(diff[cut]) & 0xC0) == 0x80) --cut;
  diff.resize(cut);
  diff += kTruncatedMarker;
  return diff;
}

std::optional<agents::CheckpointTitle> generate_checkpoint_title(app::AppState& state, const std::string& session_id) {
  auto sessions = state.sessions();
  if (!sessions) return std::nullopt;
  const auto record = sessions->get_session_state(session_id);
  if (!record) return std::nullopt;
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return std::nullopt;
  auto title = agents::generate_checkpoint_title(record->agent_type, uncommitted_diff(*worktree),
                                                 terminal_context(state, session_id));
  if (!title) {
    logging::logger("quaverlin_lib::domain::session_checkpoint")
        ->info("generate_checkpoint_title fell back to none: {}", title.error().text());
    return std::nullopt;
  }
  return std::move(*title);
}

}  // namespace quaverlin::checkpoint_commands
