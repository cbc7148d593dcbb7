#include "environment/git_status_output.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "environment/git_cli.hpp"
#include "environment/head_index.hpp"

namespace quaverlin::environment {
namespace {

// A status run past this is abandoned for the library's own walk.
constexpr std::chrono::seconds kStatusTimeout{120};

unsigned index_bits(char x) {
  switch (x) {
    case 'M': return GIT_STATUS_INDEX_MODIFIED;
    case 'A':
    case 'C': return GIT_STATUS_INDEX_NEW;
    case 'D': return GIT_STATUS_INDEX_DELETED;
    case 'R': return GIT_STATUS_INDEX_RENAMED;
    case 'T': return GIT_STATUS_INDEX_TYPECHANGE;
    default: return 0;
  }
}

unsigned work_tree_bits(char y) {
  switch (y) {
    case 'M': return GIT_STATUS_WT_MODIFIED;
    case 'A': return GIT_STATUS_WT_NEW;
    case 'D': return GIT_STATUS_WT_DELETED;
    case 'T': return GIT_STATUS_WT_TYPECHANGE;
    default: return 0;
  }
}

// The rest of `record` after `fields` space-separated fields.
std::optional<std::string_view> after_fields(std::string_view record, int fields) {
  for (int i = 0; i < fields; ++i) {
    auto space = record.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    record.remove_prefix(space + 1);
  }
  return record;
}

}  // namespace

std::optional<std::vector<StatusEntry>> parse_porcelain_v2_status(std::string_view output) {
  std::vector<StatusEntry> entries;
  while (!output.empty()) {
    auto end = output.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view record = output.substr(0, end);
    output.remove_prefix(end + 1);
    if (record.size() < 2 || record[1] != ' ') {
      if (record.empty()) continue;
      return std::nullopt;
    }
    std::optional<std::string_view> path;
    unsigned bits = 0;
    switch (record[0]) {
      case '1':
      case '2':
        if (record.size() < 5) return std::nullopt;
        bits = index_bits(record[2]) | work_tree_bits(record[3]);
        path = after_fields(record, record[0] == '1' ? 8 : 9);
        if (record[0] == '2') {  // the original path follows as a record of its own
          auto original = output.find('\0');
          if (original == std::string_view::npos) return std::nullopt;
          output.remove_prefix(original + 1);
        }
        break;
      case 'u':
        bits = GIT_STATUS_CONFLICTED;
        path = after_fields(record, 10);
        break;
      case '?':
        bits = GIT_STATUS_WT_NEW;
        path = record.substr(2);
        break;
      case '!':
      case '#': continue;
      default: return std::nullopt;
    }
    if (!path || path->empty()) return std::nullopt;
    entries.emplace_back(std::string(*path), bits);
  }
  std::ranges::sort(entries, {}, &StatusEntry::first);
  return entries;
}

std::optional<std::vector<StatusEntry>> git_status_entries(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  const auto head = head_index(repo);
  auto output = run_git({.cwd = std::filesystem::path(workdir),
                         .args = {"status", "--porcelain=v2", "-z", "-uall", "--no-renames"},
                         .env = head ? head->git_env() : std::map<std::string, std::string>{},
                         .timeout = kStatusTimeout});
  if (!output || !output->success()) return std::nullopt;
  return parse_porcelain_v2_status(output->stdout_text);
}

}  // namespace quaverlin::environment
