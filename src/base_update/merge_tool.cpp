// The external three-way merge tool for one blocked file: the sides written
// to a private scratch folder, the tool run until the user closes it, and
// what the user saved kept as the file's hand-merged text once the tool
// ended with exit code 0.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base_update/checkpoint_ops.hpp"
#include "base_update/operations.hpp"
#include "environment/merge_tools.hpp"
#include "platform/process.hpp"
#include "settings/os_tool_choice.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;

namespace {

// The tool to run: the caller's choice when it names a known tool (or the
// tool the user configured), else the configured tool, else the first
// detected one that can run here (a terminal tool only with a terminal to
// open it in). A program path only ever comes from the user's own settings.
Result<std::string> choose_tool(const std::optional<std::string>& override_id, const std::string& configured,
                                std::string_view terminal) {
  if (override_id && !override_id->empty()) {
    if (*override_id == configured) return *override_id;
    for (const auto& tool : environment::detect_merge_tools()) {
      if (tool.id == *override_id) return *override_id;
    }
    return fail(AppError::invalid_operation(fmt::format(
        "Unknown merge tool {}: pick one of the detected tools, or set its path in Settings.", *override_id)));
  }
  if (!configured.empty()) return configured;
  if (auto detected = environment::first_detected_merge_tool(terminal)) return detected->id;
  return fail(AppError::invalid_operation("No 3-way merge tool configured or detected. Configure one in Settings."));
}

Result<void> write_scratch(const fs::path& file, const std::string& text, std::string_view what) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    return fail(AppError::internal(fmt::format("Failed to {}: {}", what, std::error_code(errno, std::generic_category()).message())));
  }
  return {};
}

// Whether the tool ended by itself with exit code 0, as a merge the user
// meant to keep does; why not, when it did not. A tool that crashed, was
// killed or was quit with an error leaves a half-done file behind.
Result<void> tool_finished(const platform::ProcessOutput& ran) {
  constexpr std::string_view kNotTaken = "the file was not taken as merged.";
  if (ran.success()) return {};
  if (ran.stopped) {
    return fail(AppError::invalid_operation(
        fmt::format("The merge tool was closed because the update was cancelled or its session ended: {}", kNotTaken)));
  }
  if (!ran.timed_out && !ran.output_truncated) {
    if (ran.exit_code) {
      return fail(AppError::invalid_operation(
          fmt::format("The merge tool ended with exit code {}: {}", *ran.exit_code, kNotTaken)));
    }
    if (ran.signal) {
      return fail(AppError::invalid_operation(
          fmt::format("The merge tool was stopped by signal {}: {}", *ran.signal, kNotTaken)));
    }
  }
  return fail(AppError::invalid_operation(
      fmt::format("The merge tool did not finish ({}): {}", ran.status_text(), kNotTaken)));
}

struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

Result<std::string> launch_base_update_merge_tool(app::AppState& state, std::string_view session_id,
                                                  std::string_view file_path,
                                                  const std::optional<std::string>& tool_id_override) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return fail(AppError::invalid_operation("No base update in progress for this session."));
  const std::string path(file_path);
  std::string base, ours, theirs, seed, checkpoint;
  std::uint64_t session_ends = 0;
  {
    std::lock_guard lock(run->mutex);
    const BaseUpdateRun& r = run->run;
    session_ends = run->session_ends;
    if (!r.blocked) return fail(AppError::invalid_operation("This session isn't blocked - nothing to merge."));
    checkpoint = r.blocked->checkpoint_id;
    auto side = r.blocked->sides.find(path);
    if (side == r.blocked->sides.end()) return fail(AppError::not_found(fmt::format("{} is not a blocked file", path)));
    // Whatever the tool saved would be refused when the update goes on.
    if (side->second.submodule) {
      return fail(AppError::invalid_operation(fmt::format(
          "{} is a submodule: keep the session's or the base's entry, a merge tool has nothing to write for it",
          path)));
    }
    // Each side as stored, whatever its encoding: the tool reads files.
    base = side->second.base.value_or("");
    ours = side->second.ours.value_or("");
    theirs = side->second.theirs.value_or("");
    for (const auto& file : r.blocked->prepared.files) {
      if (file.path == path) {
        seed = file.merged.value_or("");
        break;
      }
    }
  }
  const auto config = state.settings()->current();
  const std::string& terminal = settings::choice_for_this_system(config.terminal);
  auto tool = choose_tool(tool_id_override, settings::choice_for_this_system(config.merge_tool), terminal);
  if (!tool) return fail(tool.error());

  // A folder only this user can read, under a fresh name.
  std::string pattern = (fs::temp_directory_path() / "quaverlin-base-update-merge-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(AppError::internal(fmt::format("Failed to create merge-tool temp dir {}: {}", pattern,
                                               std::error_code(errno, std::generic_category()).message())));
  }
  ScratchFolder scratch{pattern};
  const std::string stem = merge_tool_file_stem(path);
  const fs::path base_file = scratch.path / (stem + ".BASE");
  const fs::path ours_file = scratch.path / (stem + ".OURS");
  const fs::path theirs_file = scratch.path / (stem + ".THEIRS");
  const fs::path merged_file = scratch.path / (stem + ".MERGED");
  if (auto w = write_scratch(base_file, base, "write base file"); !w) return fail(w.error());
  if (auto w = write_scratch(ours_file, ours, "write ours file"); !w) return fail(w.error());
  if (auto w = write_scratch(theirs_file, theirs, "write theirs file"); !w) return fail(w.error());
  if (auto w = write_scratch(merged_file, seed, "seed merged file"); !w) return fail(w.error());

  // A tool that reads a terminal runs in one of the user's, which ends, and
  // answers, for it.
  auto command = environment::merge_tool_command_to_run(*tool, base_file.string(), ours_file.string(),
                                                        theirs_file.string(), merged_file.string(), terminal);
  if (!command) return fail(command.error());
  platform::ProcessSpec spec;
  spec.program = command->program;
  spec.args = command->args;
  spec.cwd = scratch.path;
  // The tool ends with the update (cancelled, or its session gone).
  spec.keep_running = [run, session_ends] {
    std::lock_guard lock(run->mutex);
    return !run->run.cancel_requested && run->session_ends == session_ends;
  };
  auto ran = platform::run_process(spec);
  if (!ran) {
    return fail(AppError::invalid_operation(fmt::format("Failed to launch merge tool {}: {}", *tool, ran.error().text())));
  }
  // Whatever was settled for the file before stays as it was.
  if (auto finished = tool_finished(*ran); !finished) return fail(finished.error());
  std::ifstream in(merged_file, std::ios::binary);
  if (!in) return fail(AppError::internal("Failed to read merged file: the file is gone"));
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Kept as the bytes the tool saved: a file in another encoding keeps it.
  std::string text = buffer.str();
  if (text == seed) {
    return fail(AppError::invalid_operation(
        "Merge tool closed without saving any changes. Edit the file and save in the tool, or pick Ours / Theirs to "
        "resolve."));
  }
  std::unique_lock lock(run->mutex);
  // The tool may have stayed open while the run moved on to another
  // checkpoint: this merge is not that one's.
  if (!same_blocked(run->run, checkpoint)) {
    return fail(AppError::invalid_operation(fmt::format(
        "The update moved on from {} while the merge tool was open; this merge of {} was not kept.",
        short_commit_label(checkpoint), path)));
  }
  run->run.blocked->hand_merged[path] = text;
  push_activity_entry(run->run, "auto", fmt::format("Hand-merged {}", path), path);
  emit_state_and_unlock(state, *run, lock, session_id);
  return text;
}

}  // namespace quaverlin::base_update
