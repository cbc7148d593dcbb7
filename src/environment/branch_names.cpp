/*
 * Turns a session's naming inputs into a branch name that is not yet in use. render_branch_name
 * first gathers the names already taken, then works out a slug, fills the template, cleans the
 * result part by part and finally numbers it until it is free. The slug comes from the title, else
 * from a branch name, else from two random words. The result is checked against a snapshot and
 * nothing is created, so two calls with the same inputs can return the same name unless the first
 * one is passed in as reserved.
 */
#include "environment/branch_names.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "ids/random_ids.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::environment {
namespace {

// The declared size has to match the number of words, since a larger one would leave empty entries
// at the end that could be drawn. Plain lowercase letters pass through slugify_branch_segment
// unchanged.
constexpr std::array<std::string_view, 120> kAdjectives = {
    "amber",   "ancient", "autumn",  "azure",   "bold",    "brave",   "breezy",  "bright",  "brisk",   "calm",
    "candid",  "clever",  "cosmic",  "crimson", "crisp",   "curious", "daring",  "dawn",    "deep",    "dusky",
    "eager",   "early",   "easy",    "electric", "elegant", "emerald", "epic",   "fair",    "fancy",   "fast",
    "fearless", "fiery",  "firm",    "fluffy",  "frosty",  "gentle",  "gilded",  "glad",    "gleaming", "golden",
    "grand",   "green",   "happy",   "hardy",   "hidden",  "humble",  "icy",     "indigo",  "jade",    "jolly",
    "keen",    "kind",    "lively",  "lofty",   "lucky",   "lunar",   "mellow",  "merry",   "mighty",  "misty",
    "modest",  "noble",   "nimble",  "ocean",   "olive",   "patient", "peaceful", "plucky", "polished", "proud",
    "quick",   "quiet",   "radiant", "rapid",   "rare",    "ready",   "regal",   "rosy",    "royal",   "rustic",
    "sandy",   "scarlet", "serene",  "sharp",   "shiny",   "silent",  "silver",  "simple",  "sleek",   "smooth",
    "snowy",   "solar",   "solid",   "sparkling", "spry",  "steady",  "stellar", "still",   "stormy",  "sturdy",
    "sunny",   "swift",   "tall",    "tidy",    "tranquil", "true",   "urban",   "valiant", "velvet",  "vivid",
    "warm",    "wild",    "wise",    "witty",   "wooden",  "young",   "zany",    "zealous", "zen",     "zesty",
};

// "dawn" and "ocean" are in both lists, so a pair such as "ocean-ocean" can come up. The lists
// give 120 × 123 = 14760 pairs.
constexpr std::array<std::string_view, 123> kNouns = {
    "anchor",  "apple",   "arrow",   "aspen",   "badger",  "banner",  "beacon",  "bear",    "birch",   "bison",
    "breeze",  "brook",   "canyon",  "castle",  "cedar",   "cliff",   "cloud",   "comet",   "coral",   "cove",
    "crane",   "creek",   "crystal", "dawn",    "delta",   "dolphin", "dove",    "dragon",  "dune",    "eagle",
    "ember",   "falcon",  "fern",    "field",   "finch",   "fjord",   "flame",   "forest",  "fox",     "galaxy",
    "garden",  "glacier", "grove",   "harbor",  "hawk",    "heron",   "hill",    "horizon", "island",  "ivy",
    "jaguar",  "jasmine", "kestrel", "kite",    "lagoon",  "lake",    "lantern", "lark",    "leaf",    "lily",
    "lion",    "lotus",   "lynx",    "maple",   "marsh",   "meadow",  "meteor",  "mesa",    "mist",    "moon",
    "moss",    "mountain", "oak",    "ocean",   "orchid",  "otter",   "owl",     "panda",   "peak",    "pebble",
    "pine",    "planet",  "pond",    "prairie", "quail",   "rain",    "raven",   "reef",    "ridge",   "river",
    "robin",   "rock",    "sage",    "salmon",  "sequoia", "shore",   "sky",     "sparrow", "spring",  "spruce",
    "star",    "stone",   "stream",  "summit",  "sun",     "swan",    "thistle", "thunder", "tiger",   "trail",
    "tulip",   "valley",  "violet",  "wave",    "willow",  "wind",    "wolf",    "wren",    "yarrow",  "zephyr",
    "acorn",   "basin",   "cosmos",
};

// A uniform index below `n`, drawn from the operating system's randomness.
std::size_t random_index(std::size_t n) {
  // The largest multiple of `n` that the draw may stay below. For n = 120 the remainder is 15 and
  // the limit 4294967280; values from there up are drawn again, because keeping them would favour
  // the low indexes. `n` must not be zero and must fit in 32 bits.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<std::uint32_t>(n);
  for (;;) {
    auto bytes = ids::random_bytes(4);
    std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                      (std::uint32_t{bytes[2]} << 8) | bytes[3];
    if (v < limit) return v % n;
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains `from` is not expanded
  // again. `from` must not be empty, as an empty pattern matches at each position and the loop
  // would not end.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string last_segment(std::string_view branch) {
  // "feature/login" gives "login"; a name ending in '/' gives an empty string, which the caller
  // has to handle.
  auto slash = branch.rfind('/');
  return std::string(slash == std::string_view::npos ? branch : branch.substr(slash + 1));
}

std::string ascii_lowercase(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::set<std::string> taken_branch_names(const std::filesystem::path& repo_path, const std::set<std::string>& reserved) {
  // The reserved names are kept whatever happens to the repository: if it can't be opened they are
  // the whole answer, and a listing that fails leaves the other one in use.
  std::set<std::string> taken = reserved;
  auto repo = open_repository(repo_path);
  if (!repo) return taken;
  if (auto local = list_local_branches(repo->get())) taken.insert(local->begin(), local->end());
  if (auto remote = list_remote_branches(repo->get())) {
    for (const auto& name : *remote) {
      // Cut at the first '/', so "origin/feature/login" takes "feature/login". A name without a
      // '/' is skipped.
      if (auto slash = name.find('/'); slash != std::string::npos) taken.insert(name.substr(slash + 1));
    }
  }
  return taken;
}

}  // namespace

std::string slugify_branch_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Tested byte by byte, so the bytes of a non-ASCII character count as separators: "Café au
    // lait" becomes "Caf-au-lait".
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      // The check on `out` below drops leading separators and folds a run of them into one '-'; a
      // trailing one is removed after the loop.
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string random_branch_words() {
  return fmt::format("{}-{}", kAdjectives[random_index(kAdjectives.size())], kNouns[random_index(kNouns.size())]);
}

std::optional<std::string> original_branch_from_deleted_ref(std::string_view name) {
  constexpr std::string_view kPrefix = "quaverlin/deleted/";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  // The first '/' ends the stamp and later ones belong to the branch:
  // "quaverlin/deleted/17/feature/x" gives "feature/x". With nothing behind that '/', there is no
  // branch to return.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

void add_session_branch_name(std::set<std::string>& names, std::string_view branch) {
  // Trimming serves the blank test alone; the name is stored with its white space as given.
  if (text::trim_white_space(branch).empty()) return;
  if (auto original = original_branch_from_deleted_ref(branch)) {
    names.insert(std::move(*original));
  } else {
    names.insert(std::string(branch));
  }
}

namespace {

// At most `limit` bytes of `text`, cut before a UTF-8 continuation byte
// (never inside a character) and at its last '-' when that keeps at least
// half of it; no '-' at the end.
std::string cut_branch_part(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // `text` is longer than `limit` here, so reading the byte at `end` stays in range.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string_view kept = text.substr(0, end);
  // With a limit of 64, a last '-' at 60 shortens the text to 60 bytes, while one at 20 is ignored
  // and the full 64 stay, so that one long word doesn't cost most of the name.
  if (const auto dash = kept.rfind('-'); dash != std::string_view::npos && dash >= limit / 2) {
    kept = kept.substr(0, dash);
  }
  while (!kept.empty() && kept.back() == '-') kept.remove_suffix(1);
  return std::string(kept);
}

}  // namespace

std::string render_branch_name(const std::filesystem::path& repo_path, const std::string& key,
                               const std::optional<std::string>& branch_prefix, const BranchNameContext& context,
                               const std::set<std::string>& reserved) {
  std::set<std::string> taken = taken_branch_names(repo_path, reserved);
  // A prefix that is set but empty counts as given and yields a name without a folder. The prefix
  // may itself hold placeholders, as they are filled after this.
  std::string name = branch_prefix.value_or(key + "/") + "{issue_or_slug}";

  std::string issue_key = context.issue_key ? slugify_branch_segment(*context.issue_key) : std::string();
  std::string slug =
      context.title ? cut_branch_part(ascii_lowercase(slugify_branch_segment(*context.title)), kMaxBranchSlugBytes)
                    : std::string();
  // Reached without a title or when the title has no ASCII letter or digit. The source branch wins
  // over the pull request's head, and if its last segment slugifies to nothing, the head is not
  // tried and random words follow.
  if (slug.empty()) {
    const auto& source = context.source_branch ? context.source_branch : context.pr_head_branch;
    if (source) slug = slugify_branch_segment(last_segment(*source));
  }
  if (slug.empty()) slug = random_branch_words();
  std::string issue_or_slug = issue_key.empty() ? slug : issue_key;
  std::string source = context.source_branch ? slugify_branch_segment(*context.source_branch) : std::string();
  std::string pr_head = context.pr_head_branch ? slugify_branch_segment(*context.pr_head_branch) : std::string();

  // The values are slugs without braces or '/', so filling one placeholder can't produce another
  // or add a part: a source branch "feature/login" goes in as "feature-login".
  replace_all(name, "{issue_key}", issue_key);
  replace_all(name, "{issue_or_slug}", issue_or_slug);
  replace_all(name, "{slug}", slug);
  replace_all(name, "{source_branch}", source);
  replace_all(name, "{pr_head_branch}", pr_head);
  replace_all(name, "{version}", issue_or_slug);

  std::string cleaned;
  std::string_view rest = name;
  while (true) {
    auto slash = rest.find('/');
    // Each part is cleaned on its own to keep the '/' between them. Empty parts vanish, and so do
    // separators left by an empty value: "fix/{issue_key}-{slug}" without an issue key becomes
    // "fix/login".
    std::string part = cut_branch_part(slugify_branch_segment(rest.substr(0, slash)), kMaxBranchPartBytes);
    if (!part.empty()) {
      if (!cleaned.empty()) cleaned += '/';
      cleaned += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (cleaned.empty()) cleaned = random_branch_words();

  if (!taken.contains(cleaned)) return cleaned;
  // With "feature/login" and "feature/login-2" taken, the answer is "feature/login-3".
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = fmt::format("{}-{}", cleaned, n);
    if (!taken.contains(candidate)) return candidate;
  }
  std::string uuid = ids::new_uuid_v4();
  // Without its dashes the UUID has 32 digits, so a last part of 200 bytes grows to 233 and stays
  // below 255. This name is not checked against the taken ones.
  std::erase(uuid, '-');
  return cleaned + "-" + uuid;
}

}  // namespace quaverlin::environment
