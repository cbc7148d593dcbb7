/*
 * Reads the three versions of each file a base update could not merge cleanly, builds the record
 * shown for it, and turns the user's choice into the bytes to write. `read_blocked_sides` takes
 * the versions from the commits' trees, and `build_owned_file_merges` derives from them a record
 * per file and, where a full merge exists, a proposal keyed by path. `resolve_file_choices` later
 * looks up the same paths in the blocked state's sides, records, hand merges and proposals. Sides
 * and proposals stay raw bytes throughout, while the records carry display text, so a choice is
 * not resolved from text that was converted for showing.
 */
#include "base_update/blocked_files.hpp"

#include <git2.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "semantic_diff/records.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_merge/file_merge.hpp"
#include "substrate/merge/file_merge.hpp"
#include "text/conflict_markers.hpp"
#include "text/utf8.hpp"

namespace quaverlin::base_update {

namespace {

using environment::GitPtr;

// The length is tested first because `git_oid_fromstrn` also takes a shorter prefix: an
// abbreviated id is refused here rather than looked up as another object. The tree returned has
// its own reference and outlives the commit freed on return.
Result<GitPtr<git_tree>> commit_tree(git_repository* repo, std::string_view hex) {
  git_oid id{};
  git_commit* commit = nullptr;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) != 0 ||
      git_commit_lookup(&commit, repo, &id) != 0) {
    return fail(AppError::internal(fmt::format("base update: commit {} not found", hex)));
  }
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) {
    return fail(AppError::internal(fmt::format("base update: commit.tree: {}", environment::git2_error_text(rc))));
  }
  return GitPtr<git_tree>(tree);
}

}  // namespace

// An empty result is an answer, not a failure: nothing stands at the path, or what stands there is
// a directory. Errors are left for git itself failing, so callers can treat empty as "this side
// has no such file".
Result<std::optional<std::string>> read_tree_blob(git_repository* repo, const git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  const int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>{};
  if (rc != 0) {
    return fail(AppError::internal(fmt::format("base update: tree.get({}): {}", path, environment::git2_error_text(rc))));
  }
  // A lookup by path hands over an entry the caller must free, unlike a lookup by index or name,
  // so it is owned from here on.
  GitPtr<git_tree_entry> owned(entry);
  // A submodule's entry names a commit of another repository: it reads as
  // git shows it in a diff.
  if (git_tree_entry_filemode(entry) == GIT_FILEMODE_COMMIT) {
    return std::optional<std::string>(environment::gitlink_text(*git_tree_entry_id(entry)));
  }
  git_object* object = nullptr;
  if (int r = git_tree_entry_to_object(&object, repo, entry); r != 0) {
    return fail(AppError::internal(fmt::format("base update: entry.to_object: {}", environment::git2_error_text(r))));
  }
  GitPtr<git_object> owned_object(object);
  if (git_object_type(object) != GIT_OBJECT_BLOB) return std::optional<std::string>{};
  auto* blob = reinterpret_cast<git_blob*>(object);
  // The raw content belongs to the blob object, which is released on return, hence the copy. It is
  // built with an explicit size because the bytes may contain zeros.
  return std::optional<std::string>(std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                                                static_cast<std::size_t>(git_blob_rawsize(blob))));
}

// The session's side is the checkpoint's tree, the other side is the rewritten tip's, and the
// common base is the checkpoint's first parent. Files that merged cleanly get no entry, so an
// empty map means nothing is blocked.
Result<SidesMap> read_blocked_sides(const std::filesystem::path& bare, std::string_view checkpoint,
                                    std::string_view rewritten_tip,
                                    const std::vector<substrate::merge::MergedFile>& files) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(repo.error());
  auto ours = commit_tree(repo->get(), checkpoint);
  if (!ours) return fail(ours.error());
  auto theirs = commit_tree(repo->get(), rewritten_tip);
  if (!theirs) return fail(theirs.error());
  // Stays null when the checkpoint is a root commit or its parent cannot be read. That is no
  // error: each file then simply has no base version, as if both sides had added it.
  GitPtr<git_tree> base;
  {
    git_oid id{};
    git_commit* commit = nullptr;
    (void)git_oid_fromstrn(&id, checkpoint.data(), checkpoint.size());
    if (git_commit_lookup(&commit, repo->get(), &id) == 0) {
      GitPtr<git_commit> owned(commit);
      git_commit* parent = nullptr;
      if (git_commit_parentcount(commit) > 0 && git_commit_parent(&parent, commit, 0) == 0) {
        GitPtr<git_commit> owned_parent(parent);
        git_tree* tree = nullptr;
        if (git_commit_tree(&tree, parent) == 0) base.reset(tree);
      }
    }
  }
  SidesMap sides;
  for (const auto& merged : files) {
    if (merged.clean) continue;
    // When set, it gives a path for each side, so a file standing at different places is read
    // where each tree holds it. The map is still keyed by `merged.path`, the name the later
    // lookups use.
    const auto& at = merged.read_at;
    FileSides file;
    if (base) {
      auto b = read_tree_blob(repo->get(), base.get(), at ? at->base : merged.path);
      if (!b) return fail(b.error());
      file.base = std::move(*b);
    }
    auto o = read_tree_blob(repo->get(), ours->get(), at ? at->ours : merged.path);
    if (!o) return fail(o.error());
    file.ours = std::move(*o);
    auto t = read_tree_blob(repo->get(), theirs->get(), at ? at->theirs : merged.path);
    if (!t) return fail(t.error());
    file.theirs = std::move(*t);
    file.submodule = substrate::merge::holds_gitlink({base.get(), ours->get(), theirs->get()}, merged.path);
    sides.emplace(merged.path, std::move(file));
  }
  return sides;
}

// Invalid sequences are replaced, so the result is for showing and diffing; writing it back could
// change the file's bytes.
std::optional<std::string> text_unless_binary(std::string_view bytes) {
  if (semantic_merge::looks_binary(bytes)) return std::nullopt;
  return text::lossy_utf8(bytes);
}

bool holds_unsettled_markers(std::string_view text, const FileSides& sides) {
  const std::optional<std::string> versions[] = {sides.base, sides.ours, sides.theirs};
  return text::holds_new_conflict_markers(text, versions);
}

// Gives a merge only when no conflict is left open: the clean text itself, or the report's text
// with every open block replaced by its suggestion. One hunk without a suggestion drops the whole
// proposal, since a half-settled text would still hold markers.
std::optional<std::string> clean_merge_proposal(const semantic_merge::FileMergeOutcome& outcome,
                                                const FileSides& sides) {
  using semantic_merge::ResolutionState;
  if (outcome.clean) return outcome.merged_text;
  if (!outcome.report) return std::nullopt;
  const std::string_view merged = outcome.report->merged_text;
  // The merged text's lines, each with its line feed; a hunk names its
  // block by the first and last of them (counted from one).
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < merged.size();) {
    // A last line without a line feed ends at the text's end: for "ab\ncd" the find gives npos,
    // the minimum is 4, and the line ends at 5.
    const std::size_t end = std::min(merged.find('\n', at), merged.size() - 1) + 1;
    lines.push_back(merged.substr(at, end - at));
    at = end;
  }
  std::string out;
  std::size_t next = 1;
  for (const auto& hunk : outcome.report->hunks) {
    // An applied hunk's text is already part of the merged lines and is copied with them.
    if (hunk.resolution.state == ResolutionState::applied) continue;
    if (hunk.resolution.state != ResolutionState::suggested || !hunk.resolution.text) return std::nullopt;
    const std::size_t first = hunk.merged_line_start;
    const std::size_t last = hunk.merged_line_end;
    // Only a block found where the hunk says it is gets replaced.
    if (first < next || last < first || last > lines.size() || !lines[first - 1].starts_with("<<<<<<<") ||
        !lines[last - 1].starts_with(">>>>>>>")) {
      return std::nullopt;
    }
    for (std::size_t i = next; i < first; ++i) out.append(lines[i - 1]);
    out.append(*hunk.resolution.text);
    next = last + 1;
  }
  for (std::size_t i = next; i <= lines.size(); ++i) out.append(lines[i - 1]);
  // A suggestion may itself bring in marker lines, so the assembled text is checked as a whole.
  if (holds_unsettled_markers(out, sides)) return std::nullopt;
  return out;
}

// A missing version passes, so a file added on one side is judged by the versions it has.
bool sides_are_utf8(const FileSides& sides) {
  const std::optional<std::string>* versions[] = {&sides.base, &sides.ours, &sides.theirs};
  return std::ranges::all_of(versions, [](const auto* v) { return !*v || text::is_valid_utf8(**v); });
}

// True when at least one side has line feeds and all line feeds of both sides end a CRLF. Ours in
// CRLF with a one-line theirs gives true; a single bare LF on either side gives false, as do two
// sides without line feeds. The base has no say.
bool sides_use_crlf(const FileSides& sides) {
  // Every line feed of the text ends a CRLF; a text without one says nothing.
  auto crlf = [](std::string_view text) -> std::optional<bool> {
    std::optional<bool> all;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      if (at == 0 || text[at - 1] != '\r') return false;
      all = true;
    }
    return all;
  };
  bool any = false;
  for (const auto* side : {&sides.ours, &sides.theirs}) {
    if (!*side) continue;
    const auto ends = crlf(**side);
    // An empty optional does not equal false, so a side without line feeds passes on to the next
    // line and leaves `any` as it was.
    if (ends == false) return false;
    any = any || ends.has_value();
  }
  return any;
}

// Null when either version is missing, which covers an added or deleted file and a version that is
// binary.
json::Value side_change(std::string_view path, const std::optional<std::string>& base,
                        const std::optional<std::string>& side) {
  if (!base || !side) return json::Value();
  return semantic_diff::to_json(semantic_diff::compute_semantic_diff(path, *base, *side));
}

// Records follow the order of `files`. `proposals` is filled alongside them: a path is in it
// exactly when this call set `has_proposal` on its record, and `resolve_file_choices` relies on
// such entries for a merged choice without other text.
std::vector<semantic_merge::FileMergeDto> build_owned_file_merges(const std::vector<substrate::merge::MergedFile>& files,
                                                                  const SidesMap& sides,
                                                                  std::map<std::string, std::string>& proposals,
                                                                  const std::set<std::string>& merged_clean) {
  std::vector<semantic_merge::FileMergeDto> out;
  if (sides.empty()) return out;
  for (const auto& file : files) {
    if (file.clean) continue;
    auto it = sides.find(file.path);
    if (it == sides.end()) continue;
    const auto& s = it->second;
    auto text = [](const std::optional<std::string>& bytes) {
      return bytes ? text_unless_binary(*bytes) : std::optional<std::string>{};
    };
    semantic_merge::FileMergeDto dto;
    dto.path = file.path;
    dto.description = file.description;
    // One binary version is enough to mark the file: it then gets no proposal and no diffs, even
    // if the other versions are text.
    dto.binary = (s.base && semantic_merge::looks_binary(*s.base)) || (s.ours && semantic_merge::looks_binary(*s.ours)) ||
                 (s.theirs && semantic_merge::looks_binary(*s.theirs));
    auto outcome = semantic_merge::merge_file_three_way(file.path, s.base, s.ours, s.theirs);
    dto.not_utf8 = !sides_are_utf8(s);
    // The replay merged both sides' edits where the sides read at this one
    // place cannot (each place holds one side's copy only): its text is the
    // file's merge.
    if (merged_clean.contains(file.path) && file.merged && !dto.binary) {
      dto.merged_text = text(file.merged);
      dto.has_proposal = true;
      // The proposal keeps the replay's own bytes, while the record above holds their display
      // form.
      proposals[file.path] = *file.merged;
    } else if (auto proposal = clean_merge_proposal(outcome, s); proposal && !dto.binary) {
      dto.merged_text = *proposal;
      dto.has_proposal = true;
      proposals[file.path] = std::move(*proposal);
    } else {
      // Without a proposal the replay's text is still shown, open conflicts included.
      // `resolve_file_choices` later compares against this text when the user asks to keep
      // markers.
      dto.merged_text = text(file.merged);
    }
    auto fields = semantic_merge::engine_fields(outcome);
    dto.engine = std::move(fields.engine);
    dto.language = std::move(fields.language);
    dto.hunks = std::move(fields.hunks);
    dto.base_text = text(s.base);
    dto.ours_text = text(s.ours);
    dto.theirs_text = text(s.theirs);
    if (!dto.binary) {
      dto.base_ours_diff = side_change(file.path, dto.base_text, dto.ours_text);
      dto.base_theirs_diff = side_change(file.path, dto.base_text, dto.theirs_text);
    }
    dto.clean = false;
    // A value of 10 or more is not cast to the enumeration; the record then keeps its default.
    if (file.structural_case < 10) dto.structural_case = static_cast<semantic_merge::StructuralCase>(file.structural_case);
    out.push_back(std::move(dto));
  }
  return out;
}

namespace {

AppError refused_markers(std::string_view path, std::string_view source) {
  return AppError::user_message(fmt::format(
      "{} still holds conflict markers ({}); it was not used. Keep the session's version, take the base's, or write "
      "the merge.",
      path, source));
}

// For a file whose markers the user chose to keep, where the text holds marker lines found neither
// in a side nor in the merge shown.
AppError refused_unseen_markers(std::string_view path, std::string_view source) {
  return AppError::user_message(fmt::format(
      "{} holds conflict markers that were not in the merge shown for it ({}); it was not used. Remove them, keep "
      "the session's version, or take the base's.",
      path, source));
}

// LF line ends become CRLF.
std::string with_crlf(std::string_view text) {
  // Adds a CR before each LF without looking at what precedes it, so the text must hold no CR yet:
  // an existing CRLF would become CR CR LF. The caller tests for that. The reserve allows for one
  // line feed in 16 bytes.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// All or nothing: the first choice that cannot be used fails the call and no partial result is
// returned. Results keep the order of `choices`.
Result<ResolvedFiles> resolve_file_choices(const BlockedState& blocked, const std::vector<FileResolutionChoice>& choices,
                                           const std::vector<std::string>& keep_conflict_markers) {
  ResolvedFiles out;
  // Stands in for a path without recorded sides, so the checks below run with no known version. It
  // is static because `sides` refers to it.
  static const FileSides no_sides;
  for (const auto& choice : choices) {
    const auto side = blocked.sides.find(choice.path);
    const FileSides& sides = side != blocked.sides.end() ? side->second : no_sides;
    // Marker lines the file already had (a heading's underline) settle nothing
    // and block nothing. Keeping markers keeps those the user was shown in
    // the file's merge and no other: a marker line of none of them is still
    // refused.
    const bool kept = std::ranges::find(keep_conflict_markers, choice.path) != keep_conflict_markers.end();
    const auto record = std::ranges::find(blocked.file_merges, choice.path, &semantic_merge::FileMergeDto::path);
    // Filled only for a file whose markers are kept; otherwise the merge shown excuses nothing.
    const std::optional<std::string> shown =
        kept && record != blocked.file_merges.end() ? record->merged_text : std::nullopt;
    // Gives the reason a text cannot be used, or nothing when it can. Markers that were already in
    // a side pass at the first test, whatever `kept` says.
    auto refusal = [&](std::string_view text, std::string_view source) -> std::optional<AppError> {
      if (!holds_unsettled_markers(text, sides)) return std::nullopt;
      if (!kept) return refused_markers(choice.path, source);
      const std::optional<std::string> seen[] = {sides.base, sides.ours, sides.theirs, shown};
      if (text::holds_new_conflict_markers(text, seen)) return refused_unseen_markers(choice.path, source);
      return std::nullopt;
    };
    std::optional<std::string> content;
    // Set only when a whole side is taken. It tells a side that lacks the file, whose content is
    // empty, apart from a merge, which comes with content and no side.
    std::optional<substrate::base_update::TakenSide> taken;
    switch (choice.choice) {
      case ResolutionChoice::ours:
        if (side != blocked.sides.end()) content = side->second.ours;
        taken = substrate::base_update::TakenSide::ours;
        break;
      case ResolutionChoice::theirs:
        if (side != blocked.sides.end()) content = side->second.theirs;
        taken = substrate::base_update::TakenSide::theirs;
        break;
      case ResolutionChoice::skip:
        return fail(AppError::invalid_operation(
            fmt::format("Cannot skip {} during base update - pick ours, theirs, or merged.", choice.path)));
      case ResolutionChoice::merged: {
        // The text the user typed is what they were told would be used; a
        // hand merge (the tool's, the agent's) only stands in for none.
        const auto hand = blocked.hand_merged.find(choice.path);
        // Tested for presence, not length: an empty text written by the user is a valid merge and
        // leaves an empty file.
        if (choice.custom_merged_text) {
          // A text crosses as UTF-8: it cannot stand for another encoding's
          // bytes, which the merge tool and a side taken keep.
          if (!sides_are_utf8(sides)) {
            return fail(AppError::user_message(fmt::format(
                "{} is not UTF-8 text, so a merge written as text would change its bytes; it was not used. Merge it "
                "in the merge tool, keep the session's version, or take the base's.",
                choice.path)));
          }
          if (auto refused = refusal(*choice.custom_merged_text, "the text written for it")) return fail(*refused);
          // A text box gives LF line ends: a CRLF file gets its own back.
          content = choice.custom_merged_text->find('\r') == std::string::npos && sides_use_crlf(sides)
                        ? with_crlf(*choice.custom_merged_text)
                        : *choice.custom_merged_text;
        } else if (hand != blocked.hand_merged.end()) {
          if (auto refused = refusal(hand->second, "the hand merge")) return fail(*refused);
          content = hand->second;
        } else if (auto proposal = blocked.proposals.find(choice.path); proposal != blocked.proposals.end()) {
          content = proposal->second;
        } else {
          return fail(AppError::user_message(fmt::format(
              "{} has no clean merge to use: keep the session's version, take the base's, or write the merge.",
              choice.path)));
        }
        break;
      }
    }
    out.push_back({choice.path, std::move(content), taken});
  }
  return out;
}

// Makes a flat file name from a path. The hash is taken from the full path before any character is
// replaced, so "a/b" and "a:b", which both become "a_b", still get different prefixes.
std::string merge_tool_file_stem(std::string_view path) {
  std::string hashed(path);
  hashed.push_back('\xFF');
  const std::uint64_t hash = semantic_diff::sip_hash13(hashed);
  std::string name;
  name.reserve(path.size());
  for (char c : path) {
    const bool bad = c == '\0' || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                     c == '\\' || c == '|';
    name.push_back(bad ? '_' : c);
  }
  // Runs after the replacement, so underscores that came from separators go too: "/.env" becomes
  // "_.env" and then "env". A name made of nothing else falls back to "blob".
  auto trimmed = [](unsigned char c) { return c == '.' || c == '_' || c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0, end = name.size();
  while (begin < end && trimmed(static_cast<unsigned char>(name[begin]))) ++begin;
  while (end > begin && trimmed(static_cast<unsigned char>(name[end - 1]))) --end;
  name = name.substr(begin, end - begin);
  if (name.empty()) name = "blob";
  if (name.size() > 64) {
    // Moves the cut back to the start of a UTF-8 character. With a three-byte character at 63 to
    // 65, byte 64 is a continuation byte, so the cut falls to 63 and the character is dropped
    // whole.
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  // Sixteen hex digits, an underscore and at most 64 bytes of name: no more than 81 bytes.
  return fmt::format("{:016x}_{}", hash, name);
}

}  // namespace quaverlin::base_update
