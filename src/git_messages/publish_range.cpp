/*
 * Turns a stretch of commit history into the checkpoint list for a publish message. Both ids are
 * parsed before any commit is read, so a malformed id fails the whole call, while trouble met
 * during the walk only ends it and keeps what was gathered. Each commit's message goes through the
 * same parser that callers can use on a single message, and its empty result doubles as a stop
 * signal.
 */
#include "git_messages/publish_range.hpp"

#include <set>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::git_messages {
namespace {

using environment::GitPtr;

Result<git_oid> parse_oid(const std::string& text, std::string_view failure_lead) {
  git_oid id{};
  // The length test matters because libgit2 accepts a shorter hex string and fills the rest with
  // zeros, so "abc123" would parse as a different, complete id.
  if (const int rc = git_oid_fromstrn(&id, text.data(), text.size()); rc != 0 || text.size() != GIT_OID_HEXSZ) {
    const std::string why = rc != 0 ? environment::git2_error_text(rc) : std::string("not 40 hexadecimal characters");
    return fail(AppError::invalid_operation(fmt::format("{}{}", failure_lead, why)));
  }
  return id;
}

}  // namespace

std::optional<agents::PublishCheckpoint> publish_checkpoint_from_message(std::string_view message) {
  auto parsed = substrate::checkpoint::parse_checkpoint_message(message);
  if (!parsed.has_kind_trailer) return std::nullopt;
  const auto trimmed = text::trim_white_space(parsed.description);
  agents::PublishCheckpoint out{std::move(parsed.kind_word), std::nullopt};
  // A description of white space alone leaves the body unset rather than empty.
  if (!trimmed.empty()) out.body = std::string(trimmed);
  return out;
}

Result<std::vector<agents::PublishCheckpoint>> collect_checkpoints_in_publish_range(
    const std::filesystem::path& repository, const std::string& target_checkpoint_id,
    const std::optional<std::string>& last_published_checkpoint_id) {
  auto repo = environment::open_repository(repository);
  if (!repo) return fail(AppError::internal(fmt::format("open substrate bare repo: {}", repo.error().text())));
  auto target = parse_oid(target_checkpoint_id, fmt::format("target_checkpoint_id {} is not a valid git oid: ",
                                                            target_checkpoint_id));
  if (!target) return fail(target.error());
  std::optional<git_oid> last;
  if (last_published_checkpoint_id) {
    auto parsed = parse_oid(*last_published_checkpoint_id, "last_published_checkpoint_id is not a valid git oid: ");
    if (!parsed) return fail(parsed.error());
    last = *parsed;
  }
  auto log = logging::logger("quaverlin_lib::domain::git_messages");
  std::vector<agents::PublishCheckpoint> walked;
  std::set<std::string> seen;
  git_oid at = *target;
  for (;;) {
    // Tested before the lookup, so a target equal to the last published id gives an empty list. If
    // that id is not on the first-parent line, the other stops end the walk.
    if (last && git_oid_equal(&at, &*last)) break;
    const std::string hex = environment::oid_hex(at);
    if (!seen.insert(hex).second) {
      log->warn("collect_checkpoints_in_publish_range: cycle at {}; stopping walk", hex);
      break;
    }
    git_commit* raw = nullptr;
    if (const int rc = git_commit_lookup(&raw, repo->get(), &at); rc != 0) {
      log->debug("collect_checkpoints_in_publish_range: find_commit({}) failed: {}", hex,
                 environment::git2_error_text(rc));
      break;
    }
    GitPtr<git_commit> commit(raw);
    auto checkpoint = publish_checkpoint_from_message(environment::git_text(git_commit_message(commit.get())));
    if (!checkpoint) break;
    walked.push_back(std::move(*checkpoint));
    if (git_commit_parentcount(commit.get()) == 0) break;
    // Copied by value, since the parent id belongs to the commit, which is freed when this pass
    // ends.
    at = *git_commit_parent_id(commit.get(), 0);
  }
  // The walk gathers newest first: with A published and C the target, it holds C, B and returns B,
  // C.
  return std::vector<agents::PublishCheckpoint>(walked.rbegin(), walked.rend());
}

}  // namespace quaverlin::git_messages
