#include "environment/git_diff_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "environment/disk_entry.hpp"
#include "environment/git_cli.hpp"
#include "environment/head_index.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoNewline = "\\ No newline at end of file";
constexpr std::size_t kShortId = 7;

// Adds one printed piece to a file the way the library's printer hands it
// over: counted always, kept only when it is UTF-8.
struct FileBuilder {
  WorkingFileDiff file;
  char last_origin = 0;

  void add(char origin, std::string_view content) {
    if (origin == '+') ++file.additions;
    if (origin == '-') ++file.deletions;
    if (text::is_valid_utf8(content)) {
      if (is_content_origin(origin)) file.diff += origin;
      file.diff.append(content);
    }
    last_origin = origin;
  }
};

// "index <40>..<40>[ <mode>]" with both ids cut to the library's 7 digits.
std::optional<std::string> short_index_line(std::string_view line) {
  std::string_view rest = line.substr(6);
  auto dots = rest.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view from = rest.substr(0, dots);
  rest.remove_prefix(dots + 2);
  auto space = rest.find(' ');
  std::string_view to = rest.substr(0, space);
  std::string_view mode = space == std::string_view::npos ? std::string_view() : rest.substr(space);
  if (from.size() < kShortId || to.size() < kShortId) return std::nullopt;
  return fmt::format("index {}..{}{}\n", from.substr(0, kShortId), to.substr(0, kShortId), mode);
}

// The path of "diff --git a/<p> b/<p>" (renames are off, so both are one).
std::optional<std::string> header_path(std::string_view line) {
  constexpr std::string_view prefix = "diff --git a/";
  if (!line.starts_with(prefix) || line.size() < prefix.size() + 3) return std::nullopt;
  std::size_t both = line.size() - prefix.size() - 3;  // " b/"
  if (both % 2 != 0) return std::nullopt;
  std::string_view path = line.substr(prefix.size(), both / 2);
  if (line.substr(prefix.size() + both / 2) != fmt::format(" b/{}", path)) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<std::vector<WorkingFileDiff>> parse_git_patch(std::string_view patch) {
  std::vector<WorkingFileDiff> files;
  std::optional<FileBuilder> current;
  std::string header;        // the file header being gathered
  bool in_header = false;
  bool saw_file_lines = false;  // "--- " and "+++ " seen
  bool new_file = false, deleted_file = false;

  // `at_end`: the header ends the file (no hunk, no binary notice).
  auto finish_header = [&](bool at_end) {
    if (!in_header) return;
    // git leaves out the "---"/"+++" lines of a file added or deleted empty;
    // the library prints them there.
    if (at_end && !saw_file_lines && (new_file || deleted_file)) {
      const std::string& path = current->file.path;
      header += new_file ? fmt::format("--- /dev/null\n+++ b/{}\n", path) : fmt::format("--- a/{}\n+++ /dev/null\n", path);
    }
    current->add('F', header);
    in_header = false;
  };
  auto finish_file = [&] {
    if (!current) return;
    finish_header(true);
    files.push_back(std::move(current->file));
    current.reset();
  };

  while (!patch.empty()) {
    auto end = patch.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // git ends every line
    std::string_view line = patch.substr(0, end);
    std::string_view with_newline = patch.substr(0, end + 1);
    patch.remove_prefix(end + 1);

    if (line.starts_with("diff --git ")) {
      finish_file();
      auto path = header_path(line);
      if (!path) return std::nullopt;
      current.emplace();
      current->file.path = std::move(*path);
      header.assign(with_newline);
      in_header = true;
      saw_file_lines = new_file = deleted_file = false;
      continue;
    }
    if (!current) return std::nullopt;
    if (in_header) {
      if (line.starts_with("index ")) {
        auto shortened = short_index_line(line);
        if (!shortened) return std::nullopt;
        header += *shortened;
        continue;
      }
      if (line.starts_with("new file mode ")) new_file = true;
      if (line.starts_with("deleted file mode ")) deleted_file = true;
      if (line.starts_with("--- ") || line.starts_with("+++ ")) {
        saw_file_lines = true;
        // git ends a name holding a space with a tab; the library doesn't.
        if (line.ends_with('\t')) {
          header.append(line.substr(0, line.size() - 1));
          header += '\n';
          continue;
        }
      }
      if (line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("new file mode ") ||
          line.starts_with("deleted file mode ") || line.starts_with("old mode ") || line.starts_with("new mode ")) {
        header.append(with_newline);
        continue;
      }
      if (line.starts_with("@@ ")) {
        finish_header(false);
        current->add('H', with_newline);
        continue;
      }
      if (line.starts_with("Binary files ")) {
        finish_header(false);
        current->add('B', with_newline);
        continue;
      }
      return std::nullopt;  // similarity, copies, submodules...: not read here
    }
    if (line.starts_with("@@ ")) {
      current->add('H', with_newline);
      continue;
    }
    if (line == kNoNewline) {
      // The line before ends without a newline: the library prints it bare
      // and follows it with a marker of its own.
      char marker = current->last_origin == '-' ? '>' : current->last_origin == '+' ? '<' : '=';
      if (current->last_origin != '-' && current->last_origin != '+' && current->last_origin != ' ') return std::nullopt;
      std::string& text = current->file.diff;
      if (text.ends_with('\n')) text.pop_back();
      current->add(marker, "\n\\ No newline at end of file\n");
      continue;
    }
    if (line.empty()) return std::nullopt;
    char origin = line.front();
    if (origin != ' ' && origin != '+' && origin != '-') return std::nullopt;
    current->add(origin, with_newline.substr(1));
  }
  finish_file();
  return files;
}

namespace {

// A path git would print quoted, or one the library and git may tell apart:
// left to the library's own diff.
bool plain_path(std::string_view path) {
  return std::ranges::none_of(path, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\';
  });
}

// Whether the library would read an untracked file's bytes as they are:
// no line-ending conversion, no filter and no attribute that changes how its
// diff is drawn. Otherwise the library's own diff renders it.
bool bytes_diff_as_they_are(git_repository* repo, const std::string& path) {
  const char* kNames[] = {"diff", "binary", "text", "crlf", "eol", "filter", "ident",
                                           "working-tree-encoding"};
  const char* values[std::size(kNames)] = {};
  if (git_attr_get_many(values, repo, 0, path.c_str(), std::size(kNames), kNames) < 0) {
    git_error_clear();
    return false;
  }
  return std::ranges::all_of(values, [](const char* v) { return git_attr_value(v) == GIT_ATTR_VALUE_UNSPECIFIED; });
}

bool converts_line_endings(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    git_error_clear();
    return true;
  }
  GitPtr<git_config> config(raw);
  int autocrlf = 0;
  if (git_config_get_bool(&autocrlf, config.get(), "core.autocrlf") == 0) return autocrlf != 0;
  git_error_clear();
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, config.get(), "core.autocrlf") == 0) {  // "input"
    git_buf_dispose(&value);
    return true;
  }
  git_error_clear();
  return false;
}

// Whether any attributes file could speak about files under `folders`
// (work-tree relative): a .gitattributes in one of them or above, the
// repository's info/attributes, or a user-wide one. Looking attributes up
// file by file is the slow part of rendering untracked files.
bool attributes_may_apply(git_repository* repo, const fs::path& workdir, const std::set<std::string>& folders) {
  std::error_code ec;
  if (fs::exists(fs::path(git_repository_commondir(repo)) / "info" / "attributes", ec)) return true;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    git_error_clear();
    return true;
  }
  GitPtr<git_config> config(raw);
  git_buf value = GIT_BUF_INIT;
  if (git_config_get_string_buf(&value, config.get(), "core.attributesFile") == 0) {
    git_buf_dispose(&value);
    return true;
  }
  git_error_clear();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path user = xdg && *xdg ? fs::path(xdg) / "git" / "attributes"
                              : fs::path(home ? home : "/") / ".config" / "git" / "attributes";
  if (fs::exists(user, ec) || fs::exists("/etc/gitattributes", ec)) return true;
  std::set<std::string> seen;
  for (std::string folder : folders) {
    for (;;) {
      if (!seen.insert(folder).second) break;
      if (fs::exists(workdir / folder / ".gitattributes", ec)) return true;
      if (folder.empty()) break;
      auto slash = folder.rfind('/');
      folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
  }
  return false;
}

// git's diff takes a file above core.bigFileThreshold (512 MiB unless the
// repository sets it) for binary, and so never holds its bytes.
std::int64_t big_file_threshold(git_repository* repo) {
  constexpr std::int64_t kGitDefault = 512LL * 1024 * 1024;
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return kGitDefault;
  }
  GitPtr<git_config> config(raw);
  std::int64_t value = 0;
  if (git_config_get_int64(&value, config.get(), "core.bigFileThreshold") != 0 || value <= 0) {
    git_error_clear();
    return kGitDefault;
  }
  return value;
}

// An untracked file above that size, as git shows it: its blob id, hashed
// from the file as it streams by, and a binary notice.
std::optional<WorkingFileDiff> big_untracked_patch(const fs::path& file, const std::string& path) {
  auto entry = disk_entry(file);
  if (!entry || !*entry || (*entry)->mode == GIT_FILEMODE_LINK) return std::nullopt;
  const std::string text = fmt::format(
      "diff --git a/{0} b/{0}\nnew file mode {1:o}\nindex {2}..{3}\nBinary files /dev/null and b/{0} differ\n", path,
      static_cast<std::uint32_t>((*entry)->mode), std::string(GIT_OID_HEXSZ, '0'), oid_hex((*entry)->id));
  auto parsed = parse_git_patch(text);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return std::move(parsed->front());
}

// An untracked file as the library's workdir diff shows it: wholly added.
std::optional<WorkingFileDiff> untracked_patch(git_repository* repo, const fs::path& workdir,
                                               const std::string& path, bool check_attributes,
                                               std::uint32_t context_lines, std::int64_t big_file) {
  if (check_attributes && !bytes_diff_as_they_are(repo, path)) return std::nullopt;
  fs::path file = workdir / path;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  std::string content;
  const char* mode = "100644";
  if (S_ISLNK(info.st_mode)) {
    std::error_code ec;
    content = fs::read_symlink(file, ec).string();
    if (ec) return std::nullopt;
    mode = "120000";
  } else if (S_ISREG(info.st_mode)) {
    if (info.st_size > big_file) return big_untracked_patch(file, path);
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (info.st_mode & S_IXUSR) mode = "100755";
  } else {
    return std::nullopt;
  }
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.context_lines = context_lines;
  git_patch* raw = nullptr;
  if (git_patch_from_buffers(&raw, nullptr, 0, path.c_str(), content.data(), content.size(), path.c_str(), &opts) <
      0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_patch> patch(raw);
  git_buf printed = GIT_BUF_INIT;
  if (git_patch_to_buf(&printed, patch.get()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  std::string text(printed.ptr, printed.size);
  git_buf_dispose(&printed);
  // The buffer side has no mode of its own: give it the file's.
  if (std::string_view(mode) != "100644") {
    auto at = text.find("new file mode 100644\n");
    if (at == std::string::npos) return std::nullopt;
    text.replace(at + 14, 6, mode);
  }
  auto parsed = parse_git_patch(text);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return std::move(parsed->front());
}

}  // namespace

std::optional<std::vector<WorkingFileDiff>> git_working_tree_diff(git_repository* repo,
                                                                 const std::optional<std::string>& path_filter,
                                                                 std::uint32_t context_lines) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return std::nullopt;
  std::vector<std::string> args = {
      "-c", "core.quotePath=false", "diff", "HEAD", "--full-index", "--no-color", "--no-ext-diff", "--no-textconv",
      "--no-renames", "--no-relative", "--no-indent-heuristic", "--diff-algorithm=myers", "--inter-hunk-context=0",
      "--submodule=short", "--src-prefix=a/", "--dst-prefix=b/", "-O/dev/null", fmt::format("-U{}", context_lines)};
  if (path_filter) {
    args.insert(args.begin(), "--literal-pathspecs");
    args.push_back("--");
    args.push_back(*path_filter);
  }
  // The untracked files (which git's diff leaves out) are listed side by
  // side with the diff: each reads the whole work tree.
  const auto head = head_index(repo);
  const auto env = head ? head->git_env() : std::map<std::string, std::string>{};
  auto diff_run = std::async(std::launch::async,
                             [&] { return run_git({.cwd = fs::path(workdir), .args = args, .env = env}); });
  std::vector<std::string> list_args = {"ls-files", "-z", "--others", "--exclude-standard"};
  if (path_filter) {
    list_args.insert(list_args.begin(), "--literal-pathspecs");
    list_args.push_back("--");
    list_args.push_back(*path_filter);
  }
  // Conflicts are left to the library, which shows their sides its own way.
  auto unmerged_run = std::async(std::launch::async, [&] {
    return run_git({.cwd = fs::path(workdir), .args = {"ls-files", "-z", "--unmerged"}});
  });
  auto listed = run_git({.cwd = fs::path(workdir), .args = std::move(list_args), .env = env});
  if (!listed || !listed->success()) return std::nullopt;

  // The untracked files' patches are made while git's diff still runs.
  std::vector<std::string> paths;
  std::set<std::string> folders;
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!plain_path(path)) return std::nullopt;
    auto slash = path.rfind('/');
    folders.emplace(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    paths.emplace_back(path);
  }
  std::vector<WorkingFileDiff> untracked;
  if (!paths.empty()) {
    if (converts_line_endings(repo)) return std::nullopt;
    bool check_attributes = attributes_may_apply(repo, workdir, folders);
    const std::int64_t big_file = big_file_threshold(repo);
    for (const auto& path : paths) {
      auto patch = untracked_patch(repo, workdir, path, check_attributes, context_lines, big_file);
      if (!patch) return std::nullopt;
      untracked.push_back(std::move(*patch));
    }
  }
  auto unmerged = unmerged_run.get();
  if (!unmerged || !unmerged->success() || !unmerged->stdout_text.empty()) return std::nullopt;
  auto diff_output = diff_run.get();
  if (!diff_output || !diff_output->success()) return std::nullopt;
  auto files = parse_git_patch(diff_output->stdout_text);
  if (!files) return std::nullopt;
  std::ranges::move(untracked, std::back_inserter(*files));
  std::ranges::stable_sort(*files, {}, &WorkingFileDiff::path);
  return files;
}

}  // namespace quaverlin::environment
