#include "session_workspace/ignore_rules.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxRules = 10000;
constexpr std::uintmax_t kMaxFile = 1U << 20;

std::vector<IgnoreRule> read_rules(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFile) return {};
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_ignore_rules(text);
}

// A bracket class at `p` (just past "["): whether `c` is in it; `p` moves
// past the closing "]". An unclosed class never matches.
bool class_match(std::string_view pattern, std::size_t& p, char c, bool& closed) {
  bool negate = false;
  if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
    negate = true;
    ++p;
  }
  bool found = false;
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    char lo = pattern[p];
    if (lo == '\\' && p + 1 < pattern.size()) lo = pattern[++p];
    ++p;
    char hi = lo;
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      hi = pattern[p + 1];
      if (hi == '\\' && p + 2 < pattern.size()) {
        hi = pattern[p + 2];
        ++p;
      }
      p += 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  closed = p < pattern.size();
  if (closed) ++p;
  return found != negate;
}

// How a match attempt ended. As git's wildmatch has it, a failure can also
// tell the stars before it that trying them further is useless: a "*"
// whose rest fails at every later place in the path fails for every later
// start of a star before it too (`abort_all`), and a "*" stopped by a "/"
// fails for every star before it up to a "**", which alone can move the
// rest to another folder (`abort_to_double_star`). Without it, many rules
// of many stars cost exponential time on every path listed.
enum class Match { yes, no, abort_all, abort_to_double_star };

// `budget` still bounds the steps of one call: a pattern the aborts do not
// cut gives up (no match) instead of taking exponential time.
Match match_from(std::string_view pattern, std::size_t p, std::string_view path, std::size_t s, int depth,
                 std::size_t& budget) {
  if (depth > 64) return Match::no;
  if (budget == 0) return Match::abort_all;
  --budget;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '*') {
      const bool double_star = p + 1 < pattern.size() && pattern[p + 1] == '*';
      if (double_star) {
        const bool starts_segment = p == 0 || pattern[p - 1] == '/';
        std::size_t after = p + 2;
        while (after < pattern.size() && pattern[after] == '*') ++after;
        const bool ends_segment = after == pattern.size() || pattern[after] == '/';
        if (starts_segment && ends_segment) {
          if (after == pattern.size()) return Match::yes;  // "x/**": everything below
          // "**/": zero or more whole folders.
          for (std::size_t at = s;;) {
            const auto rest = match_from(pattern, after + 1, path, at, depth + 1, budget);
            if (rest == Match::yes || rest == Match::abort_all) return rest;
            const auto slash = path.find('/', at);
            if (slash == std::string_view::npos) return Match::abort_all;
            at = slash + 1;
          }
        }
        p = after;  // a "**" inside a segment is a plain "*"
      } else {
        ++p;
      }
      for (std::size_t at = s;; ++at) {
        const auto rest = match_from(pattern, p, path, at, depth + 1, budget);
        if (rest != Match::no) return rest;
        if (at >= path.size()) return Match::abort_all;
        if (path[at] == '/') return Match::abort_to_double_star;
      }
    }
    // The path ends before the pattern: a later start ends it sooner still.
    if (s >= path.size()) return Match::abort_all;
    if (c == '?') {
      if (path[s] == '/') return Match::no;
      ++p;
      ++s;
      continue;
    }
    if (c == '[') {
      std::size_t q = p + 1;
      bool closed = false;
      const bool in = class_match(pattern, q, path[s], closed);
      if (closed) {
        if (!in || path[s] == '/') return Match::no;
        p = q;
        ++s;
        continue;
      }
    }
    char literal = c;
    if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
    if (path[s] != literal) return Match::no;
    ++p;
    ++s;
  }
  return s == path.size() ? Match::yes : Match::no;
}

// The last rule of `rules` that matches decides: +1 ignored, -1 kept, 0 none.
int decide(const std::vector<IgnoreRule>& rules, std::string_view relative, bool is_folder) {
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->folder_only && !is_folder) continue;
    if (ignore_glob_match(it->pattern, it->anchored ? relative : name)) return it->negated ? -1 : 1;
  }
  return 0;
}

}  // namespace

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  std::size_t start = 0;
  while (start <= text.size() && rules.size() < kMaxRules) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine || line.empty() || line.front() == '#') {
      if (end == text.size()) break;
      continue;
    }
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    IgnoreRule rule;
    if (!line.empty() && line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line.front() == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.folder_only = true;
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '/') {
      rule.anchored = true;
      line.remove_prefix(1);
    }
    if (line.find('/') != std::string_view::npos) rule.anchored = true;
    if (!line.empty()) {
      rule.pattern = std::string(line);
      rules.push_back(std::move(rule));
    }
    if (end == text.size()) break;
  }
  return rules;
}

bool ignore_glob_match(std::string_view pattern, std::string_view path) {
  std::size_t steps = 0;
  return ignore_glob_match(pattern, path, steps);
}

bool ignore_glob_match(std::string_view pattern, std::string_view path, std::size_t& steps) {
  constexpr std::size_t kBudget = 100000;
  std::size_t budget = kBudget;
  const bool matched = match_from(pattern, 0, path, 0, 0, budget) == Match::yes;
  steps = kBudget - budget;
  return matched;
}

IgnoreStack::IgnoreStack(const fs::path& root) : root_(root) {
  std::size_t depth = 0;
  for (fs::path folder = root.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    ++depth;
    Level level;
    level.depth_above = depth;
    // Only ".ignore": a ".gitignore" above the worktree belongs to another
    // repository (a home folder kept in git ignores "*"), which git never
    // applies to this one.
    level.ignore = read_rules(folder / ".ignore");
    if (!level.ignore.empty()) above_.push_back(std::move(level));
    if (folder == folder.root_path() || depth > 64) break;
  }
}

void IgnoreStack::enter_folder(const std::string& relative) {
  const fs::path folder = relative.empty() ? root_ : root_ / relative;
  Level level;
  level.base = relative;
  level.ignore = read_rules(folder / ".ignore");
  level.gitignore = read_rules(folder / ".gitignore");
  if (!level.ignore.empty() || !level.gitignore.empty()) inside_.insert_or_assign(relative, std::move(level));
}

bool IgnoreStack::ignored(const std::string& relative, bool is_folder) const {
  auto decide_level = [&](const Level& level, std::string_view below) {
    if (int d = decide(level.ignore, below, is_folder); d != 0) return d;
    return decide(level.gitignore, below, is_folder);
  };
  // The folders inside the worktree, nearest first.
  std::string folder = relative;
  while (true) {
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    if (auto it = inside_.find(folder); it != inside_.end()) {
      const std::string_view below = std::string_view(relative).substr(folder.empty() ? 0 : folder.size() + 1);
      if (int d = decide_level(it->second, below); d != 0) return d > 0;
    }
    if (folder.empty()) break;
  }
  // The folders above the worktree see the path with the folders between.
  for (const auto& level : above_) {
    fs::path between;
    fs::path walk = root_;
    for (std::size_t i = 0; i < level.depth_above; ++i) {
      between = walk.filename() / between;
      walk = walk.parent_path();
    }
    const std::string full = (between / relative).generic_string();
    if (int d = decide_level(level, full); d != 0) return d > 0;
  }
  return false;
}

}  // namespace quaverlin::session_workspace
