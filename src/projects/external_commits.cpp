/*
 * Connects the substrate's handling of outside commits to the application: one function reshapes
 * its report, the other two change the session's branch on origin. Both of those refuse while
 * offline, resolve the session's publish context, run the substrate call under a RemoteDeadline
 * and turn its failure or exception into an AppError. Import goes on to record the new tip and
 * only then sends its event, so that a listener reading the session's state finds the tip already
 * there. Discard records and sends nothing here.
 */
#include "projects/external_commits.hpp"

#include <exception>

#include <fmt/format.h>

#include "environment/remote_deadline.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "projects/publish_session.hpp"

namespace quaverlin::projects {

namespace publish = substrate::publish;

ExternalBranchStateDto collect_session_branch_summaries(const std::optional<publish::ExternalBranchState>& report) {
  ExternalBranchStateDto out;
  if (!report) return out;
  // The presence of a report decides this, not the number of commits in it.
  out.has_external_commits = true;
  out.branch_name = report->branch_name;
  out.published_oid = report->published_oid;
  out.remote_tip = report->remote_tip;
  out.commit_count = report->commits.size();
  out.commits.reserve(report->commits.size());
  for (const auto& commit : report->commits) {
    // Filled by position, so the order must follow the fields of ExternalBranchCommitDto; oid and
    // title are both strings, and swapping them would still compile.
    out.commits.push_back({commit.oid, commit.title, commit.author_name, commit.is_merge});
  }
  out.importable = report->importable;
  out.import_block_reason = report->import_block_reason;
  out.first_merge_oid = report->first_merge_oid;
  return out;
}

Result<ImportExternalCommitsResultDto> import_session_external_commits(app::AppState& state,
                                                                       const std::string& session_id,
                                                                       const environment::ForgeTokenLookup& tokens) {
  if (!state.network_online().load()) {
    return fail(AppError::invalid_operation(std::string(kImportOfflineMessage)));
  }
  auto context = resolve_publish_context(state, session_id);
  if (!context) return fail(context.error());
  // Lives outside the try block because the recording below needs it. It stays empty when the
  // substrate succeeded but found nothing to import.
  std::optional<publish::ImportOutcome> outcome;
  try {
    // The outside commits may be many, so no total limit; a silent origin
    // ends the import with an error that says so.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
    auto imported = publish::import_external_commits(context->bare, context->home, context->short_sid,
                                                     context->branch_name, tokens);
    // Asked before the general failure, so that a silent origin or a closing program is named as
    // the cause. An import that succeeded stands, even if the limit was reached meanwhile.
    if (!imported && limits.cut()) {
      return fail(
          AppError::git(fmt::format("Importing the commits made outside Quaverlin stopped: {}", *limits.cut())));
    }
    if (!imported) return fail(AppError::internal("external commit import failed: " + imported.error().message));
    outcome = std::move(*imported);
  } catch (const std::exception& e) {
    // Covers the context's use and the substrate call only; recording the tip and sending the
    // event happen outside this try.
    return fail(AppError::internal(fmt::format("external commit import task failed: {}", e.what())));
  }
  ImportExternalCommitsResultDto result;
  if (!outcome) return result;
  result.imported_count = outcome->imported_count;
  result.imported_tip = outcome->imported_tip;
  result.imported_line_ref = outcome->imported_line_ref;
  result.switched_current_line = outcome->switched_current_line;
  const std::string& tip = outcome->imported_tip;
  // The tip is passed a second time only if the import switched the session's current line. With
  // tip C and no switch, the call gets C and nullopt, as the commits went to a line that is not
  // the current one.
  record_published_tip(state, session_id, tip,
                       outcome->switched_current_line ? std::optional<std::string>(tip) : std::nullopt,
                       "external import");
  events::emit_event(state.events(), events::names::session_published,
                     events::payloads::CheckpointRefPayload{session_id, tip});
  return result;
}

Result<bool> discard_session_external_commits(app::AppState& state, const std::string& session_id,
                                              const environment::ForgeTokenLookup& tokens,
                                              const std::optional<std::string>& expected_tip) {
  if (!state.network_online().load()) {
    return fail(AppError::invalid_operation(std::string(kDiscardOfflineMessage)));
  }
  auto context = resolve_publish_context(state, session_id);
  if (!context) return fail(context.error());
  try {
    // As for the import: only a silent origin or a stop ends it.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
    auto discarded = publish::discard_external_commits(context->bare, context->short_sid, context->branch_name,
                                                       tokens, expected_tip);
    // Comes before the look at the error's kind, so a call that was cut off is reported as
    // stopped, not as a branch that moved.
    if (!discarded && limits.cut()) {
      return fail(
          AppError::git(fmt::format("Discarding the commits made outside Quaverlin stopped: {}", *limits.cut())));
    }
    // With a shown tip, origin found elsewhere (at the look or at the push)
    // means commits the user has not seen.
    if (!discarded && expected_tip && discarded.error().kind == publish::PublishError::Kind::external_commits) {
      // If the user was shown tip C and origin is now at D, this asks for another look. Without
      // `expected_tip` the same kind of error falls through to the general failure below.
      return fail(AppError::invalid_operation(std::string(kDiscardMovedMessage)));
    }
    if (!discarded) return fail(AppError::internal("external commit discard failed: " + discarded.error().message));
    // False is a success too: origin had nothing to discard.
    return *discarded;
  } catch (const std::exception& e) {
    return fail(AppError::internal(fmt::format("external commit discard task failed: {}", e.what())));
  }
}

}  // namespace quaverlin::projects
