#include "mcp/repo_git_view.hpp"

#include <stdlib.h>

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

// The candidates for object names among the agent's arguments: every
// element before "--" that is no option, and the value of "--name=value".
std::vector<std::string> named_objects(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& element = args[i];
    if (element == "--") break;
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

// Reachable from a ref of the view: a commit with nothing left once the
// view's history is taken away; any other object when the view's objects
// list it.
bool reachable(const std::string& id, const RunGitInView& run, std::optional<std::string>& all_objects) {
  auto type = run({"cat-file", "-t", id});
  if (!type || !type->success()) return false;
  if (type->stdout_text.starts_with("commit")) {
    auto rest = run({"rev-list", "-n", "1", id, "--not", "--all"});
    return rest && rest->success() && rest->stdout_text.empty();
  }
  if (!all_objects) {
    auto listed = run({"rev-list", "--objects", "--no-object-names", "--all"});
    if (!listed || !listed->success()) return false;
    all_objects = "\n" + std::move(listed->stdout_text);
  }
  return all_objects->find("\n" + id + "\n") != std::string::npos;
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

std::optional<std::string> foreign_object_refusal(const std::vector<std::string>& args, const RunGitInView& run) {
  std::optional<std::string> all_objects;
  for (const auto& name : named_objects(args)) {
    auto resolved = run({"rev-parse", "--revs-only", "--end-of-options", name});
    if (!resolved || !resolved->success()) continue;  // no object: git says so itself
    for (auto id : lines_of(resolved->stdout_text)) {
      if (id.starts_with("^")) id.erase(0, 1);
      if (!is_object_id(id)) continue;
      if (!reachable(id, run, all_objects)) {
        return "`" + name + "` names an object that no ref of this session reaches (another session's work is its own)";
      }
    }
  }
  return std::nullopt;
}

}  // namespace quaverlin::mcp
