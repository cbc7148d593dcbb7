#pragma once
// The substrate picker: the sessions a project's substrate holds (also those
// of other devices) with their state on this device, and opening one of them
// here.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::session_commands {

struct SubstrateSessionListItem {
  std::string short_sid;
  std::optional<std::string> branch_name;
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::string status = "ready";
  bool agent_available = false;
  bool already_attached = false;
  bool locally_deleted = false;
  // Attached here under a row this device closed: opening it reopens that
  // row (`local_session_id`).
  bool closed_here = false;
  std::optional<std::string> local_session_id;
  double last_activity_ms = 0;
};

constexpr auto describe(records::tag<SubstrateSessionListItem>) {
  using R = SubstrateSessionListItem;
  using records::field;
  return records::record<R>(
      "SubstrateSessionListItem", field("short_sid", &R::short_sid), field("branch_name", &R::branch_name),
      field("title", &R::title), field("agent_type", &R::agent_type), field("status", &R::status),
      field("agent_available", &R::agent_available), field("already_attached", &R::already_attached),
      field("locally_deleted", &R::locally_deleted), field("local_session_id", &R::local_session_id),
      field("last_activity_ms", &R::last_activity_ms), field("closed_here", &R::closed_here).defaulted());
}

struct SubstrateSessionMatch {
  std::string short_sid;
  std::optional<std::string> agent_type;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
};

constexpr auto describe(records::tag<SubstrateSessionMatch>) {
  using R = SubstrateSessionMatch;
  using records::field;
  return records::record<R>("SubstrateSessionMatch", field("short_sid", &R::short_sid),
                            field("agent_type", &R::agent_type), field("title", &R::title),
                            field("branch_name", &R::branch_name));
}

struct OpenSubstrateSessionRequest {
  std::string project_id;
  std::string short_sid;
  std::string agent_config_id;
};

constexpr auto describe(records::tag<OpenSubstrateSessionRequest>) {
  using R = OpenSubstrateSessionRequest;
  using records::field;
  return records::record<R>("OpenSubstrateSessionRequest", field("project_id", &R::project_id),
                            field("short_sid", &R::short_sid), field("agent_config_id", &R::agent_config_id));
}

// Newest activity first.
// A base update in progress on some device, as its progress document in the
// project's substrate tells.
struct SubstrateBaseUpdateProgressDto {
  std::string short_sid;
  std::string session_id;
  std::string device_id;
  std::string phase;  // "running", or "completing" once no commit is left
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::int64_t started_at_ms = 0;
};

constexpr auto describe(records::tag<SubstrateBaseUpdateProgressDto>) {
  using R = SubstrateBaseUpdateProgressDto;
  using records::field;
  return records::record<R>("SubstrateBaseUpdateProgressDto", field("short_sid", &R::short_sid),
                            field("session_id", &R::session_id), field("device_id", &R::device_id),
                            field("phase", &R::phase), field("completed", &R::completed), field("total", &R::total),
                            field("started_at_ms", &R::started_at_ms));
}

// Over every project with a substrate, by project name; a project or session
// that cannot be read is left out. Fails only before the database is open.
Result<std::vector<SubstrateBaseUpdateProgressDto>> list_substrate_base_update_progress(app::AppState& state);

Result<std::vector<SubstrateSessionListItem>> list_substrate_sessions_for_project(app::AppState& state,
                                                                                  const std::string& project_id);
// The project's substrate sessions of one launch source (a branch, an issue
// or a pull request).
Result<std::vector<SubstrateSessionMatch>> list_substrate_sessions_for_launch_source(
    app::AppState& state, const std::string& project_id, const std::optional<std::string>& branch_name,
    const std::optional<std::string>& issue_id, const std::optional<std::int64_t>& pr_number);
// Makes a substrate session a session of this device (worktree, row,
// registry, known marker); a session already here only gets its worktree.
Result<session_registry::SessionResponse> open_substrate_session(app::AppState& state,
                                                                 const OpenSubstrateSessionRequest& request);

// A session opened as by open_substrate_session, with the project's creation
// lock it was opened under still held: for a caller that announces the
// session before a deletion of the project can end it.
struct HeldSessionResponse {
  session_registry::SessionResponse response;
  std::unique_lock<std::mutex> project_lock;
};
Result<HeldSessionResponse> open_substrate_session_and_hold(app::AppState& state,
                                                            const OpenSubstrateSessionRequest& request);
// The same without fetching the substrate refs first: for a caller that has
// just fetched them (and let go of the fetch's hold) to find the session, so
// that one launch fetches once. The session is read from the refs the
// project's repository holds.
Result<HeldSessionResponse> open_fetched_substrate_session_and_hold(app::AppState& state,
                                                                    const OpenSubstrateSessionRequest& request);

}  // namespace quaverlin::session_commands
