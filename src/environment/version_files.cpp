#include "environment/version_files.hpp"

#include <array>

#include <fmt/format.h>

#include "environment/branch_sync.hpp"
#include "environment/commits.hpp"
#include "environment/repository.hpp"
#include "environments/version_manager_tools.hpp"
#include "text/utf8.hpp"
#include "json/parse.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::environment {
namespace {

struct Candidate {
  const char* path;
  const char* format;
};
constexpr std::array<Candidate, 5> kCandidates = {{{"package.json", "json"},
                                                   {"Cargo.toml", "toml"},
                                                   {"pyproject.toml", "toml"},
                                                   {"tauri.conf.json", "json"},
                                                   {"version.txt", "text"}}};

std::optional<std::string> json_version(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  const json::Value* version = value->find("version");
  if (!version || !version->is_string()) return std::nullopt;
  return version->as_string();
}

std::optional<std::string> toml_version(std::string_view text, std::string_view path) {
  bool counting = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      counting = path == "pyproject.toml" ? (line == "[project]" || line == "[tool.poetry]") : line == "[package]";
      continue;
    }
    if (!counting || line.size() <= 6 || !line.starts_with("version")) continue;
    std::string_view rest = text::trim_white_space(line.substr(7));
    if (!rest.starts_with('=')) continue;
    std::string_view value = text::trim_white_space(rest.substr(1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> version_in(const Candidate& candidate, const std::string& text) {
  std::string_view format = candidate.format;
  if (format == "json") return json_version(text);
  if (format == "toml") return toml_version(text, candidate.path);
  std::string trimmed_text = std::string(text::trim_white_space(text));
  if (trimmed_text.empty()) return std::nullopt;
  return trimmed_text;
}

std::string_view kind_of(std::string_view path) {
  if (path.ends_with(".json")) return "json";
  if (path.ends_with(".toml")) return "toml";
  return "text";
}

std::string rewritten(std::string_view kind, const std::string& text, const std::string& old_version,
                      const std::string& new_version) {
  // The whole file is the version: anything else in it is not the version
  // the caller read, and stays.
  if (kind == "text") return text::trim_white_space(text) == old_version ? new_version + "\n" : text;
  std::string old_form, new_form;
  if (kind == "toml") {
    old_form = fmt::format("version = \"{}\"", old_version);
    new_form = fmt::format("version = \"{}\"", new_version);
  } else if (text.find(fmt::format("\"version\": \"{}\"", old_version)) != std::string::npos) {
    old_form = fmt::format("\"version\": \"{}\"", old_version);
    new_form = fmt::format("\"version\": \"{}\"", new_version);
  } else {
    old_form = fmt::format("\"version\":\"{}\"", old_version);
    new_form = fmt::format("\"version\":\"{}\"", new_version);
  }
  std::string out = text;
  if (auto pos = out.find(old_form); pos != std::string::npos) out.replace(pos, old_form.size(), new_form);
  return out;
}

std::size_t first_invalid_utf8_byte(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t start = pos;
    if (text::next_utf8_char(bytes, pos).code_point < 0) return start;
  }
  return bytes.size();
}

}  // namespace

Result<std::vector<DetectedVersionFile>> detect_version_files(const std::string& repo_path,
                                                              const std::optional<std::string>& branch) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  std::string revision = branch ? "refs/heads/" + *branch : "HEAD";
  std::vector<DetectedVersionFile> found;
  for (const auto& candidate : kCandidates) {
    // A file over the bound holds no version of ours (and is never inflated).
    auto bytes = read_blob_at_revision(repo->get(), revision, candidate.path, environments::kMaxVersionFileBytes);
    if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) continue;
    if (auto version = version_in(candidate, **bytes)) {
      found.push_back({candidate.path, std::move(*version), candidate.format});
    }
  }
  return found;
}

Result<void> bump_version_files(const std::string& repo_path, const std::vector<project_config::VersionFilePath>& files,
                                const std::string& old_version, const std::string& new_version,
                                const std::optional<std::string>& expected_branch) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  if (!expected_branch) return fail(AppError::git("expected_branch is required for version bump"));
  if (files.empty()) return fail(AppError::git("No version files given. Aborting version bump."));
  const std::string& branch = *expected_branch;
  if (!local_branch_exists(repo->get(), branch)) {
    return fail(AppError::git(fmt::format("Branch '{}' not found. Aborting version bump.", branch)));
  }
  // Moving a branch that a work tree has checked out would leave that tree's
  // index and files at the old tip: its next commit would take the release
  // back. Promoting refuses the same.
  if (auto holder = work_tree_with_branch(repo->get(), branch)) {
    return fail(AppError::git(fmt::format(
        "Branch '{}' is checked out in the work tree at {}: switch that work tree to another branch first. Aborting "
        "version bump.",
        branch, holder->string())));
  }
  // Every file is read at one tip, and the release commit goes on that tip
  // only: a commit made meanwhile is never undone by stale contents.
  auto tip = resolve_ref_oid(repo->get(), "refs/heads/" + branch);
  std::string revision = tip ? oid_hex(*tip) : "refs/heads/" + branch;
  std::vector<std::pair<std::string, std::string>> rewrites;
  for (const auto& file : files) {
    auto bytes = read_blob_at_revision(repo->get(), revision, file.path, environments::kMaxVersionFileBytes);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(AppError::git(fmt::format("File '{}' not found on branch '{}'", file.path, branch)));
    const std::string& text = **bytes;
    if (std::size_t bad = first_invalid_utf8_byte(text); bad < text.size()) {
      return fail(AppError::git(
          fmt::format("File '{}' is not valid UTF-8: invalid utf-8 sequence from index {}", file.path, bad)));
    }
    std::string updated = rewritten(kind_of(file.path), text, old_version, new_version);
    if (updated == text) {
      return fail(AppError::git(
          fmt::format("Version '{}' not found in '{}' — file may use unexpected formatting", old_version, file.path)));
    }
    rewrites.emplace_back(file.path, std::move(updated));
  }
  auto committed =
      commit_files_to_branch(repo->get(), branch, rewrites, fmt::format("chore: release v{}", new_version), tip);
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace quaverlin::environment
