#pragma once
// The resolver agent's scratch folder (the conflicted files, still holding
// their markers, at their relative paths), reading back which files the
// agent cleaned, the agent's command line, the prompt and the texts with
// which the update reports the agent's progress.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_update/run_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::base_update {

struct ResolverSeed {
  std::string path;
  std::optional<std::string> content;
  FileSides sides;  // what the file was merged from
};

struct ResolverEntry {
  std::string path;                 // as the conflict names it
  std::filesystem::path file;       // inside the scratch folder
  FileSides sides;
  std::optional<std::string> seed;  // the bytes the file was seeded with; none: not seeded
};

// Removes its folders when it goes away (the session folder and the
// "base-update-agent" folder only when empty).
class ResolverScratch {
 public:
  ResolverScratch(std::filesystem::path dir, std::filesystem::path session_dir, std::vector<ResolverEntry> entries)
      : dir_(std::move(dir)), session_dir_(std::move(session_dir)), entries_(std::move(entries)) {}
  ResolverScratch(ResolverScratch&& other) noexcept;
  ResolverScratch& operator=(ResolverScratch&&) = delete;
  ResolverScratch(const ResolverScratch&) = delete;
  ~ResolverScratch() { cleanup(); }

  void cleanup();
  void add_entry(ResolverEntry entry) { entries_.push_back(std::move(entry)); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] const std::vector<ResolverEntry>& entries() const { return entries_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path session_dir_;
  std::vector<ResolverEntry> entries_;
};

Result<ResolverScratch> prepare_resolver_scratch(const std::filesystem::path& home, std::string_view short_sid,
                                                 std::string_view checkpoint_id, const std::vector<ResolverSeed>& seeds);

struct ResolverScan {
  std::vector<std::pair<std::string, std::string>> resolved;
  std::vector<std::string> unresolved;
  // Of the unresolved, those with no new marker left as they were seeded.
  std::vector<std::string> untouched;
};
// A file counts as resolved as the update's own check takes it: no marker
// line its sides did not already hold; and the agent changed it (a file
// still as it was seeded was settled by nobody, markers or none).
ResolverScan collect_agent_resolutions(const std::vector<ResolverEntry>& entries);

struct ResolverInvocation {
  std::vector<std::string> args;
  std::string stdin_text;
};
Result<ResolverInvocation> resolver_agent_command(std::string_view agent_type, std::string prompt);

std::string elapsed_text(std::uint64_t seconds);
std::string format_name_list(const std::vector<std::string>& names, std::size_t limit = 4);
std::string agent_timeout_message(const ResolverScan& scan, std::size_t total, std::uint64_t seconds);
std::string agent_progress_message(const ResolverScan& scan, std::size_t total, std::uint64_t seconds);
void append_fenced_file_section(std::string& out, std::string_view label, const std::optional<std::string>& content);
std::string short_checkpoint_id(std::string_view id);

std::string build_base_update_conflict_prompt(const std::filesystem::path& workspace, const BlockedState& blocked);

}  // namespace quaverlin::base_update
