#include "base_update/resolver_workspace.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base_update/blocked_files.hpp"
#include "base_update/resolver_codex_config.hpp"
#include "environment/hosting_limit.hpp"
#include "files/read_regular_file.hpp"
#include "records/record.hpp"
#include "text/utf8.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFencedLimit = 24000;

std::string_view case_name(semantic_merge::StructuralCase c) {
  using SC = semantic_merge::StructuralCase;
  switch (c) {
    case SC::converged: return "Converged";
    case SC::both_deleted: return "BothDeleted";
    case SC::theirs_only: return "TheirsOnly";
    case SC::ours_only: return "OursOnly";
    case SC::ours_deleted_theirs_unchanged: return "OursDeletedTheirsUnchanged";
    case SC::theirs_deleted_ours_unchanged: return "TheirsDeletedOursUnchanged";
    case SC::ours_deleted_theirs_modified: return "OursDeletedTheirsModified";
    case SC::theirs_deleted_ours_modified: return "TheirsDeletedOursModified";
    case SC::ours_added: return "OursAdded";
    case SC::theirs_added: return "TheirsAdded";
  }
  return "";
}

// The folders between the scratch folder and an entry's file (one for each
// part of its path but the last) are folders, none a link the agent left.
bool folders_hold_no_link(const ResolverEntry& entry) {
  std::size_t parts = 0;
  for (const auto& part : fs::path(entry.path)) {
    if (part != ".") ++parts;
  }
  fs::path folder = entry.file.parent_path();
  for (std::size_t i = 1; i < parts; ++i, folder = folder.parent_path()) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  }
  return true;
}

// The agent can write the scratch folder: what stands at a file's place is
// read only as a regular file of the folder itself (never through a link,
// never waiting on a pipe nobody writes), and only as large as a file origin
// takes. Anything else is no resolution.
std::optional<std::string> agent_file(const ResolverEntry& entry) {
  if (!folders_hold_no_link(entry)) return std::nullopt;
  auto bytes = files::read_regular_file(entry.file, entry.path, environment::kProviderBlobLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

ResolverScratch::ResolverScratch(ResolverScratch&& other) noexcept
    : dir_(std::move(other.dir_)), session_dir_(std::move(other.session_dir_)), entries_(std::move(other.entries_)) {
  other.dir_.clear();
  other.session_dir_.clear();
}

void ResolverScratch::cleanup() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::remove(session_dir_, ec);                // only when empty
  fs::remove(session_dir_.parent_path(), ec);  // "base-update-agent", only when empty
  dir_.clear();
}

Result<ResolverScratch> prepare_resolver_scratch(const fs::path& home, std::string_view short_sid,
                                                 std::string_view checkpoint_id, const std::vector<ResolverSeed>& seeds) {
  const fs::path session_dir = home / "tmp" / "base-update-agent" / std::string(short_sid);
  std::string prefix(checkpoint_id.substr(0, 8));
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  const fs::path dir = session_dir / fmt::format("{}-{}", now_unix_ms(), prefix);
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    if (ec) {
      return fail(AppError::internal(fmt::format("Failed to clear resolver scratch directory {}: {}", dir.string(), ec.message())));
    }
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(AppError::internal(fmt::format("Failed to create resolver scratch directory {}: {}", dir.string(), ec.message())));
  }
  // From here every failure leaves nothing behind.
  ResolverScratch scratch(dir, session_dir, {});
  for (const auto& seed : seeds) {
    const fs::path given(seed.path);
    if (given.is_absolute()) {
      return fail(AppError::invalid_operation(
          fmt::format("Invalid conflicted path {}: absolute paths are not allowed.", seed.path)));
    }
    fs::path relative;
    for (const auto& part : given) {
      if (part == ".") continue;
      if (part == ".." || part.has_root_name() || part.has_root_directory() || part.empty()) {
        return fail(AppError::invalid_operation(
            fmt::format("Invalid conflicted path {}: parent or prefix components are not allowed.", seed.path)));
      }
      relative /= part;
    }
    if (relative.empty()) return fail(AppError::invalid_operation("Invalid conflicted path: empty paths are not allowed."));
    const fs::path target = dir / relative;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return fail(AppError::internal(fmt::format("Failed to create resolver scratch directory {}: {}",
                                                 target.parent_path().string(), ec.message())));
    }
    if (seed.content) {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << *seed.content;
      if (!out.flush()) {
        return fail(AppError::internal(fmt::format("Failed to seed resolver scratch file {}: {}", target.string(),
                                                   std::error_code(errno, std::generic_category()).message())));
      }
    }
    scratch.add_entry({seed.path, target, seed.sides, seed.content});
  }
  return Result<ResolverScratch>(std::move(scratch));
}

ResolverScan collect_agent_resolutions(const std::vector<ResolverEntry>& entries) {
  ResolverScan scan;
  for (const auto& entry : entries) {
    auto read = agent_file(entry);
    if (!read) {
      scan.unresolved.push_back(entry.path);
      continue;
    }
    std::string bytes = std::move(*read);
    if (holds_unsettled_markers(text::lossy_utf8(bytes), entry.sides)) {
      scan.unresolved.push_back(entry.path);
    } else if (entry.seed && bytes == *entry.seed) {
      scan.unresolved.push_back(entry.path);
      scan.untouched.push_back(entry.path);
    } else {
      scan.resolved.emplace_back(entry.path, std::move(bytes));
    }
  }
  return scan;
}

Result<ResolverInvocation> resolver_agent_command(std::string_view agent_type, std::string prompt) {
  // The prompt carries the base's side of each file, which others wrote: the
  // agent gets the tools that edit the scratch files, and none of the MCP
  // servers the user set up for their own runs.
  if (agent_type == "codex") {
    // Codex writes only the scratch folder, without its sub-agents and
    // without the user's configuration (MCP servers run outside its sandbox)
    // or command rules; its sign-in is still read, and the user's model and
    // model provider are given back (resolver_codex_config.hpp).
    std::vector<std::string> args{"-c", "check_for_update_on_startup=false", "-s", "workspace-write", "-a", "never", "exec",
                                  "--ignore-user-config", "--ignore-rules", "--disable", "multi_agent", "-c",
                                  R"(web_search="disabled")"};
    std::ranges::move(user_codex_model_overrides(), std::back_inserter(args));
    args.insert(args.end(), {"--skip-git-repo-check", "-"});
    return ResolverInvocation{std::move(args), std::move(prompt)};
  }
  // Claude Code with its file tools only, its edits taken without asking.
  if (agent_type == "claude-code") {
    return ResolverInvocation{
        {"-p", "--permission-mode", "acceptEdits", "--tools", "Read,Edit,Write", "--strict-mcp-config"},
        std::move(prompt)};
  }
  return fail(AppError::invalid_operation(fmt::format(
      "The {} agent can't auto-resolve conflicts yet - resolve the files by hand or with your merge tool, then click "
      "Continue update.",
      agent_type)));
}

std::string elapsed_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  const auto rest = seconds % 60;
  return rest == 0 ? fmt::format("{}m", seconds / 60) : fmt::format("{}m {}s", seconds / 60, rest);
}

std::string format_name_list(const std::vector<std::string>& names, std::size_t limit) {
  if (names.empty()) return "none";
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) joined += (i ? ", " : "") + names[i];
  if (names.size() <= limit) return joined;
  return fmt::format("{}, and {} more", joined, names.size() - limit);
}

std::string agent_timeout_message(const ResolverScan& scan, std::size_t total, std::uint64_t seconds) {
  return fmt::format(
      "The agent did not finish resolving {} file{} within {}. Resolve the remaining files manually or click Ask Agent "
      "to try again. Waiting on: {}.",
      total, total == 1 ? "" : "s", elapsed_text(seconds), format_name_list(scan.unresolved));
}

std::string agent_progress_message(const ResolverScan& scan, std::size_t total, std::uint64_t seconds) {
  if (!scan.resolved.empty()) {
    return fmt::format("The agent has resolved {} of {} files ({} elapsed). Waiting on {} file{}: {}.",
                       scan.resolved.size(), total, elapsed_text(seconds), scan.unresolved.size(),
                       scan.unresolved.size() == 1 ? "" : "s", format_name_list(scan.unresolved));
  }
  return fmt::format("The agent is still resolving {} file{} ({} elapsed). Waiting on: {}.", total, total == 1 ? "" : "s",
                     elapsed_text(seconds), format_name_list(scan.unresolved));
}

void append_fenced_file_section(std::string& out, std::string_view label, const std::optional<std::string>& content) {
  out += fmt::format("{}:\n```{}\n", label, label);
  if (!content) {
    out += "[missing or binary]\n";
  } else if (content->size() > kFencedLimit) {
    std::size_t cut = kFencedLimit;
    while (cut > 0 && (static_cast<unsigned char>((*content)[cut]) & 0xC0) == 0x80) --cut;
    out += fmt::format("{}\n[truncated after {} bytes; inspect the file directly for the full content]\n",
                       std::string_view(*content).substr(0, cut), cut);
  } else {
    out += *content;
  }
  if (!out.ends_with('\n')) out += '\n';
  out += "```\n";
}

std::string short_checkpoint_id(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string build_base_update_conflict_prompt(const fs::path& workspace, const BlockedState& blocked) {
  std::string p;
  p += "Quaverlin Update from base is blocked on merge conflicts.\n\n";
  p += "Instructions:\n";
  p += "- Work only in this temporary resolver workspace: " + workspace.string() + "\n";
  p += "- The conflicted files are seeded there at the same relative paths listed below.\n";
  p += "- Edit only those seeded resolver files. Do not edit the live session worktree.\n";
  p += "- Resolve conflict markers and leave each resolver file in the desired final state.\n";
  p += "- Do not create a checkpoint, publish, run create_checkpoint, or run any equivalent checkpoint-capture command.\n";
  p += "- When you are done, stop. Quaverlin will harvest these resolver files and commit the replay.\n\n";
  p += "Blocked checkpoint: " + blocked.checkpoint_id + "\n";
  p += "Conflicted paths:\n";
  for (const auto& path : blocked.prepared.conflict_paths) p += "- " + path + "\n";
  p += "\n";
  std::size_t n = 0;
  for (const auto& file : blocked.file_merges) {
    p += fmt::format("File {}: {}\n", ++n, file.path);
    p += "description: " + file.description + "\n";
    p += "engine: " + file.engine + "\n";
    p += std::string("binary: ") + (file.binary ? "true" : "false") + "\n";
    if (file.language) p += "language: " + *file.language + "\n";
    if (file.structural_case) p += fmt::format("structuralCase: {}\n", case_name(*file.structural_case));
    if (file.binary) {
      p += "This path has binary content on at least one side. Use git/file inspection tools as needed; no text slices "
           "are available.\n\n";
      continue;
    }
    if (!file.hunks.empty()) {
      std::size_t h = 0;
      for (const auto& hunk : file.hunks) {
        p += fmt::format("Hunk {}\n", ++h);
        p += fmt::format("class: {}\n", records::enum_name(hunk.hunk_class));
        p += fmt::format("resolution: {}\n", records::enum_name(hunk.resolution));
        p += fmt::format("mergedLines: {}-{}\n", hunk.merged_line_start, hunk.merged_line_end);
        if (hunk.node_kind) p += "astNode: " + *hunk.node_kind + "\n";
        if (!hunk.description.empty()) p += "description: " + hunk.description + "\n";
        append_fenced_file_section(p, "base", hunk.base_text);
        append_fenced_file_section(p, "ours", hunk.ours_text);
        append_fenced_file_section(p, "theirs", hunk.theirs_text);
        append_fenced_file_section(p, "proposed", hunk.proposed_text);
      }
    } else {
      p += "hunks: []\n";
      append_fenced_file_section(p, "base", file.base_text);
      append_fenced_file_section(p, "ours", file.ours_text);
      append_fenced_file_section(p, "theirs", file.theirs_text);
      append_fenced_file_section(p, "merged", file.merged_text);
    }
    p += "\n";
  }
  return p;
}

}  // namespace quaverlin::base_update
