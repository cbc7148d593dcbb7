#pragma once
// The bug hunt's state: for each session with a run, the bugs its agents
// reported (each with the tracker issue made of it, once there is one), the
// known issues it started with and whether it is still active. Kept in
// memory only; each operation holds the lock for one map access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

struct ExcavatorBug {
  std::string id;
  std::string title;
  std::string description;
  std::string file;
  std::uint32_t start_line = 0;
  std::optional<std::uint32_t> end_line;
  std::string severity;
  std::uint8_t confidence = 0;
  std::string agent_pty_key;
  std::int64_t timestamp = 0;
  // The url of the issue the bug was made, as its promotion answered it;
  // none until then.
  std::optional<std::string> issue_url = std::nullopt;
  friend bool operator==(const ExcavatorBug&, const ExcavatorBug&) = default;
};
constexpr auto describe(records::tag<ExcavatorBug>) {
  using R = ExcavatorBug;
  using records::field;
  return records::record<R>("ExcavatorBug", field("id", &R::id), field("title", &R::title),
                            field("description", &R::description), field("file", &R::file),
                            field("start_line", &R::start_line), field("end_line", &R::end_line),
                            field("severity", &R::severity), field("confidence", &R::confidence),
                            field("agent_pty_key", &R::agent_pty_key), field("timestamp", &R::timestamp),
                            field("issue_url", &R::issue_url).skip_if_none());
}

struct KnownIssue {
  std::string title;
  std::optional<std::string> url;
  friend bool operator==(const KnownIssue&, const KnownIssue&) = default;
};
constexpr auto describe(records::tag<KnownIssue>) {
  using R = KnownIssue;
  return records::record<R>("KnownIssue", records::field("title", &R::title), records::field("url", &R::url));
}

// The payload of "excavator:bug_found": the session id, then the bug's fields.
struct ExcavatorBugFoundPayload {
  std::string session_id;
  ExcavatorBug bug;
};
std::string payload_json(const ExcavatorBugFoundPayload& payload);

struct ExcavatorStatus {
  std::vector<ExcavatorBug> bugs;
  std::vector<KnownIssue> known_issues;
  bool active = false;
};

// What one run keeps: agents report until the run is full, and every field
// an agent writes is cut to its length, so the list stays a bounded reply.
inline constexpr std::size_t kExcavatorBugLimit = 100;
inline constexpr std::size_t kExcavatorTitleLimit = 256;
inline constexpr std::size_t kExcavatorFileLimit = 1024;
inline constexpr std::size_t kExcavatorSeverityLimit = 32;
inline constexpr std::size_t kExcavatorDescriptionLimit = 4096;

enum class BugRefusal { no_run, stopped, run_full };

// What a start found: no run (a new one began), a stopped run (active again,
// with the bugs it had unless they were dropped), or a run still active.
enum class RunStart { started, restarted, already_active };

// Where a bug stands when its promotion is asked for: made an issue already
// (the url kept), being made one by another call, or now this call's to make.
struct PromotionClaim {
  enum class State { claimed, promoted, busy } state = State::claimed;
  std::string issue_url;
};

class ExcavatorRegistry {
 public:
  // Makes the session's run active with `known_issues` (those of the latest
  // start). The bugs of a run the session has already stay (none is lost to
  // a second start), except that `drop_bugs` empties a stopped run's list; an
  // active run keeps its bugs whatever it is asked.
  RunStart start_run(std::string_view session_id, std::vector<KnownIssue> known_issues, bool drop_bugs = false);
  void stop_run(std::string_view session_id);
  void clear_run(std::string_view session_id);
  // The new number of bugs; the bug dropped when the session has no run, its
  // run was stopped, or it holds kExcavatorBugLimit bugs already.
  std::expected<std::size_t, BugRefusal> record_bug(std::string_view session_id, ExcavatorBug bug);
  [[nodiscard]] std::optional<ExcavatorStatus> status(std::string_view session_id) const;
  [[nodiscard]] std::vector<ExcavatorBug> bugs(std::string_view session_id) const;
  [[nodiscard]] std::vector<KnownIssue> known_issues(std::string_view session_id) const;
  // One promotion of a bug at a time: a claimed bug is released by
  // finish_promotion, which keeps the issue's url on the bug when one was
  // made (and the bug is still in the session's run).
  PromotionClaim claim_promotion(std::string_view session_id, std::string_view bug_id);
  void finish_promotion(std::string_view session_id, std::string_view bug_id, std::optional<std::string> issue_url);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ExcavatorStatus, std::less<>> runs_;
  // (session id, bug id) of the promotions under way.
  std::set<std::pair<std::string, std::string>> promoting_;
};

// The registry of this process.
ExcavatorRegistry& excavator_registry();

// {"active":..,"bugs":[..],"known_issues":[..]} in that order.
json::Value excavator_status_value(const ExcavatorStatus& status);

}  // namespace quaverlin::mcp
