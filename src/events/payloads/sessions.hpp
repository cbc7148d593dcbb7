#pragma once
// Payloads of the session list events ("sessions:*"). Every "sessions:updated"
// payload holds `session_id` and only the keys of the change it reports, each
// also a key of the session record with the same meaning, so a listener can
// apply it to its copy of the session. The session record itself, carried by
// "sessions:created" and "sessions:restored", belongs to the sessions code.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "sessions:deleted" after a deletion on this device.
struct SessionDeletedPayload {
  std::string session_id;
  std::optional<std::string> project_id;
};
constexpr auto describe(records::tag<SessionDeletedPayload>) {
  using R = SessionDeletedPayload;
  return records::record<R>("SessionDeletedPayload", records::field("session_id", &R::session_id),
                            records::field("project_id", &R::project_id));
}

// "sessions:deleted" after a permanent deletion made on another device.
struct SessionDeletedReasonPayload {
  std::string session_id;
  std::string reason = "permanent_remote";
};
constexpr auto describe(records::tag<SessionDeletedReasonPayload>) {
  using R = SessionDeletedReasonPayload;
  return records::record<R>("SessionDeletedReasonPayload", records::field("session_id", &R::session_id),
                            records::field("reason", &R::reason));
}

// "sessions:updated": the session's pull request changed (all three null
// when it was cleared).
struct SessionPrStatePayload {
  std::string session_id;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
};
constexpr auto describe(records::tag<SessionPrStatePayload>) {
  using R = SessionPrStatePayload;
  return records::record<R>("SessionPrStatePayload", records::field("session_id", &R::session_id),
                            records::field("pr_url", &R::pr_url), records::field("pr_number", &R::pr_number),
                            records::field("pr_state", &R::pr_state));
}

struct SessionTitlePayload {
  std::string session_id;
  std::string title;
};
constexpr auto describe(records::tag<SessionTitlePayload>) {
  using R = SessionTitlePayload;
  return records::record<R>("SessionTitlePayload", records::field("session_id", &R::session_id),
                            records::field("title", &R::title));
}

struct SessionModelPayload {
  std::string session_id;
  std::string model;
};
constexpr auto describe(records::tag<SessionModelPayload>) {
  using R = SessionModelPayload;
  return records::record<R>("SessionModelPayload", records::field("session_id", &R::session_id),
                            records::field("model", &R::model));
}

// Sent when a session is closed; `status` is then "closed".
struct SessionStatusPayload {
  std::string session_id;
  std::string status = "closed";
};
constexpr auto describe(records::tag<SessionStatusPayload>) {
  using R = SessionStatusPayload;
  return records::record<R>("SessionStatusPayload", records::field("session_id", &R::session_id),
                            records::field("status", &R::status));
}

struct SessionBranchPayload {
  std::string session_id;
  std::string branch_name;
};
constexpr auto describe(records::tag<SessionBranchPayload>) {
  using R = SessionBranchPayload;
  return records::record<R>("SessionBranchPayload", records::field("session_id", &R::session_id),
                            records::field("branch_name", &R::branch_name));
}

// `issue_tracker_type` is "github", "gitlab", "jira", "linear", "trello" or "taiga".
struct SessionIssueLinkPayload {
  std::string session_id;
  std::string issue_id;
  std::string issue_url;
  std::string issue_title;
  std::string issue_tracker_type;
};
constexpr auto describe(records::tag<SessionIssueLinkPayload>) {
  using R = SessionIssueLinkPayload;
  return records::record<R>("SessionIssueLinkPayload", records::field("session_id", &R::session_id),
                            records::field("issue_id", &R::issue_id), records::field("issue_url", &R::issue_url),
                            records::field("issue_title", &R::issue_title),
                            records::field("issue_tracker_type", &R::issue_tracker_type));
}

// `quarantined`: the session's branch is the project's development or production branch.
struct SessionQuarantinePayload {
  std::string session_id;
  bool quarantined = false;
};
constexpr auto describe(records::tag<SessionQuarantinePayload>) {
  using R = SessionQuarantinePayload;
  return records::record<R>("SessionQuarantinePayload", records::field("session_id", &R::session_id),
                            records::field("quarantined", &R::quarantined));
}

// A subdomain was allocated; `domain_url` is "https://<subdomain>.zorv".
struct SessionDomainAllocatedPayload {
  std::string session_id;
  std::string subdomain;
  std::string domain_url;
};
constexpr auto describe(records::tag<SessionDomainAllocatedPayload>) {
  using R = SessionDomainAllocatedPayload;
  return records::record<R>("SessionDomainAllocatedPayload", records::field("session_id", &R::session_id),
                            records::field("subdomain", &R::subdomain), records::field("domain_url", &R::domain_url));
}

// The session's domain was started.
struct SessionDomainPayload {
  std::string session_id;
  bool domain_active = false;
  std::optional<std::string> subdomain;
  std::optional<std::string> domain_url;
};
constexpr auto describe(records::tag<SessionDomainPayload>) {
  using R = SessionDomainPayload;
  return records::record<R>("SessionDomainPayload", records::field("session_id", &R::session_id),
                            records::field("domain_active", &R::domain_active),
                            records::field("subdomain", &R::subdomain), records::field("domain_url", &R::domain_url));
}

// The session's domain was stopped, or all of its processes exited.
struct SessionDomainActivePayload {
  std::string session_id;
  bool domain_active = false;
};
constexpr auto describe(records::tag<SessionDomainActivePayload>) {
  using R = SessionDomainActivePayload;
  return records::record<R>("SessionDomainActivePayload", records::field("session_id", &R::session_id),
                            records::field("domain_active", &R::domain_active));
}

}  // namespace quaverlin::events::payloads
