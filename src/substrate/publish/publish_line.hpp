#pragma once
// Publishing a session's current line to its git branch with an entry in
// the session's publish log, and pushing a session's substrate refs to
// origin for the user's other devices.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "records/describe.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/publish/publish_error.hpp"

namespace quaverlin::substrate::publish {

struct PublishLogEntry {
  std::uint32_t schema_version = 1;
  std::string short_sid;
  std::string branch_name;
  std::string line_ref;
  std::string line_tip;
  std::string ts;
};
constexpr auto describe(records::tag<PublishLogEntry>) {
  using R = PublishLogEntry;
  using records::field;
  return records::record<R>("PublishLogEntry", field("schema_version", &R::schema_version),
                            field("short_sid", &R::short_sid), field("branch_name", &R::branch_name),
                            field("line_ref", &R::line_ref), field("line_tip", &R::line_tip), field("ts", &R::ts));
}

struct PublishOutcome {
  std::string line_tip;
  std::string publish_log_commit;
  std::size_t refspec_count = 0;
};

bool has_kind_trailer(std::string_view message);
PublishResult<std::string> current_line_ref(git_repository* bare, std::string_view sid);
std::vector<std::string> payload_refspecs(git_repository* repo, std::string_view sid);
std::optional<std::string> base_update_archive_ref_name(std::string_view line_ref, std::string_view old_tip);
// A drop's rewind of a line that origin has not taken yet: the tip the line
// was rewound from, kept on this device only (never pushed, so a dropped
// checkpoint is not kept on origin by it) until origin holds the line
// anywhere but there: refs/quaverlin/sessions/<sid>/dropped/<line-id>/<tip>.
std::optional<std::string> dropped_tip_ref_name(std::string_view line_ref, std::string_view dropped_tip);
// Records `dropped_tip` for the line; fails only when the ref cannot be written.
PublishResult<void> record_dropped_tip(git_repository* repo, const std::string& line_ref, const git_oid& dropped_tip);
// Removes every dropped tip recorded for the line.
void forget_dropped_tips(git_repository* repo, const std::string& line_ref);
// Whether origin's tip `remote` of the line is what a drop here took back and
// origin has not given up yet: a recorded dropped tip of the line, or a
// checkpoint below one that the local line at `local` does not hold. A tip
// this repository lacks (another device's checkpoint) is not.
bool origin_holds_dropped_tip(git_repository* repo, const std::string& line_ref, const git_oid& local,
                              const git_oid& remote);

// Publishes the tip of the session's current line. With `expected_tip` (a
// full commit id) only that tip goes: a line found at another one once the
// session's lock is held fails with checkpoint_moved, and nothing is pushed.
PublishResult<PublishOutcome> publish_session_line(const std::filesystem::path& bare, std::string_view sid,
                                                   std::string_view branch_name,
                                                   const environment::ForgeTokenLookup& tokens, bool force,
                                                   const std::optional<std::string>& expected_tip = std::nullopt);
PublishResult<std::size_t> push_changed_session_refs(git_repository* repo, std::string_view sid,
                                                     const environment::ForgeTokenLookup& tokens,
                                                     const RemoteRefMap* remote_refs);
PublishResult<std::size_t> push_session_refs(const std::filesystem::path& bare, std::string_view sid,
                                             const environment::ForgeTokenLookup& tokens);
PublishResult<std::size_t> push_session_meta_refs(const std::filesystem::path& bare,
                                                  const environment::ForgeTokenLookup& tokens);

// After a base update rewrote a line: archives the old tip and force-pushes
// the line, only when origin still has it at the old tip. Origin already at
// the rewritten tip, or a line that moved on since, counts as this push's
// own: only what origin still lacks of this line goes (its archive, a newer
// tip, their payloads), never the session's other refs. A deleted session's
// line is owed nothing: nothing is pushed, and the push counts as done.
struct RewrittenLinePushed {
  // The refs sent; none when origin already had all of this line's.
  std::size_t refs = 0;
  // The session is deleted here: nothing was sent, and nothing is owed.
  bool session_deleted = false;
};
PublishResult<RewrittenLinePushed> push_rewritten_line(const std::filesystem::path& bare, const std::string& line_ref,
                                                       std::string_view old_tip, std::string_view rewritten_tip,
                                                       const environment::ForgeTokenLookup& tokens);
// After a drop rewound lines of a session to `rewound_to`: each line goes to
// origin over what origin holds of the checkpoints the drop took back (the
// tips it recorded here), and only over that (origin checks it on the
// push's own connection). A line origin lacks or already holds at
// `rewound_to` is owed nothing here; one origin holds anywhere else (another
// device built on it) is left as it is. Answers the lines left.
PublishResult<std::vector<std::string>> push_rewound_lines(const std::filesystem::path& bare, std::string_view sid,
                                                           const std::vector<std::string>& lines,
                                                           std::string_view rewound_to,
                                                           const environment::ForgeTokenLookup& tokens);
PublishResult<bool> push_base_update_claim(const std::filesystem::path& bare, std::string_view sid,
                                           const environment::ForgeTokenLookup& tokens);
PublishResult<bool> delete_remote_base_update_claim(const std::filesystem::path& bare, std::string_view sid,
                                                    const environment::ForgeTokenLookup& tokens);

}  // namespace quaverlin::substrate::publish
