#include "mcp/repo_git_check.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "mcp/session_context.hpp"

namespace quaverlin::mcp {

namespace {

constexpr std::array<std::string_view, 20> kSubcommands = {
    "log",      "show",     "diff",      "blame",     "ls-tree",   "ls-files",     "cat-file",
    "rev-parse", "rev-list", "shortlog", "describe",  "name-rev",  "merge-base",   "grep",
    "show-ref", "for-each-ref", "reflog", "count-objects", "check-ref-format", "annotate"};

// Refused whatever follows: they change where git works, run programs or
// write files.
constexpr std::array<std::string_view, 4> kRefusedExact = {"-c", "-C", "--exec", "--output"};
constexpr std::array<std::string_view, 12> kRefusedPrefixes = {
    "--git-dir",   "--work-tree",   "--namespace",   "--super-prefix", "--exec-path", "--exec=",
    "--upload-pack", "--receive-pack", "--config-env", "-O",          "--open-files-in-pager", "--output="};

// Long options that only read, by their exact name (a value may follow after
// "=" or as the next element).
const std::set<std::string_view, std::less<>>& allowed_long_options() {
  static const std::set<std::string_view, std::less<>> names = {
      // history walks and their formatting (log, show, rev-list, shortlog, reflog show)
      "--oneline", "--graph", "--all", "--decorate", "--no-decorate", "--decorate-refs", "--decorate-refs-exclude",
      "--stat", "--shortstat", "--numstat", "--name-only", "--name-status", "--patch", "--no-patch", "--raw",
      "--format", "--pretty", "--abbrev-commit", "--no-abbrev-commit", "--abbrev", "--no-abbrev", "--max-count",
      "--skip", "--since", "--after", "--until", "--before", "--author", "--committer", "--grep", "--all-match",
      "--invert-grep", "--regexp-ignore-case", "--merges", "--no-merges", "--min-parents", "--max-parents",
      "--first-parent", "--ancestry-path", "--reverse", "--date", "--relative-date", "--follow", "--full-history",
      "--simplify-merges", "--simplify-by-decoration", "--dense", "--sparse", "--topo-order", "--date-order",
      "--author-date-order", "--left-right", "--left-only", "--right-only", "--cherry", "--cherry-pick",
      "--cherry-mark", "--boundary", "--branches", "--tags", "--remotes", "--glob", "--exclude", "--not",
      "--count", "--parents", "--children", "--source", "--no-walk", "--do-walk", "--walk-reflogs", "--encoding",
      "--expand-tabs", "--no-expand-tabs", "--notes", "--no-notes", "--show-notes", "--objects", "--objects-edge",
      "--no-object-names", "--in-commit-order", "--timestamp", "--header", "--summary", "--numbered", "--email",
      "--committer-date-is-author-date", "--mailmap", "--no-mailmap", "--use-mailmap", "--no-use-mailmap",
      "--log-size", "--no-merges", "--bisect", "--quiet", "--first-parent", "--show-linear-break", "--group",
      "--single-worktree", "--reflog", "--max-age", "--min-age", "--regexp-ignore-case", "--basic-regexp",
      "--extended-regexp", "--fixed-strings", "--perl-regexp", "--remerge-diff", "--diff-merges", "--cc",
      "--combined-all-paths", "--show-pulls", "--pickaxe-all", "--pickaxe-regex",
      // diff output
      "--word-diff", "--word-diff-regex", "--color-words", "--color", "--no-color", "--color-moved",
      "--ignore-space-change", "--ignore-all-space", "--ignore-space-at-eol", "--ignore-blank-lines",
      "--ignore-cr-at-eol", "--unified", "--function-context", "--diff-filter", "--find-renames", "--find-copies",
      "--find-copies-harder", "--no-renames", "--rename-empty", "--no-rename-empty", "--break-rewrites", "--cached",
      "--staged", "--merge-base", "--dirstat", "--cumulative", "--minimal", "--patience", "--histogram",
      "--anchored", "--diff-algorithm", "--src-prefix", "--dst-prefix", "--no-prefix", "--default-prefix",
      "--line-prefix", "--full-index", "--binary", "--check", "--exit-code", "--relative", "--no-relative",
      "--text", "--ignore-submodules", "--submodule", "--no-textconv", "--no-ext-diff", "--inter-hunk-context",
      "--irreversible-delete", "--ws-error-highlight", "--stat-width", "--stat-name-width", "--stat-count",
      "--stat-graph-width", "--compact-summary", "--patch-with-stat", "--patch-with-raw", "--indent-heuristic",
      "--no-indent-heuristic", "--ita-invisible-in-index", "--ita-visible-in-index", "--skip-to", "--rotate-to",
      "--name-only", "--output-indicator-new", "--output-indicator-old", "--output-indicator-context",
      // blame and annotate
      "--porcelain", "--line-porcelain", "--incremental", "--root", "--show-stats", "--show-name", "--show-number",
      "--show-email", "--ignore-rev", "--score-debug", "--progress", "--no-progress",
      // ls-tree and ls-files
      "--full-name", "--full-tree", "--long", "--object-only", "--deleted", "--modified", "--others",
      "--ignored", "--stage", "--unmerged", "--killed", "--directory", "--no-empty-directory", "--exclude-standard",
      "--error-unmatch", "--eol", "--deduplicate", "--sparse", "--debug",
      // cat-file
      "--allow-unknown-type", "--use-mailmap",
      // rev-parse
      "--verify", "--short", "--abbrev-ref", "--symbolic", "--symbolic-full-name", "--show-toplevel",
      "--is-bare-repository", "--is-inside-work-tree", "--is-inside-git-dir", "--is-shallow-repository",
      "--default", "--sq", "--sq-quote", "--revs-only", "--no-revs", "--flags", "--no-flags", "--show-prefix",
      "--show-cdup", "--absolute-git-dir", "--git-common-dir", "--show-object-format", "--show-ref-format",
      "--local-env-vars", "--disambiguate", "--shared-index-path", "--keep-dashdash", "--stop-at-non-option",
      // describe and name-rev
      "--contains", "--exact-match", "--always", "--match", "--candidates", "--debug", "--name-only", "--refs",
      "--undefined", "--no-undefined",
      // merge-base
      "--octopus", "--is-ancestor", "--independent", "--fork-point",
      // grep
      "--ignore-case", "--word-regexp", "--invert-match", "--line-number", "--files-with-matches",
      "--name-only", "--files-without-match", "--max-depth", "--and", "--or", "--heading", "--break",
      "--show-function", "--context", "--after-context", "--before-context", "--null", "--column",
      "--only-matching", "--threads", "--recursive", "--no-recursive",
      "--all-match", "--no-exclude-standard",
      // show-ref and for-each-ref
      "--heads", "--head", "--hash", "--dereference", "--exists", "--sort", "--points-at", "--merged",
      "--no-merged", "--no-contains", "--shell", "--python", "--perl", "--tcl", "--omit-empty", "--include-root-refs",
      // count-objects and check-ref-format
      "--verbose", "--human-readable", "--allow-onelevel", "--no-allow-onelevel", "--refspec-pattern",
      "--normalize", "--branch",
  };
  return names;
}

// Short options: every letter reads, but for these few.
bool short_letter_allowed(std::string_view subcommand, char letter) {
  switch (letter) {
    case 'O':  // open matches in a pager program
    case 'X':  // exclude patterns from an arbitrary file
      return false;
    case 'f':  // grep: patterns from an arbitrary file
      return subcommand != "grep";
    case 'S':  // blame: revisions from an arbitrary file
      return subcommand != "blame" && subcommand != "annotate";
    default:
      return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  }
}

// Letters whose value is the rest of the element ("-n5", "-L10,30", "-U3"),
// as the subcommand reads them: a letter that takes none in it ("grep -l",
// "blame -n", "log -m") leaves the rest of the cluster options of their own,
// each checked ("-lO<program>" is "-l -O<program>").
bool short_takes_value(std::string_view subcommand, char letter) {
  std::string_view letters;
  if (subcommand == "grep") {
    letters = "eABCm";
  } else if (subcommand == "blame" || subcommand == "annotate") {
    letters = "LMC";
  } else if (subcommand == "ls-files") {
    letters = "x";
  } else if (subcommand == "shortlog") {
    letters = "wSGUlMCBLI";  // its -n numbers the authors
  } else if (subcommand == "diff") {
    letters = "SGUlMCBLI";
  } else if (subcommand == "log" || subcommand == "show" || subcommand == "rev-list" || subcommand == "reflog") {
    letters = "nSGUlMCBLI";
  }
  return letters.find(letter) != std::string_view::npos;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool option_allowed(std::string_view subcommand, std::string_view element) {
  if (element.starts_with("--")) {
    const auto name = element.substr(0, element.find('='));
    return allowed_long_options().contains(name);
  }
  const auto cluster = element.substr(1);
  if (all_digits(cluster)) return true;  // "-20": a count
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const char letter = cluster[i];
    if (!short_letter_allowed(subcommand, letter)) return false;
    if (short_takes_value(subcommand, letter)) return true;
  }
  return true;
}

std::string flag_refusal(std::string_view element) { return "flag `" + std::string(element) + "` is not permitted"; }

// --no-index or any abbreviation git would take for it ("--no-i" on), with
// or without a value.
bool names_no_index(std::string_view element) {
  constexpr std::string_view no_index = "--no-index";
  const auto name = element.substr(0, element.find('='));
  return name.size() >= 6 && no_index.starts_with(name);
}

bool end_of_options(std::string_view element) { return element == "--" || element == "--end-of-options"; }

// --ignore-submodules with a value other than "all": git would then look
// into each submodule with a git of its own, which runs the programs the
// submodule's configuration names.
bool looks_into_submodules(std::string_view element) {
  return element.starts_with("--ignore-submodules=") && element != "--ignore-submodules=all";
}

}  // namespace

std::span<const std::string_view> repo_git_allowed_subcommands() { return kSubcommands; }

std::optional<std::string> check_repo_git_args(const std::vector<std::string>& args) {
  if (args.empty()) return "subcommand `` is not in the read-only allowlist";
  const std::string& subcommand = args.front();
  if (std::find(kSubcommands.begin(), kSubcommands.end(), subcommand) == kSubcommands.end()) {
    std::string list;
    for (auto name : kSubcommands) {
      if (!list.empty()) list += ", ";
      list += name;
    }
    return "subcommand `" + subcommand + "` is not in the read-only allowlist. Allowed: " + list;
  }
  if (subcommand == "reflog" && args.size() > 1) {
    const auto& action = args[1];
    if (!action.starts_with("-") && action != "show") {
      return "reflog subcommand `" + action + "` is not permitted (only `show` is allowed)";
    }
  }
  for (const auto& element : args) {
    if (element.size() < 2) continue;
    if (names_no_index(element) || looks_into_submodules(element)) return flag_refusal(element);
    for (auto exact : kRefusedExact) {
      if (element == exact) return flag_refusal(element);
    }
    for (auto prefix : kRefusedPrefixes) {
      if (element.starts_with(prefix)) return flag_refusal(element);
    }
  }
  // Past the fixed refusals, an option must be one known to only read.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& element = args[i];
    if (end_of_options(element)) break;  // the rest are revisions and paths
    if (element.size() < 2 || element[0] != '-') continue;
    if (!option_allowed(subcommand, element)) return flag_refusal(element);
  }
  return std::nullopt;
}

std::optional<std::string> check_repo_git_paths(const std::vector<std::string>& args,
                                                const std::filesystem::path& worktree) {
  namespace fs = std::filesystem;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& element = args[i];
    if (!options_ended && end_of_options(element)) {
      options_ended = true;
      continue;
    }
    if (!options_ended && element.size() > 1 && element[0] == '-') continue;
    const fs::path given(element);
    const fs::path candidate = given.is_absolute() ? given : worktree / given;
    // git normalises ".." by the text and the system then follows links, so
    // the place must stay inside both ways.
    std::error_code ec;
    const auto resolved = fs::weakly_canonical(candidate, ec);
    if (ec || !lies_within(candidate.lexically_normal(), worktree) || !lies_within(resolved, worktree)) {
      return "argument `" + element + "` lies outside the session's worktree";
    }
  }
  return std::nullopt;
}

}  // namespace quaverlin::mcp
