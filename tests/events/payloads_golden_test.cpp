// The JSON text of every event's payload, as the front end's listeners read
// it: key order, key case, and null versus a key left out.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "event_capture.hpp"
#include "db/agent_configs.hpp"
#include "db/environments.hpp"
#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "events/event_emitter.hpp"
#include "events/event_name.hpp"
#include "events/event_names.hpp"
#include "events/payloads/accounts.hpp"
#include "events/payloads/agents.hpp"
#include "events/payloads/app.hpp"
#include "events/payloads/deep_links.hpp"
#include "events/payloads/environments.hpp"
#include "events/payloads/excavator.hpp"
#include "events/payloads/issues.hpp"
#include "events/payloads/mcp.hpp"
#include "events/payloads/projects.hpp"
#include "events/payloads/session.hpp"
#include "events/payloads/sessions.hpp"
#include "events/payloads/settings.hpp"
#include "events/payloads/sharing.hpp"
#include "events/payloads/storage.hpp"
#include "events/payloads/terminals.hpp"
#include "events/pty_output.hpp"
#include "json/parse.hpp"
#include "startup_migration/startup_migration_event.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "json/write.hpp"
#include "support/param_names.hpp"

namespace quaverlin::events {
namespace {

namespace n = names;
using namespace payloads;

// Where an emit is expected to arrive. A broadcast case must show up at the web view and on the
// bus that web-remote clients subscribe to; a local case must show up at the web view alone. The
// route belongs to the way an event is emitted, not to its name: n::sharing_presence has broadcast
// rows and a local row, with different payload types.
enum class Route { broadcast, local };

// One case: how to emit an event and the exact name and text that must come out. The members are
// filled by position in the rows that skip the helpers, so a new member belongs at the end, with a
// default, or those rows change meaning.
struct Golden {
  // Turned into the gtest name by label_of, so two labels of one list must still differ after
  // punctuation and spaces become underscores; gtest refuses duplicate names.
  std::string label;
  std::string event;
  // Takes the event name as an argument, so the test passes in the same string it later expects.
  // Being a std::function, it can hold a different payload type in each row while the rows still
  // share one vector.
  std::function<void(EventEmitter&, const std::string&)> emit;
  // Compared as plain text and not as parsed JSON, so a changed key order, an added space or a
  // null in place of a missing key fails the case.
  std::string json;
  // Broadcast unless stated, which is why row and unit leave it out. A case that emits locally has
  // to set it, or the test looks for its event on the bus and finds the end marker there.
  Route route = Route::broadcast;
};

// Failures and test lists show the case by its name.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.label; }

// Builds a broadcast case for whatever type the caller passes. The deduced type picks how the
// payload is written: a struct gives an object, while a std::string or a string literal gives a
// bare JSON string such as "s1".
template <class Payload>
Golden row(std::string label, std::string_view event, Payload payload, std::string json) {
  // The payload is captured by value because the lambda runs long after the row's temporaries are
  // gone, and it must be copyable for std::function to accept it. The event name is copied too,
  // since the view may look at a temporary string.
  return {std::move(label), std::string(event),
          [payload](EventEmitter& app, const std::string& name) { emit_event(app, name, payload); }, std::move(json)};
}

// Builds a broadcast case for an event emitted without a payload, which listeners receive as JSON
// null. The event name doubles as the label, so one list can hold just one such case per event.
Golden unit(std::string_view event) {
  return {std::string(event), std::string(event), [](EventEmitter& app, const std::string& name) { emit_event(app, name); },
          "null"};
}

// The counterpart of row for emit_local_event. It sets the route together with the emit call, so
// that the two can't disagree.
template <class Payload>
Golden local(std::string label, std::string_view event, Payload payload, std::string json) {
  // Same capture by value as in row: the payload has to outlive the call that builds the list.
  return {std::move(label), std::string(event),
          [payload](EventEmitter& app, const std::string& name) { emit_local_event(app, name, payload); },
          std::move(json), Route::local};
}

// Storage provider for the "provider created" row. The path prefix and the public URL base are
// left unset on purpose of the null check: the expected text has both keys with null, not without
// them.
config_records::StorageProviderInfo provider() {
  config_records::StorageProviderInfo p;
  p.id = "sp1";
  p.label = "Screenshots";
  p.provider_type = "s3";
  p.endpoint = "https://s3.example.test";
  p.region = "eu-west-1";
  p.bucket = "shots";
  // The key fields hold text that is already masked, and the expected JSON repeats it character
  // for character; no masking is tested here.
  p.access_key_masked = "AKIA********WXYZ";
  p.secret_key_masked = "abcd********wxyz";
  // A number, so the JSON has 24 without quotes.
  p.url_expiry_hours = 24;
  p.created_at = "2024-05-01T10:00:00+00:00";
  p.updated_at = "2024-05-02T10:00:00+00:00";
  return p;
}

// Builds the project whose JSON project_json spells out by hand. The two must change together: a
// field set here needs the same value there, and a field left alone must come out there as null or
// false.
db::Project project(std::string id, std::string name) {
  db::Project p;
  p.id = std::move(id);
  p.name = std::move(name);
  // Reads p.name and not the name parameter, which has been moved from by now; this line therefore
  // has to stay below the assignment. For "web" the path is /home/u/src/web.
  p.path = "/home/u/src/" + p.name;
  p.web_app = true;
  p.source = "local";
  // Set so that there is a group to remove: ungrouped clears this field, and ungrouped_json
  // searches for exactly this value in the text.
  p.group_id = "g1";
  p.squash_on_merge_push = false;
  p.created_at = "2024-05-01T10:00:00+00:00";
  p.updated_at = "2024-05-02T10:00:00+00:00";
  return p;
}

// The expected text for project(id, name), written out by hand instead of produced by the
// serializer, so that an error in the serializer can't hide in both sides. Call it with the same
// two arguments as project. They go into the text unescaped, so a quote or backslash in either
// would break the JSON.
std::string project_json(std::string_view id, std::string_view name) {
  // The raw pieces end and begin with the quotes around each inserted value: for id p1, the text
  // {"id":" is followed by p1 and then by ","name":". The name goes in twice, the second time as
  // the end of the path.
  return std::string(R"({"id":")") + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","path":"/home/u/src/)" + std::string(name) +
         R"(","default_agent_config_id":null,"web_app":true,"startup_command":null,"logs_view_mode":null,)"
         R"("source":"local","clone_url":null,"forge_token_id":null,"issue_tracker_token_id":null,"group_id":"g1",)"
         R"("close_session_on_merge":false,"promote_on_merge":false,"squash_on_merge_push":false,)"
         R"("squash_on_merge_push_preference_set":false,"merge_pr_issue_status":null,"delete_branch_on_merge":null,)"
         R"("convex_project_id":null,"org_id":null,"created_at":"2024-05-01T10:00:00+00:00",)"
         R"("updated_at":"2024-05-02T10:00:00+00:00"})";
}

// Takes the project by value and clears its group, leaving the caller's project as it was. The
// empty optional is what the JSON shows as null.
db::Project ungrouped(db::Project p) {
  p.group_id.reset();
  return p;
}

// Does to the expected text what ungrouped does to the project, so the rest of the long text need
// not be repeated.
std::string ungrouped_json(std::string json) {
  const std::string grouped = R"("group_id":"g1")";
  // Swaps "group_id":"g1" for "group_id":null at its first occurrence. The text must contain it:
  // otherwise find returns npos and replace throws std::out_of_range while the cases are still
  // being built, before a test has run.
  json.replace(json.find(grouped), grouped.size(), R"("group_id":null)");
  return json;
}

// Shared by the created and updated rows, which expect the same text. The worktree branch,
// container id and environment variables stay unset, so their keys are expected with null.
db::Environment environment() {
  db::Environment e;
  e.id = "e1";
  e.project_id = "p1";
  e.name = "dev";
  e.worktree_path = "/w/abc";
  e.domain_prefix = "dev";
  // Written as the bare number 3000, unlike the string fields around it.
  e.assigned_port = 3000;
  e.status = "running";
  e.created_at = "2024-05-01T10:00:00+00:00";
  e.updated_at = "2024-05-01T10:00:00+00:00";
  return e;
}

// Shared by the created and updated rows. The default environment, capabilities, color and display
// letter are left unset and expected as null.
db::AgentConfig agent_config() {
  db::AgentConfig a;
  a.id = "a1";
  a.name = "Claude";
  a.agent_type = "claude";
  a.executable_path = "claude";
  // JSON text kept in a string field, not an array. The payload therefore carries it as a string
  // with its quotes escaped, "[\"--verbose\"]", and a listener has to parse it a second time.
  a.args = R"(["--verbose"])";
  a.auto_approve_tools = true;
  a.created_at = "2024-05-01T10:00:00+00:00";
  a.updated_at = "2024-05-01T10:00:00+00:00";
  return a;
}

// Cases that must reach both receivers. An absent value is treated per payload type, and the rows
// pin which way: SessionBranchChangedPayload writes "branchName":null, while
// BehindBaseStatusPayload leaves newBaseOid out, and an empty GitFetchCompletePayload becomes {}.
// Empty lists differ too: dropped checkpoints stay as [], but an empty stillChanging list is left
// out. Key case varies in the same way, session_id in some payloads and sessionId in others, so
// copy it from the listener's side and not from a neighboring row.
std::vector<Golden> broadcast_rows() {
  // Some expected values come from the payload type and not from the row:
  // SessionStatusPayload{"s1"} yields "status":"closed", and the dropped checkpoints yield
  // "origin":"local". The number rows sit at the edges of their types: 4294967295 is the largest
  // 32-bit unsigned value, and the two 64-bit limits must keep all their digits, which a detour
  // through double would lose, turning 9223372036854775807 into 9223372036854775808.
  return {
      // The session list.
      row("deleted by the user", n::sessions_deleted, SessionDeletedPayload{"s1", "p1"},
          R"({"session_id":"s1","project_id":"p1"})"),
      row("deleted, no project", n::sessions_deleted, SessionDeletedPayload{"s1", std::nullopt},
          R"({"session_id":"s1","project_id":null})"),
      row("deleted on another device", n::sessions_deleted, SessionDeletedReasonPayload{"s1"},
          R"({"session_id":"s1","reason":"permanent_remote"})"),
      row("pull request merged", n::sessions_updated,
          SessionPrStatePayload{"s1", "https://forge.test/pr/7", 7, "merged"},
          R"({"session_id":"s1","pr_url":"https://forge.test/pr/7","pr_number":7,"pr_state":"merged"})"),
      row("pull request cleared", n::sessions_updated, SessionPrStatePayload{"s1"},
          R"({"session_id":"s1","pr_url":null,"pr_number":null,"pr_state":null})"),
      row("title", n::sessions_updated, SessionTitlePayload{"s1", "Fix \"login\""},
          R"({"session_id":"s1","title":"Fix \"login\""})"),
      row("model", n::sessions_updated, SessionModelPayload{"s1", "opus"}, R"({"session_id":"s1","model":"opus"})"),
      row("closed", n::sessions_updated, SessionStatusPayload{"s1"}, R"({"session_id":"s1","status":"closed"})"),
      row("branch", n::sessions_updated, SessionBranchPayload{"s1", "feature/x"},
          R"({"session_id":"s1","branch_name":"feature/x"})"),
      row("issue link", n::sessions_updated, SessionIssueLinkPayload{"s1", "42", "https://t.test/42", "Crash", "jira"},
          R"({"session_id":"s1","issue_id":"42","issue_url":"https://t.test/42","issue_title":"Crash","issue_tracker_type":"jira"})"),
      row("quarantine", n::sessions_updated, SessionQuarantinePayload{"s1", true},
          R"({"session_id":"s1","quarantined":true})"),
      row("domain allocated", n::sessions_updated, SessionDomainAllocatedPayload{"s1", "app", "https://app.zorv"},
          R"({"session_id":"s1","subdomain":"app","domain_url":"https://app.zorv"})"),
      row("domain started", n::sessions_updated, SessionDomainPayload{"s1", true, "app", std::nullopt},
          R"({"session_id":"s1","domain_active":true,"subdomain":"app","domain_url":null})"),
      row("domain stopped", n::sessions_updated, SessionDomainActivePayload{"s1", false},
          R"({"session_id":"s1","domain_active":false})"),
      row("wm layout", n::sessions_wm_layout_updated,
          db::WMLayoutStateRow{"s1", "tabs", R"({"active":0})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
          R"({"session_id":"s1","wm_active_mode":"tabs","wm_tabs_state":"{\"active\":0}","wm_htile_state":null,)"
          R"("wm_vtile_state":null,"wm_slide_state":null,"wm_split_state":null})"),

      // One session.
      row("state text", n::session_state_changed, SessionStateTextPayload{"s1", "idle"},
          R"({"sessionId":"s1","state":"idle"})"),
      row("guest log object", n::session_log,
          GuestSessionLogPayload{"shared-1", *json::parse(R"({"z":1,"a":[true,null]})")},
          R"({"sessionId":"shared-1","log":{"z":1,"a":[true,null]}})"),
      row("guest log null", n::session_log, GuestSessionLogPayload{"shared-1", nullptr},
          R"({"sessionId":"shared-1","log":null})"),
      row("logs cleared", n::session_logs_cleared, std::string("s1"), R"("s1")"),
      row("text with escapes", n::session_logs_cleared, "a\"b\\c\u00e9", R"("a\"b\\cé")"),
      row("branch changed", n::session_branch_changed, SessionBranchChangedPayload{"s1", "main"},
          R"({"sessionId":"s1","branchName":"main"})"),
      row("branch unreadable", n::session_branch_changed, SessionBranchChangedPayload{"s1", std::nullopt},
          R"({"sessionId":"s1","branchName":null})"),
      row("base branch", n::session_metadata_updated, SessionBaseBranchPayload{"s1", "develop"},
          R"({"sessionId":"s1","baseBranch":"develop"})"),
      row("workspace", n::session_workspace_changed, SessionIdPayload{"s1"}, R"({"sessionId":"s1"})"),
      row("behind base 0", n::session_behind_base, BehindBasePayload{"s1", 0}, R"({"sessionId":"s1","behindBase":0})"),
      row("behind base max", n::session_behind_base, BehindBasePayload{"s1", 4294967295u},
          R"({"sessionId":"s1","behindBase":4294967295})"),
      row("behind with new base", n::session_behind_base_status, BehindBaseStatusPayload{"s1", true, "abc123"},
          R"({"sessionId":"s1","behind":true,"newBaseOid":"abc123"})"),
      row("not behind", n::session_behind_base_status, BehindBaseStatusPayload{"s1", false, std::nullopt},
          R"({"sessionId":"s1","behind":false})"),
      row("pr updated", n::session_pr_updated, SessionPrUpdatedPayload{"s1", std::nullopt, "u", -1, std::nullopt},
          R"({"session_id":"s1","project_id":null,"pr_url":"u","pr_number":-1,"pr_state":null})"),
      row("published", n::session_published, CheckpointRefPayload{"s1", "c1"},
          R"({"sessionId":"s1","checkpointId":"c1"})"),
      row("remote branch deleted", n::session_remote_branch_deleted,
          RemoteBranchDeletedPayload{"s1", "feature/x", std::nullopt},
          R"({"sessionId":"s1","branchName":"feature/x","clearedPublishedCheckpointId":null})"),
      row("remote branch renamed", n::session_remote_branch_renamed, RemoteBranchRenamedPayload{"s1", "a", "b"},
          R"({"sessionId":"s1","oldBranchName":"a","newBranchName":"b"})"),
      row("checkpoint", n::session_checkpoint_created, CheckpointRefPayload{"s1", "c2"},
          R"({"sessionId":"s1","checkpointId":"c2"})"),
      row("merge checkpoint", n::session_checkpoint_created, CheckpointCreatedPayload{"s1", "c3", "merge", "c1"},
          R"({"sessionId":"s1","checkpointId":"c3","kind":"merge","mergedFromCheckpointId":"c1"})"),
      row("checkpoint restored", n::session_checkpoint_restored, CheckpointRestoredPayload{"s1", "c1"},
          R"({"sessionId":"s1","checkpointId":"c1"})"),
      row("restored to base", n::session_checkpoint_restored, CheckpointRestoredPayload{"s1", std::nullopt},
          R"({"sessionId":"s1","checkpointId":null})"),
      row("nothing dropped", n::session_checkpoints_dropped, CheckpointsDroppedPayload{"s1", "c1", {}},
          R"({"sessionId":"s1","rootCheckpointId":"c1","droppedCheckpointIds":[],"origin":"local"})"),
      row("dropped", n::session_checkpoints_dropped, CheckpointsDroppedPayload{"s1", "c1", {"c1", "c2"}},
          R"({"sessionId":"s1","rootCheckpointId":"c1","droppedCheckpointIds":["c1","c2"],"origin":"local"})"),
      row("restore started", n::session_restore_started, SessionRestorePayload{"s1"}, R"({"session_id":"s1"})"),
      row("restore complete", n::session_restore_complete, substrate::checkpoint::RestoreCompletePayload{"s1", {}, {}},
          R"({"session_id":"s1"})"),
      row("restore complete with notes", n::session_restore_complete,
          substrate::checkpoint::RestoreCompletePayload{"s1", "/r/restore-1", {"a.log"}},
          R"({"session_id":"s1","recoveryFolder":"/r/restore-1","stillChanging":["a.log"]})"),
      row("restore failed", n::session_restore_failed, RestoreFailedPayload{"s1", "dirty worktree"},
          R"({"session_id":"s1","error":"dirty worktree"})"),

      // Terminals.
      // Web-remote clients read terminal output from its stream, not from the bus.
      {"terminal output", pty_data_event_name("s1"),
       [](EventEmitter& app, const std::string&) {
         // The second argument is expected back as "run":1, and the offset is 0 because nothing
         // has been sent on this new stream before.
         TerminalStream stream("s1", 1);
         // Gets no event name: the lambda ignores its name parameter, and the case passes only if
         // the name chosen for stream s1 equals pty_data_event_name("s1"). The bytes are expected
         // as base64: h and i are 16 bits, which fill three characters, aGk, and one = pads the
         // group to four.
         emit_pty_output(app, stream, std::vector<std::uint8_t>{'h', 'i'});
       },
       R"({"run":1,"offset":0,"data":"aGk="})", Route::local},
      unit(pty_exit_event_name("s1")),
      row("recording line", recording_event_name("t1"), std::string("[0.5,\"o\",\"$ \"]\n"),
          R"("[0.5,\"o\",\"$ \"]\n")"),
      row("history", n::runtime_terminal_history_changed, TerminalHistoryChangedPayload{"s1"},
          R"({"sessionId":"s1"})"),

      // Projects.
      row("project created", n::projects_created, project("p1", "web"), project_json("p1", "web")),
      row("project updated", n::projects_updated, project("p1", "web"), project_json("p1", "web")),
      row("config updated", n::project_config_updated, ProjectConfigUpdatedPayload{"p1", project("p1", "web")},
          R"({"project_id":"p1","project":)" + project_json("p1", "web") + "}"),
      row("config updated, project unread", n::project_config_updated, ProjectConfigUpdatedPayload{"p1", std::nullopt},
          R"({"project_id":"p1"})"),
      row("group created", n::project_groups_created, db::ProjectGroup{"g1", "Work", 3, "2024-05-01T10:00:00+00:00"},
          R"({"id":"g1","name":"Work","sort_order":3,"created_at":"2024-05-01T10:00:00+00:00"})"),
      row("group updated", n::project_groups_updated, db::ProjectGroup{"g1", "Work", -1, "2024-05-01T10:00:00+00:00"},
          R"({"id":"g1","name":"Work","sort_order":-1,"created_at":"2024-05-01T10:00:00+00:00"})"),
      row("group deleted", n::project_groups_deleted,
          ProjectGroupDeletedPayload{"g1", {project("p1", "api"), project("p2", "web")}},
          R"({"id":"g1","projects":[)" + project_json("p1", "api") + "," + project_json("p2", "web") + "]}"),
      row("empty group deleted", n::project_groups_deleted, ProjectGroupDeletedPayload{"g1", {}},
          R"({"id":"g1","projects":[]})"),
      // As the command sends it: the former members read back, ungrouped.
      row("group deleted, members ungrouped", n::project_groups_deleted,
          ProjectGroupDeletedPayload{"g1", {ungrouped(project("p1", "api"))}},
          R"({"id":"g1","projects":[)" + ungrouped_json(project_json("p1", "api")) + "]}"),
      row("project deleted", n::projects_deleted, ProjectDeletedPayload{"p1"}, R"({"id":"p1"})"),
      row("grouped", n::projects_group_changed, ProjectGroupChangedPayload{"p1", "g1"},
          R"({"project_id":"p1","group_id":"g1"})"),
      row("ungrouped", n::projects_group_changed, ProjectGroupChangedPayload{"p1", std::nullopt},
          R"({"project_id":"p1","group_id":null})"),
      row("files synced", n::project_files_synced, std::string("p1"), R"("p1")"),
      row("env changed", n::project_env_changed, std::string("p1"), R"("p1")"),
      row("fetch failed", n::substrate_project_fetch_status, ProjectFetchStatusPayload{"p1", "offline"},
          R"({"projectId":"p1","error":"offline"})"),
      row("fetch recovered", n::substrate_project_fetch_status, ProjectFetchStatusPayload{"p1", std::nullopt},
          R"({"projectId":"p1","error":null})"),
      row("config sync failed", n::config_sync_failed, ConfigSyncFailedPayload{"p1", "Web", "push refused", true},
          R"({"project_id":"p1","project_name":"Web","error":"push refused","reverted":true})"),
      row("fetch pass", n::git_fetch_complete,
          GitFetchCompletePayload{std::vector<std::string>{"p1", "p2"}, std::nullopt}, R"({"projectIds":["p1","p2"]})"),
      row("pull by a session", n::git_fetch_complete,
          GitFetchCompletePayload{std::vector<std::string>{"p1"}, "s1"}, R"({"projectIds":["p1"],"sessionId":"s1"})"),
      row("fetch, neither", n::git_fetch_complete, GitFetchCompletePayload{}, R"({})"),
      row("clone start", n::clone_progress, CloneProgressPayload{"cloning", 0}, R"({"stage":"cloning","percent":0})"),
      row("clone done", n::clone_progress, CloneProgressPayload{"complete", 100},
          R"({"stage":"complete","percent":100})"),
      row("clone no percent", n::clone_progress, CloneProgressPayload{"downloading", std::nullopt},
          R"({"stage":"downloading","percent":null})"),
      row("import", n::import_progress, ImportProgressPayload{"initial_commit"}, R"({"stage":"initial_commit"})"),

      // Environments.
      row("environment created", n::environments_created, environment(),
          R"({"id":"e1","project_id":"p1","name":"dev","worktree_path":"/w/abc","worktree_branch":null,)"
          R"("docker_container_id":null,"domain_prefix":"dev","assigned_port":3000,"env_vars":null,"status":"running",)"
          R"("created_at":"2024-05-01T10:00:00+00:00","updated_at":"2024-05-01T10:00:00+00:00"})"),
      row("environment updated", n::environments_updated, environment(),
          R"({"id":"e1","project_id":"p1","name":"dev","worktree_path":"/w/abc","worktree_branch":null,)"
          R"("docker_container_id":null,"domain_prefix":"dev","assigned_port":3000,"env_vars":null,"status":"running",)"
          R"("created_at":"2024-05-01T10:00:00+00:00","updated_at":"2024-05-01T10:00:00+00:00"})"),
      row("environment deleted", n::environments_deleted, EnvironmentDeletedPayload{"e1"}, R"({"id":"e1"})"),
      row("shared commands", n::environments_shared_commands_changed, SharedCommandsChangedPayload{"p1"},
          R"({"projectId":"p1"})"),

      // Agents, MCP servers, skills and themes.
      row("agent config created", n::agent_configs_created, agent_config(),
          R"({"id":"a1","name":"Claude","agent_type":"claude","executable_path":"claude","args":"[\"--verbose\"]",)"
          R"("default_env":null,"capabilities":null,"color":null,"display_letter":null,"auto_approve_tools":true,)"
          R"("created_at":"2024-05-01T10:00:00+00:00","updated_at":"2024-05-01T10:00:00+00:00"})"),
      row("agent config updated", n::agent_configs_updated, agent_config(),
          R"({"id":"a1","name":"Claude","agent_type":"claude","executable_path":"claude","args":"[\"--verbose\"]",)"
          R"("default_env":null,"capabilities":null,"color":null,"display_letter":null,"auto_approve_tools":true,)"
          R"("created_at":"2024-05-01T10:00:00+00:00","updated_at":"2024-05-01T10:00:00+00:00"})"),
      row("guest agent created", n::guest_agents_created,
          db::GuestAgentRow{"g1", "s1", "a1", "codex", "s1:guest", "", "2024-05-01T10:00:00+00:00"},
          R"({"id":"g1","parent_session_id":"s1","agent_config_id":"a1","agent_type":"codex","pty_key":"s1:guest",)"
          R"("cli_session_id":"","created_at":"2024-05-01T10:00:00+00:00"})"),
      row("agent config deleted", n::agent_configs_deleted, AgentConfigDeletedPayload{"a1"}, R"({"id":"a1"})"),
      row("guest agent deleted", n::guest_agents_deleted, GuestAgentDeletedPayload{"g1", "s1", "s1:guest"},
          R"({"id":"g1","parent_session_id":"s1","pty_key":"s1:guest"})"),
      row("mcp servers of a project", n::mcp_servers_changed, McpServersChangedPayload{"p1"},
          R"({"project_id":"p1"})"),
      row("mcp servers of no project", n::mcp_servers_changed, McpServersChangedPayload{std::nullopt},
          R"({"project_id":null})"),
      row("skills", n::skills_changed, SkillsChangedPayload{"p1", true}, R"({"project_id":"p1","global":true})"),
      unit(n::themes_changed),
      row("prepare checkpoint", n::mcp_prepare_checkpoint, PrepareCheckpointPayload{"s1", "T", "D"},
          R"({"session_id":"s1","title":"T","description":"D"})"),
      row("prepare merge", n::mcp_prepare_merge, PrepareMergePayload{"s1"}, R"({"session_id":"s1"})"),
      row("prepare pr", n::mcp_prepare_pr, PreparePrPayload{"s1", "T", "D", true},
          R"({"session_id":"s1","title":"T","description":"D","draft":true})"),
      row("promote progress", n::excavator_promote_progress, PromoteProgressPayload{"s1", 2, 3, "b2", false},
          R"({"session_id":"s1","current":2,"total":3,"bug_id":"b2","success":false})"),

      // Issues and reviews.
      row("issue changed", n::issues_changed, IssuesChangedPayload{"p1", "PROJ-1"},
          R"({"projectId":"p1","issueId":"PROJ-1"})"),
      row("issue created", n::issues_changed, IssuesChangedPayload{"p1", std::nullopt},
          R"({"projectId":"p1","issueId":null})"),
      row("status groups", n::issues_status_groups_changed, StatusGroupsChangedPayload{"p1"}, R"({"projectId":"p1"})"),
      row("issue not claimed", n::issues_auto_update_failed, IssueAutoUpdateFailedPayload{"p1", "12", "no rights"},
          R"({"projectId":"p1","issueId":"12","message":"no rights"})"),
      row("review threads", n::pr_review_threads_changed, PrReviewThreadsChangedPayload{"p1", 12},
          R"({"projectId":"p1","prNumber":12})"),
      row("review threads, number at its limits", n::pr_review_threads_changed,
          PrReviewThreadsChangedPayload{"p1", std::numeric_limits<std::int64_t>::min()},
          R"({"projectId":"p1","prNumber":-9223372036854775808})"),
      row("review threads, largest number", n::pr_review_threads_changed,
          PrReviewThreadsChangedPayload{"p\"1", std::numeric_limits<std::int64_t>::max()},
          R"({"projectId":"p\"1","prNumber":9223372036854775807})"),

      // Accounts, storage and settings.
      unit(n::forge_tokens_changed),
      row("reconnect", n::forge_reconnect_needed, ForgeReconnectNeededPayload{"gitlab", std::nullopt, "t1"},
          R"({"forge_type":"gitlab","label":null,"token_id":"t1"})"),
      row("provider created", n::storage_providers_changed, StorageProvidersChangedPayload{"created", provider()},
          R"({"action":"created","provider":{"id":"sp1","label":"Screenshots","provider_type":"s3",)"
          R"("endpoint":"https://s3.example.test","region":"eu-west-1","bucket":"shots",)"
          R"("access_key_masked":"AKIA********WXYZ","secret_key_masked":"abcd********wxyz",)"
          R"("path_prefix":null,"public_url_base":null,"url_expiry_hours":24,)"
          R"("created_at":"2024-05-01T10:00:00+00:00","updated_at":"2024-05-02T10:00:00+00:00"}})"),
      row("provider deleted", n::storage_providers_changed, StorageProviderDeletedPayload{"deleted", "sp1"},
          R"({"action":"deleted","id":"sp1"})"),
      unit(n::storage_providers_changed),
      row("app setting", n::settings_app_setting_changed, AppSettingChangedPayload{"theme", "dark"},
          R"({"key":"theme","value":"dark"})"),
      unit(n::settings_portable_config_updated),

      // Sharing, host side.
      row("sharing started", n::sharing_started, SharingStartedPayload{"s1", "ABCD-EFGH"},
          R"({"sessionId":"s1","inviteCode":"ABCD-EFGH"})"),
      row("sharing ended", n::sharing_ended, SessionIdPayload{"s1"}, R"({"sessionId":"s1"})"),
      row("guest joined", n::sharing_guest_joined, GuestJoinedPayload{"s1", "g1", "Ann"},
          R"({"sessionId":"s1","guestId":"g1","displayName":"Ann"})"),
      row("guest left", n::sharing_guest_left, SharingGuestPayload{"s1", "g1"}, R"({"sessionId":"s1","guestId":"g1"})"),
      row("write requested", n::sharing_write_requested, SharingGuestPayload{"s1", "g1"},
          R"({"sessionId":"s1","guestId":"g1"})"),
      row("presence", n::sharing_presence,
          SharingPresencePayload{"s1", {{"g1", "Ann", true}, {"g2", "Guest", false}}},
          R"({"sessionId":"s1","guests":[{"guest_id":"g1","display_name":"Ann","can_write":true},)"
          R"({"guest_id":"g2","display_name":"Guest","can_write":false}]})"),
      row("presence after reconnect", n::sharing_presence, SharingPresencePayload{"s1", {}},
          R"({"sessionId":"s1","guests":[]})"),

      // The application.
      row("app error", n::app_error, AppErrorPayload{"init", "App init failed: disk full", ""},
          R"({"error_type":"init","error_message":"App init failed: disk full","machine_id":""})"),
      row("network", n::app_network_status, NetworkStatusPayload{false}, R"({"online":false})"),
      row("update", n::update_available, UpdateAvailablePayload{"1.2.3", std::nullopt},
          R"({"version":"1.2.3","body":null})"),
      row("startup migration", n::startup_migration_event,
          startup_migration::StartupMigrationEvent{"session_migrated", "2024-05-01T10:00:00Z",
                                                   *json::parse(R"({"b":1,"a":null})")},
          R"({"event":"session_migrated","timestamp":"2024-05-01T10:00:00Z","payload":{"b":1,"a":null}})"),
      unit(n::menu_about),
      unit(n::menu_settings),
      unit(n::menu_import_folder),
      unit(n::menu_open_recording),
      unit(n::menu_clone_repository),
      unit(n::menu_feedback),
  };
}

// Cases that must stay off the bus, most of them about a session joined as a guest and known here
// by a local id such as shared-1. Values parsed from JSON, such as the guest list and the bug, are
// expected inside the payload as nested JSON, not as quoted text.
std::vector<Golden> local_rows() {
  // The two terminal rows are spelled out in full. The exit has no payload, which local requires,
  // and is expected as null; an empty byte vector is expected as the array [], in contrast to the
  // base64 object of the "terminal output" row.
  return {
      {"guest terminal output", pty_data_event_name("shared-1"),
       [](EventEmitter& app, const std::string& name) { emit_local_event(app, name, std::vector<std::uint8_t>{}); },
       "[]", Route::local},
      {"guest terminal exit", pty_exit_event_name("shared-1"),
       [](EventEmitter& app, const std::string& name) { emit_local_event(app, name); }, "null", Route::local},
      local("terminal size", n::sharing_terminal_size, GuestTerminalSizePayload{"shared-1", 120, 40},
            R"({"localId":"shared-1","cols":120,"rows":40})"),
      local("session ended", n::sharing_session_ended, GuestSessionEndedPayload{"shared-1"},
            R"({"localId":"shared-1"})"),
      local("permission", n::sharing_permission_changed, GuestPermissionPayload{"shared-1", true},
            R"({"localId":"shared-1","canWrite":true})"),
      local("unreadable", n::sharing_unreadable, GuestUnreadablePayload{"shared-1", "cannot be read"},
            R"({"localId":"shared-1","message":"cannot be read"})"),
      local("invite changed", n::sharing_invite_changed, SharingInviteChangedPayload{"s1", "ABCD-EFGH", "ab"},
            R"({"sessionId":"s1","inviteCode":"ABCD-EFGH","inviteToken":"ab"})"),
      local("guest presence", n::sharing_presence,
            GuestPresencePayload{"shared-1", *json::parse(R"([{"guest_id":"g1"}])")},
            R"({"sessionId":"shared-1","guests":[{"guest_id":"g1"}]})"),
      local("excavator status", n::excavator_status, GuestExcavatorStatusPayload{"shared-1", true, nullptr},
            R"({"sessionId":"shared-1","running":true,"agentCount":null})"),
      local("guest bug found", n::excavator_bug_found,
            GuestBugFoundPayload{"shared-1", *json::parse(R"({"id":"b1","title":"x"})")},
            R"({"sessionId":"shared-1","bug":{"id":"b1","title":"x"}})"),
      local("share link", n::share_link_opened, ShareLinkPayload{std::nullopt, "tok"},
            R"({"code":null,"token":"tok"})"),
      local("sign-in without ticket", n::auth_ticket_received, AuthTicketPayload{}, R"({"token":null})"),
      local("connect without label", n::connect_completed, ConnectCompletedPayload{"github", "github.com", std::nullopt},
            R"({"provider":"github","hostname":"github.com","label":null})"),
      local("device id", n::convex_device_id, std::string("dev-1"), R"("dev-1")"),
  };
}

// Makes a valid gtest name from a label, since gtest accepts only letters, digits and underscores
// there.
std::string label_of(const ::testing::TestParamInfo<Golden>& info) {
  std::string out;
  // "fetch, neither" becomes fetch__neither, with one underscore for each replaced character.
  // Labels that differ only in punctuation would therefore collide. The cast is needed because
  // std::isalnum has undefined behavior for a negative char, which a byte outside ASCII can be.
  for (char c : info.param.label) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// gtest builds a new fixture for each case, so no event or subscription carries over from one case
// to the next.
class GoldenPayload : public ::testing::TestWithParam<Golden> {
 protected:
  // Declared first because the watch below is created from it. Members are destroyed in reverse
  // order, so the watch also ends while the emitter still exists.
  EventEmitter app;
  // Shared, so that the test keeps its own handle for reading the recorded events after giving the
  // web view to the emitter.
  std::shared_ptr<testing::RecordingWebView> web_view = std::make_shared<testing::RecordingWebView>();
  // Recording events reach the bus only while a client watches them.
  std::unique_ptr<EventEmitter::Watch> watch = app.watch(recording_event_name("t1"));
};

// Emits the case's event followed by a marker, then compares what the web view recorded and what a
// bus subscriber got. The marker gives the test something definite to wait for, and shows on the
// bus that a local event was left out.
TEST_P(GoldenPayload, IsWrittenExactlyAsListenersReadIt) {
  const Golden& golden = GetParam();
  // The web view and the bus client are both in place before the first emit, so that neither can
  // miss the case's event.
  app.attach_web_view(web_view);
  auto client = app.bus().subscribe();

  // The name is passed in from the case; the "terminal output" lambda is the one that ignores it
  // and lets the stream decide.
  golden.emit(app, golden.event);
  // Sent as a broadcast, whatever the case's route, so that it arrives at both receivers.
  emit_event(app, "golden:end");  // everything before it has been handed over by then

  // One value serves both comparisons: the web view and the bus must deliver the same name and the
  // same text.
  const WebRemoteEvent expected{golden.event, golden.json};
  // Two events: the case's own and the marker.
  auto delivered = web_view->wait_for(2);
  // Has to be an ASSERT, because the next line indexes the vector and must not run if it came back
  // empty.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], expected);

  // Read only after the wait above, because try_recv is not given a time to wait. The ASSERT below
  // guards the calls to event().
  auto first = client.try_recv();
  ASSERT_TRUE(first.is_event());
  // A broadcast must be the first event on the bus, ahead of the marker and equal to what the web
  // view got.
  if (golden.route == Route::broadcast) {
    EXPECT_EQ(first.event(), expected);
  } else {
    // An absence can't be waited for, so the order proves it: had the local event gone to the bus,
    // it would stand before the marker, and the first event would carry its name.
    EXPECT_EQ(first.event().event, "golden:end") << "a local event never reaches web-remote clients";
  }
  // Every payload is valid JSON text.
  EXPECT_TRUE(json::parse(golden.json).has_value());
}

// The list is built when gtest registers the tests, before the first one runs, so an exception in
// a row's construction stops the whole program and not a single case. A case can be run alone by
// its label, for example Broadcast/GoldenPayload.IsWrittenExactlyAsListenersReadIt/title.
INSTANTIATE_TEST_SUITE_P(Broadcast, GoldenPayload, ::testing::ValuesIn(broadcast_rows()), label_of);
// A separate prefix, so a label in this list may repeat one from the broadcast list without a
// clash of names.
INSTANTIATE_TEST_SUITE_P(Local, GoldenPayload, ::testing::ValuesIn(local_rows()), label_of);

// A terminal size message as JSON text, with the size that must be read from it.
struct SizeCase {
  // Kept as text so that a case can hold wrong types, fractions and missing keys, and so that a
  // failure can show the message itself.
  std::string message;
  // Expected results, not input: they have the 16-bit width of a size, while the message may hold
  // larger numbers such as 70000.
  std::uint16_t cols;
  std::uint16_t rows;
};

// Makes gtest print the message in place of the raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.message; }

// Needs no emitter or web view: the cases call the function that reads the message and look at the
// returned payload.
class GuestTerminalSize : public ::testing::TestWithParam<SizeCase> {};

// Pins three rules for reading a size. A value that is missing or not a non-negative integer
// becomes the default, 80 columns or 24 rows; a larger one is cut to 1000 columns or 500 rows;
// what lies between is kept, zero included.
TEST_P(GuestTerminalSize, TakesNonNegativeIntegersElseDefaults) {
  auto message = json::parse(GetParam().message);
  // Stops the case if the text is not valid JSON, since the next line dereferences the result.
  ASSERT_TRUE(message.has_value());
  auto payload = guest_terminal_size_payload("shared-1", *message);
  EXPECT_EQ(payload.local_id, "shared-1");
  // EXPECT and not ASSERT, so that a failure in the columns doesn't hide one in the rows.
  EXPECT_EQ(payload.cols, GetParam().cols) << GetParam().message;
  EXPECT_EQ(payload.rows, GetParam().rows) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, GuestTerminalSize,
    ::testing::Values(SizeCase{R"({"type":"TerminalSize","cols":132,"rows":50})", 132, 50},
                      SizeCase{R"({"type":"TerminalSize"})", 80, 24},
                      SizeCase{R"({"cols":-1,"rows":-5})", 80, 24},
                      SizeCase{R"({"cols":100.5,"rows":30.0})", 80, 24},
                      SizeCase{R"({"cols":"100","rows":null})", 80, 24},
                      SizeCase{R"({"cols":70000,"rows":65536})", 1000, 500},
                      SizeCase{R"({"cols":65535,"rows":65535})", 1000, 500},
                      SizeCase{R"({"cols":1000,"rows":500})", 1000, 500},
                      SizeCase{R"({"cols":1001,"rows":501})", 1000, 500},
                      SizeCase{R"({"cols":0,"rows":0})", 0, 0}),
    [](const ::testing::TestParamInfo<SizeCase>& info) {
      // The messages are full of braces, quotes and colons, which a gtest name can't hold, so the
      // name is made by a helper from the case's index and message.
      const SizeCase& c = info.param;
      // Qualified in full because two namespaces are called testing here. Within quaverlin a plain
      // testing:: finds the program's own one first, which is also why gtest's names are written
      // with a leading ::.
      return quaverlin::testing::case_name(info.index, c.message);
    });

// The status message is passed on without checking types, unlike the terminal size, where a wrong
// type is replaced by a default.
TEST(GuestExcavatorStatus, MissingValuesAreNullAndOthersPassUnchanged) {
  // The message has only its type, which is not copied into the payload.
  auto bare = guest_excavator_status_payload("shared-1", *json::parse(R"({"type":"ExcavatorStatus"})"));
  // Both keys must be there with null, so a listener can rely on finding them.
  EXPECT_EQ(records::to_json(bare), R"({"sessionId":"shared-1","running":null,"agentCount":null})");

  // Deliberately odd values: a string where a flag would be expected, and an object in place of a
  // count. The input key is agent_count, the output key agentCount.
  auto full = guest_excavator_status_payload(
      "shared-1", *json::parse(R"({"type":"ExcavatorStatus","running":"yes","agent_count":{"n":2}})"));
  // Only the key is renamed; the nested object keeps its own content and key, {"n":2}.
  EXPECT_EQ(records::to_json(full), R"({"sessionId":"shared-1","running":"yes","agentCount":{"n":2}})");
}

// A finished connection can be written in two ways, through the JSON value from
// connect_completed_value and directly from the payload. Both must give the same text, so a key
// added or moved in one has to follow in the other.
TEST(ConnectCompleted, PendingResultHasTheEventsKeysOrderAndValues) {
  // No label, so that the null is compared in both forms too.
  const ConnectCompletedPayload payload{"gitlab", "gitlab.example.test", std::nullopt};
  // This check alone would still pass if both forms changed together; the literal text on the next
  // line rules that out.
  EXPECT_EQ(json::to_string(connect_completed_value(payload)), records::to_json(payload));
  EXPECT_EQ(records::to_json(payload), R"({"provider":"gitlab","hostname":"gitlab.example.test","label":null})");
}

// Covers a list of records written directly with to_json, without emitting an event.
TEST(SharedCommands, StatusListIsWrittenWithNullsForIdleCommands) {
  // One command running in session s1 and one idle, which has neither a session id nor a title.
  const std::vector<SharedCommandStatus> status{{"db", true, "s1", "Login fix"},
                                                {"worker", false, std::nullopt, std::nullopt}};
  // The array keeps the order of the vector, and the idle command still has all four keys, the
  // last two with null.
  EXPECT_EQ(records::to_json(status),
            R"([{"command_name":"db","running":true,"running_in_session_id":"s1","running_in_session_title":"Login fix"},)"
            R"({"command_name":"worker","running":false,"running_in_session_id":null,"running_in_session_title":null}])");
}

}  // namespace
}  // namespace quaverlin::events
