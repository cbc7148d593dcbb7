#include "quaverlin_git_shim/git_shim_policy.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace quaverlin::git_shim {
namespace {

constexpr std::string_view kDefaultHint =
    "Use the `create_checkpoint` MCP tool, or 'Save checkpoint' in the Quaverlin UI.";
constexpr std::string_view kResetHint =
    "Use `restore_checkpoint` to move the session to a different checkpoint. (Path-form `git reset -- <path>` IS "
    "allowed.)";
constexpr std::string_view kCheckoutHint =
    "Use `restore_checkpoint` to move the session to a different checkpoint. The worktree HEAD follows the session "
    "line ref automatically.";
constexpr std::string_view kUpdateRefHint =
    "Refs under `refs/quaverlin/*` are owned by the Quaverlin engines. Use `create_checkpoint`, "
    "`restore_checkpoint`, or the BaseUpdate / Publish UI to advance them.";
constexpr std::string_view kRewriteHint =
    "Rewriting published history is not supported. Use `restore_checkpoint` + `create_checkpoint` to compose a new "
    "line, or open a fresh PR.";
constexpr std::string_view kConfigHint =
    "Repository config is Quaverlin-managed. Read forms (`git config --get`, `--list`) are allowed; writes are not.";
constexpr std::string_view kWorktreeHint =
    "Worktrees are Quaverlin-managed - one per session, created/removed by the session-create / session-delete "
    "flows. `git worktree list` IS allowed.";
constexpr std::string_view kStashHint =
    "Use `save_wip_checkpoint` for agent-driven parallel attempts or `create_checkpoint` for durable saves.";

const std::map<std::string_view, std::string_view, std::less<>>& refused_subcommands() {
  static const std::map<std::string_view, std::string_view, std::less<>> table{
      {"commit", kDefaultHint},
      {"revert",
       "Use `get_checkpoint_semantic_diff` + Read/Edit/Write to undo specific changes, then `create_checkpoint`."},
      {"cherry-pick",
       "Use `get_checkpoint_semantic_diff` + Read/Edit/Write to copy changes across lines, then `create_checkpoint`. "
       "For merging another line's tip, use `create_merge_checkpoint`."},
      {"merge",
       "Use `create_merge_checkpoint` for substrate-line merges. For pulling upstream into the base branch, use the "
       "'Update from base' UI."},
      {"rebase",
       "Use the 'Update from base' UI - it runs the substrate base-update engine which preserves line history "
       "correctly."},
      {"branch",
       "Branches are Quaverlin-managed: each session line is a `refs/quaverlin/sessions/<sid>/lines/<id>` ref. New "
       "lines come from capturing at a non-tip checkpoint."},
      {"tag", "Tags are Quaverlin-managed (not supported as user-facing operations yet)."},
      {"checkout", kCheckoutHint},
      {"switch", kCheckoutHint},
      {"update-ref", kUpdateRefHint},
      {"symbolic-ref",
       "HEAD's symbolic target is managed by Quaverlin's session-line bookkeeping. Do not change it manually."},
      {"push",
       "Use the 'Publish' UI or the `push` MCP tool - they push the substrate `published` ref to the user's feature "
       "branch with the correct force-with-lease semantics."},
      {"pull", "Quaverlin fetches in the background; the BaseUpdate flow rebases when the base branch has moved."},
      {"fetch",
       "Quaverlin fetches in the background. If you need to force a refresh, ask the user to use the 'Sync' "
       "affordance in the UI."},
      {"clean",
       "`git clean` would wipe `.zorv/` - never run it. Untracked file removal is the user's responsibility through "
       "their editor."},
      {"init",
       "New projects are added through the 'Add Project' flow in the Quaverlin UI, which sets up the bare repo + "
       "substrate refs correctly."},
      {"clone", "Cloning is part of the 'Add Project' flow in the Quaverlin UI."},
      {"replace", kRewriteHint},
      {"filter-branch", kRewriteHint},
      {"filter-repo", kRewriteHint},
  };
  return table;
}

constexpr std::array<std::string_view, 29> kAllowed{
    "add",        "annotate",      "blame",     "cat-file",      "check-ref-format", "count-objects",
    "describe",   "diff",          "for-each-ref", "grep",       "help",             "log",
    "ls-files",   "ls-tree",       "merge-base", "name-rev",     "reflog",           "restore",
    "rev-list",   "rev-parse",     "shortlog",  "show",          "show-ref",         "status",
    "var",        "verify-commit", "verify-pack", "verify-tag",  "version"};

// git's global options that take their value as the next argument. Besides the
// usual ones, those whose value would otherwise be taken for the subcommand
// (and let `git --shallow-file status push` through as "status").
constexpr std::array<std::string_view, 9> kGlobalOptionsWithValue{
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--shallow-file", "--attr-source",
    "--config-env"};

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (length >= 3) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (lead == 0xE0 && second < 0xA0) return false;
      if (lead == 0xED && second > 0x9F) return false;
      if (lead == 0xF0 && second < 0x90) return false;
      if (lead == 0xF4 && second > 0x8F) return false;
    }
    i += length;
  }
  return true;
}

// git takes any beginning of a long option for the option ("--unset-a" is
// "--unset-all", "--har" is reset's "--hard"), a value after "=" or not.
// `shortest` is the length of the shortest beginning that names `option`
// alone: a shorter one another option of the command shares git refuses.
bool abbreviates(std::string_view arg, std::string_view option, std::size_t shortest = 3) {
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() >= shortest && name.starts_with("--") && option.starts_with(name);
}

// The options that make reset move HEAD (and with it the session's line), or
// the files with it.
constexpr std::array<std::string_view, 5> kResetModes{"--hard", "--soft", "--mixed", "--merge", "--keep"};
// reset's one option whose value may be the next word; "--pathspec-f" is
// --pathspec-file-nul's beginning too.
constexpr std::string_view kPathspecFromFile = "--pathspec-from-file";
constexpr std::size_t kPathspecFromFileShortest = std::string_view("--pathspec-fr").size();

// reset moves HEAD only when it is given no path: `git reset [<commit>]` or
// `git reset <commit> --`. Allowed are the path forms: paths after "--"; two
// words or more before any "--" ("git reset HEAD file": a tree-ish, then
// paths); and --pathspec-from-file naming no commit, which resets the index
// at HEAD whatever the list holds (git refuses it beside paths). Options are
// read until "--" wherever they stand, as git does; --pathspec-from-file
// without "=" takes the next word for its file, even "--". A mode option
// is refused.
bool reset_is_path_form(std::span<const std::string> rest) {
  std::size_t words = 0;  // before "--", the option values aside
  bool paths_after_dashes = false;
  bool from_file = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (arg == "--") {
      paths_after_dashes = i + 1 < rest.size();
      break;
    }
    if (std::any_of(kResetModes.begin(), kResetModes.end(),
                    [&](std::string_view mode) { return abbreviates(arg, mode); })) {
      return false;
    }
    if (abbreviates(arg, kPathspecFromFile, kPathspecFromFileShortest)) {
      from_file = true;
      if (arg.find('=') == std::string::npos) ++i;
    } else if (arg == "-" || !arg.starts_with('-')) {
      ++words;
    }
  }
  return paths_after_dashes || words >= 2 || (from_file && words == 0);
}

bool stash_is_read_form(std::span<const std::string> rest) {
  return !rest.empty() && (rest.front() == "list" || rest.front() == "show");
}

bool worktree_is_read_form(std::span<const std::string> rest) {
  return !rest.empty() &&
         (rest.front() == "list" || rest.front() == "-h" || rest.front() == "--help" || rest.front() == "--version");
}

// Reflog entries record how the session's refs moved: the subcommands that
// change them (expire, delete, drop) are refused like moving the refs
// themselves. Every other first word reads: a subcommand that shows (show,
// list, exists), an option, or a ref, which git shows as "show" would
// ("git reflog main"). A writing subcommand a later git adds is listed here
// when it comes.
bool reflog_is_read_form(std::span<const std::string> rest) {
  if (rest.empty()) return true;
  const std::string& word = rest.front();
  return word != "expire" && word != "delete" && word != "drop";
}

// Whether a word of single-letter options holds -e ("-ze", "-le"). git reads
// such a word letter by letter; a letter that takes a value (-f <file>,
// -t <type>) takes the rest of the word for it ("-fe" names the file "e").
bool short_options_edit(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (const char letter : arg.substr(1)) {
    if (letter == 'e') return true;
    if (letter == 'f' || letter == 't') return false;
  }
  return false;
}

// Any beginning of a writing option counts: "--ed" is "--edit".
bool names_config_write_option(std::string_view arg) {
  static constexpr std::array<std::string_view, 7> kWrites{
      "--add", "--edit", "--unset", "--unset-all", "--replace-all", "--remove-section", "--rename-section"};
  if (short_options_edit(arg)) return true;
  return std::any_of(kWrites.begin(), kWrites.end(), [&](std::string_view write) { return abbreviates(arg, write); });
}

// Whether `arg` takes the next word for its value: --file (-f) and --blob
// name where to read, --type (-t), --default, --value, --url and --comment
// carry values; a word of single letters ending in -f or -t too ("-zf").
bool config_option_takes_next_word(std::string_view arg) {
  static constexpr std::array<std::string_view, 7> kWithValue{"--file",  "--blob", "--type",   "--default",
                                                              "--value", "--url",  "--comment"};
  if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
    const auto letter = arg.find_first_of("ft", 1);
    return letter == arg.size() - 1;
  }
  if (arg.find('=') != std::string_view::npos) return false;
  return std::any_of(kWithValue.begin(), kWithValue.end(),
                     [&](std::string_view option) { return abbreviates(arg, option); });
}

// Newer gits take these first words as subcommands that write; to an older
// one they are no key (a key has a section and a dot), so nothing is lost.
bool names_config_write_subcommand(std::string_view word) {
  return word == "set" || word == "unset" || word == "edit" || word == "rename-section" || word == "remove-section";
}

// And these as the subcommands that read, whatever words follow them; to an
// older git they are no key either. As an option's value ("--file get") the
// word is no subcommand, and an older git writes the file it names.
bool names_config_read_subcommand(std::span<const std::string> rest, std::size_t at) {
  return (rest[at] == "get" || rest[at] == "list") && (at == 0 || !config_option_takes_next_word(rest[at - 1]));
}

bool config_is_read_form(std::span<const std::string> rest) {
  bool read = false;
  std::size_t words = 0;
  for (std::size_t at = 0; at < rest.size(); ++at) {
    const std::string& arg = rest[at];
    if (names_config_write_option(arg)) return false;
    if (words == 0 && names_config_write_subcommand(arg)) return false;
    if (words == 0 && names_config_read_subcommand(rest, at)) read = true;
    if (arg == "-l" || arg == "--get" || arg == "--list" || arg == "--get-all" || arg == "--get-color" ||
        arg == "--get-regexp" || arg == "--get-colorbool" || arg == "--get-urlmatch") {
      read = true;
    } else if (arg.empty() || arg.front() != '-') {
      ++words;
    }
  }
  return read || words < 2;
}

ShimDecision refuse(std::string subcommand, std::string_view hint) { return {false, std::move(subcommand), hint}; }

}  // namespace

ShimDecision decide_git_command(std::span<const std::string> args) {
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with('-')) {
    const bool takes_value = std::find(kGlobalOptionsWithValue.begin(), kGlobalOptionsWithValue.end(), args[at]) !=
                             kGlobalOptionsWithValue.end();
    at += takes_value ? 2 : 1;
  }
  if (at >= args.size()) return {};
  const std::string& sub = args[at];
  // No subcommand of git is named so; git would take it for a typo and, with
  // help.autocorrect set, run the command it resembles unchecked.
  if (!is_valid_utf8(sub)) return refuse(sub, kDefaultHint);
  const auto rest = args.subspan(at + 1);
  if (sub == "reflog") return reflog_is_read_form(rest) ? ShimDecision{true, sub, {}} : refuse(sub, kUpdateRefHint);
  if (std::find(kAllowed.begin(), kAllowed.end(), sub) != kAllowed.end()) return {true, sub, {}};
  if (sub == "reset") return reset_is_path_form(rest) ? ShimDecision{true, sub, {}} : refuse(sub, kResetHint);
  if (sub == "stash") return stash_is_read_form(rest) ? ShimDecision{true, sub, {}} : refuse(sub, kStashHint);
  if (sub == "worktree") return worktree_is_read_form(rest) ? ShimDecision{true, sub, {}} : refuse(sub, kWorktreeHint);
  if (sub == "config") return config_is_read_form(rest) ? ShimDecision{true, sub, {}} : refuse(sub, kConfigHint);
  const auto& refused = refused_subcommands();
  if (const auto found = refused.find(sub); found != refused.end()) return refuse(sub, found->second);
  return refuse(sub, kDefaultHint);
}

std::string refusal_text(const ShimDecision& decision) {
  std::string text = "Quaverlin: 'git ";
  text += decision.subcommand;
  text += "' is not allowed in a Quaverlin workspace.\n\n";
  text += decision.hint;
  text += '\n';
  return text;
}

}  // namespace quaverlin::git_shim
