#include "environment/version_files.hpp"

#include <array>

#include <fmt/format.h>

#include "environment/ahead_behind.hpp"
#include "environment/branch_sync.hpp"
#include "environment/branch_turn.hpp"
#include "environment/commits.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"
#include "environment/tags.hpp"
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

// Where the version value sits in a TOML file: its offset and length, on the
// line and in the section that hold the package's own version.
struct Span {
  std::size_t pos = 0;
  std::size_t size = 0;
};

std::optional<Span> toml_version_span(std::string_view whole, std::string_view path) {
  bool counting = false;
  std::size_t next = 0;
  while (next < whole.size()) {
    std::size_t start = next;
    auto end = whole.find('\n', start);
    if (end == std::string_view::npos) end = whole.size();
    next = end + 1;
    std::string_view line = whole.substr(start, end - start);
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
    if (!value.empty()) return Span{static_cast<std::size_t>(value.data() - whole.data()), value.size()};
  }
  return std::nullopt;
}

std::optional<std::string> toml_version(std::string_view text, std::string_view path) {
  auto span = toml_version_span(text, path);
  if (!span) return std::nullopt;
  return std::string(text.substr(span->pos, span->size));
}

std::optional<std::string> version_in(const Candidate& candidate, const std::string& text) {
  std::string_view format = candidate.format;
  if (format == "json") return json_version(text);
  if (format == "toml") return toml_version(text, candidate.path);
  std::string trimmed_text = std::string(text::trim_white_space(text));
  if (trimmed_text.empty()) return std::nullopt;
  return trimmed_text;
}

const char* kind_of(std::string_view path) {
  if (path.ends_with(".json")) return "json";
  if (path.ends_with(".toml")) return "toml";
  return "text";
}

// The file with the version that detection reads in it replaced: the same
// line of the same section for TOML, the top-level key for JSON. The text
// as it was when that version is not `old_version`.
std::string rewritten(const Candidate& candidate, const std::string& text, const std::string& old_version,
                      const std::string& new_version) {
  std::string_view kind = candidate.format;
  // The whole file is the version: anything else in it is not the version
  // the caller read, and stays. The line ending it had, if any, stays too.
  if (kind == "text") {
    if (text::trim_white_space(text) != old_version) return text;
    return new_version + (text.ends_with("\r\n") ? "\r\n" : text.ends_with('\n') ? "\n" : "");
  }
  if (kind == "toml") {
    auto span = toml_version_span(text, candidate.path);
    if (!span || std::string_view(text).substr(span->pos, span->size) != old_version) return text;
    std::string out = text;
    out.replace(span->pos, span->size, new_version);
    return out;
  }
  // A nested object may hold a "version" of the same value before the
  // top-level one: the first occurrence that detection then reads as the
  // new version is the one.
  for (std::string_view key : {"\"version\": \"", "\"version\":\""}) {
    const std::string old_form = std::string(key) + old_version + '"';
    const std::string new_form = std::string(key) + new_version + '"';
    for (auto pos = text.find(old_form); pos != std::string::npos; pos = text.find(old_form, pos + 1)) {
      std::string out = text;
      out.replace(pos, old_form.size(), new_form);
      if (json_version(out) == new_version) return out;
    }
  }
  return text;
}

// A version goes into JSON and TOML strings and a commit message as it is.
bool plain_version(std::string_view version) {
  if (version.empty()) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
              c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The mode of the entry at `path` in the commit `revision` names; nothing
// when either doesn't resolve.
std::optional<git_filemode_t> entry_mode_at(git_repository* repo, const std::string& revision,
                                            const std::string& path) {
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, (revision + "^{tree}").c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_object> tree(raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, reinterpret_cast<git_tree*>(tree.get()), path.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_tree_entry> entry(entry_raw);
  return git_tree_entry_filemode(entry.get());
}

// A symbolic link would read as the name it points to and a submodule as no
// file at all: only a regular file (100644 or 100755) holds a version.
bool regular_file(git_filemode_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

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
    if (auto mode = entry_mode_at(repo->get(), revision, candidate.path); !mode || !regular_file(*mode)) continue;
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
                                const std::optional<std::string>& expected_branch,
                                const std::optional<std::string>& tag_name, std::stop_token stop) {
  auto repo = open_repository(repo_path);
  if (!repo) return fail(repo.error());
  if (!expected_branch) return fail(AppError::git("expected_branch is required for version bump"));
  if (files.empty()) return fail(AppError::git("No version files given. Aborting version bump."));
  if (!plain_version(new_version)) {
    return fail(AppError::git(fmt::format(
        "Version '{}' may hold only letters, digits and '.', '+', '~', '-'. Aborting version bump.", new_version)));
  }
  // The release's tag is checked before anything is written, and so before
  // the branch goes to origin: it goes on the commit made here, which no
  // tag marks yet.
  if (tag_name) {
    if (auto valid = check_release_tag(repo->get(), *tag_name, std::nullopt); !valid) return fail(valid.error());
  }
  const std::string& branch = *expected_branch;
  // The bump moves the branch in the same turn as every merge into it: a
  // promotion's rollback never takes the release commit away.
  const auto turn = wait_for_branch_turn(repo->get(), branch, stop);
  if (!turn) return fail(closing_error(fmt::format("Bumping the version on '{}'", branch), "Release again"));
  if (!local_branch_exists(repo->get(), branch)) {
    return fail(AppError::git(fmt::format("Branch '{}' not found. Aborting version bump.", branch)));
  }
  // A release starts from what origin has: a commit on top of a stale copy
  // would be refused by origin and leave the branch diverged.
  if (auto local = local_branch_oid(repo->get(), branch)) {
    if (auto remote = remote_branch_oid(repo->get(), branch)) {
      if (auto counts = graph_ahead_behind(repo->get(), *local, *remote); counts && counts->behind > 0) {
        return fail(AppError::git(fmt::format(
            "Origin's '{}' has {} commit(s) that the local '{}' lacks: bring it up to origin's first. Aborting version "
            "bump.",
            branch, counts->behind, branch)));
      }
    }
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
    // The bump writes a regular file: a link or a submodule there is not
    // turned into one.
    if (auto mode = entry_mode_at(repo->get(), revision, file.path); mode && !regular_file(*mode)) {
      return fail(AppError::git(fmt::format("'{}' is not a regular file", file.path)));
    }
    auto bytes = read_blob_at_revision(repo->get(), revision, file.path, environments::kMaxVersionFileBytes);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(AppError::git(fmt::format("File '{}' not found on branch '{}'", file.path, branch)));
    const std::string& text = **bytes;
    if (std::size_t bad = first_invalid_utf8_byte(text); bad < text.size()) {
      return fail(AppError::git(
          fmt::format("File '{}' is not valid UTF-8: invalid utf-8 sequence from index {}", file.path, bad)));
    }
    const Candidate candidate{file.path.c_str(), kind_of(file.path)};
    std::string updated = rewritten(candidate, text, old_version, new_version);
    if (updated == text) {
      return fail(AppError::git(
          fmt::format("Version '{}' not found in '{}' — file may use unexpected formatting", old_version, file.path)));
    }
    // The release commit says what the files then hold: the new version,
    // read as detection reads it.
    if (version_in(candidate, updated) != new_version) {
      return fail(AppError::git(fmt::format(
          "'{}' would not hold version '{}' after the bump. Aborting version bump.", file.path, new_version)));
    }
    rewrites.emplace_back(file.path, std::move(updated));
  }
  auto committed =
      commit_files_to_branch(repo->get(), branch, rewrites, fmt::format("chore: release v{}", new_version), tip);
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace quaverlin::environment
