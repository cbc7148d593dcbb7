#include "mcp/repo_git_view.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <git2.h>

#include "environment/repository.hpp"

namespace quaverlin::mcp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgramRefs = "refs/quaverlin/";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

void copy_if_present(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return;
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// "<id> <name>" lines of the refs the session sees, with what each points at.
std::optional<std::string> visible_refs(const fs::path& common_dir, const std::string& own_sid) {
  auto repo = environment::open_repository(common_dir);
  if (!repo) return std::nullopt;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_new(&raw, repo->get()) != 0) return std::nullopt;
  environment::GitPtr<git_reference_iterator> iterator(raw);
  std::string lines;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, iterator.get()) == 0) {
    environment::GitPtr<git_reference> held(ref);
    const std::string name = git_reference_name(ref);
    if (!name.starts_with("refs/") || !ref_visible_to(name, own_sid)) continue;
    git_reference* resolved = nullptr;
    if (git_reference_resolve(&resolved, ref) != 0) continue;
    environment::GitPtr<git_reference> target(resolved);
    const git_oid* id = git_reference_target(resolved);
    if (id == nullptr) continue;
    lines += git_oid_tostr_s(id);
    lines += ' ' + name + '\n';
  }
  git_error_clear();
  return lines;
}

// The subcommands for which "--" starts paths. The others (cat-file,
// ls-tree, merge-base, describe, name-rev, ...) drop it and still read what
// follows as object names.
bool takes_paths_after_dashes(std::string_view subcommand) {
  static constexpr std::string_view kWithPaths[] = {"log",       "show",     "diff",     "blame",
                                                    "annotate",  "grep",     "rev-list", "rev-parse",
                                                    "shortlog",  "ls-files", "reflog"};
  return std::ranges::find(kWithPaths, subcommand) != std::end(kWithPaths);
}

// The candidates for object names among the agent's arguments: every
// element that is no option (before "--" where that starts paths), and the
// value of "--name=value".
std::vector<std::string> named_objects(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  const bool paths_follow = takes_paths_after_dashes(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& element = args[i];
    if (element == "--") {
      if (paths_follow) break;
      continue;
    }
    if (element.starts_with("--")) {
      if (const auto eq = element.find('='); eq != std::string::npos) names.push_back(element.substr(eq + 1));
      continue;
    }
    if (element.starts_with("-") || element.empty()) continue;
    // ":path" and ":<stage>:path" name the index, the session's own.
    if (element.starts_with(":")) continue;
    names.push_back(element);
  }
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool is_object_id(std::string_view text) {
  return text.size() >= 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a run says when it could not answer: why, for the agent.
std::string unanswered(std::string_view what, const std::optional<platform::ProcessOutput>& out) {
  return std::string(what) + (out ? ": " + out->status_text() : std::string(": git could not run"));
}

enum class Reach { yes, no, unknown };

// Whether objects are reachable from a ref of the view, each found out as
// cheaply as its kind allows; `failure` says why one could not be.
class Reachability {
 public:
  explicit Reachability(const RunGitInView& run) : run_(run) {}

  // A commit: nothing left once the view's history is taken away.
  Reach commit(const std::string& id) {
    auto rest = run_({"rev-list", "-n", "1", id, "--not", "--all"});
    if (!rest || !rest->success()) return unknown(unanswered("walking the history", rest));
    return rest->stdout_text.empty() ? Reach::yes : Reach::no;
  }

  // Any object: a commit as above; a file or folder when it was named
  // through a commit the view reaches (`in_reached_commit`) or the view's
  // objects list it; another object when they list it. (A tree's entry may
  // name any commit: a submodule's.)
  Reach object(const std::string& id, bool in_reached_commit) {
    auto type = run_({"cat-file", "-t", id});
    if (!type || type->timed_out || type->output_truncated || type->stopped) {
      return unknown(unanswered("reading the object's type", type));
    }
    if (!type->success()) return Reach::no;  // no such object
    if (type->stdout_text.starts_with("commit")) return commit(id);
    if (in_reached_commit && (type->stdout_text == "blob\n" || type->stdout_text == "tree\n")) return Reach::yes;
    if (!all_objects_) {
      // Every object of the repository: large ones list past the limits.
      auto listed = run_({"rev-list", "--objects", "--no-object-names", "--all"});
      if (!listed || !listed->success()) return unknown(unanswered("listing the repository's objects", listed));
      all_objects_ = "\n" + std::move(listed->stdout_text);
    }
    return all_objects_->find("\n" + id + "\n") != std::string::npos ? Reach::yes : Reach::no;
  }

  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  Reach unknown(std::string why) {
    failure_ = std::move(why);
    return Reach::unknown;
  }
  const RunGitInView& run_;
  std::optional<std::string> all_objects_;
  std::string failure_;
};

// The revision a name reaches its object through: "<rev>" of "<rev>:<path>"
// (the first ":" outside braces, as git reads it, so "@{...}" may hold one)
// and of "<rev>^{tree}". None for any other name.
std::optional<std::string> containing_revision(std::string_view name) {
  if (name.ends_with("^{tree}")) return std::string(name.substr(0, name.size() - 7));
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '{') {
      ++depth;
    } else if (name[i] == '}' && depth > 0) {
      --depth;
    } else if (name[i] == ':' && depth == 0) {
      if (i == 0) return std::nullopt;
      return std::string(name.substr(0, i));
    }
  }
  return std::nullopt;
}

}  // namespace

bool ref_visible_to(std::string_view ref, std::string_view own_sid) {
  if (!ref.starts_with(kProgramRefs)) return true;
  auto rest = ref.substr(kProgramRefs.size());
  const auto kind_end = rest.find('/');
  if (kind_end == std::string_view::npos) return false;
  rest.remove_prefix(kind_end + 1);
  const auto sid = rest.substr(0, rest.find('/'));
  return !own_sid.empty() && sid == own_sid;
}

std::optional<RepoGitView> RepoGitView::make(const fs::path& git_dir, const fs::path& common_dir,
                                             const std::string& own_sid) {
  auto head = read_text(git_dir / "HEAD");
  auto refs = visible_refs(common_dir, own_sid);
  if (!head || !refs) return std::nullopt;
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string pattern = (temp / "quaverlin-repo-git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  RepoGitView view;
  view.folder_ = pattern;
  view.index_ = git_dir / "index";
  view.objects_ = common_dir / "objects";
  const auto& folder = view.folder_;
  fs::create_directories(folder / "refs" / "heads", ec);
  fs::create_directories(folder / "refs" / "tags", ec);
  fs::create_directories(folder / "objects", ec);
  if (!write_text(folder / "HEAD", *head) || !write_text(folder / "packed-refs", *refs)) return std::nullopt;
  copy_if_present(common_dir / "config", folder / "config");
  for (const char* file : {"info/exclude", "info/attributes", "info/grafts", "shallow"}) {
    copy_if_present(common_dir / file, folder / file);
  }
  copy_if_present(git_dir / "logs" / "HEAD", folder / "logs" / "HEAD");
  for (const auto& line : lines_of(*refs)) {
    const auto name = line.substr(line.find(' ') + 1);
    copy_if_present(common_dir / "logs" / name, folder / "logs" / name);
  }
  // The copy describes the project's repository; here git works in the
  // session's worktree.
  git_config* raw = nullptr;
  if (git_config_open_ondisk(&raw, (folder / "config").c_str()) != 0) return std::nullopt;
  environment::GitPtr<git_config> config(raw);
  git_config_set_bool(raw, "core.bare", false);
  git_config_delete_entry(raw, "core.worktree");
  git_error_clear();
  return view;
}

RepoGitView::~RepoGitView() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

RepoGitView::RepoGitView(RepoGitView&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), index_(std::move(other.index_)), objects_(std::move(other.objects_)) {}

std::vector<std::pair<std::string, std::string>> RepoGitView::environment() const {
  return {{"GIT_DIR", folder_.string()}, {"GIT_INDEX_FILE", index_.string()}, {"GIT_OBJECT_DIRECTORY", objects_.string()}};
}

std::optional<ObjectRefusal> foreign_object_refusal(const std::vector<std::string>& args, const RunGitInView& run) {
  if (args.empty()) return std::nullopt;
  Reachability reach(run);
  for (const auto& name : named_objects(args)) {
    // What a commit the view reaches holds is reachable too: no listing of
    // every object for "<commit>:<path>".
    bool in_reached_commit = false;
    if (auto revision = containing_revision(name)) {
      auto commit = run({"rev-parse", "--revs-only", "--end-of-options", *revision + "^{commit}"});
      if (commit && commit->success()) {
        const auto ids = lines_of(commit->stdout_text);
        in_reached_commit = ids.size() == 1 && is_object_id(ids[0]) && reach.commit(ids[0]) == Reach::yes;
      }
    }
    auto resolved = run({"rev-parse", "--revs-only", "--end-of-options", name});
    if (!resolved || !resolved->success()) continue;  // no object: git says so itself
    for (auto id : lines_of(resolved->stdout_text)) {
      if (id.starts_with("^")) id.erase(0, 1);
      if (!is_object_id(id)) continue;
      switch (reach.object(id, in_reached_commit)) {
        case Reach::yes:
          break;
        case Reach::no:
          return ObjectRefusal{ObjectRefusal::Kind::foreign,
                               "`" + name +
                                   "` names an object that no ref of this session reaches (another session's work "
                                   "is its own)"};
        case Reach::unknown:
          return ObjectRefusal{ObjectRefusal::Kind::unchecked,
                               "could not check that `" + name + "` names an object a ref of this session reaches (" +
                                   reach.failure() +
                                   "); name a file through a commit this session reaches, as `<commit>:<path>`"};
      }
    }
  }
  return std::nullopt;
}

}  // namespace quaverlin::mcp
