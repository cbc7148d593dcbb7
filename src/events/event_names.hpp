/*
 * Holds the event names as compile-time string constants, with one definition shared by all the
 * sources that include it. A constant goes as it stands to emit_event or emit_local_event, while a
 * prefix is first joined to an id by the builders in event_name.cpp. The emitter checks the text
 * against the name rule before it queues the event for the web view. Nothing here records which
 * route an event takes: that follows from the function it is emitted with, apart from the
 * recording prefix, which the emitter matches by its text.
 */
#pragma once
// Every event name the core sends, as the front end's listeners spell them.
// The three prefixes take an id appended directly (see event_name.hpp).

#include <string_view>

namespace quaverlin::events::names {

// The session list.
inline constexpr std::string_view sessions_created = "sessions:created";
inline constexpr std::string_view sessions_restored = "sessions:restored";
inline constexpr std::string_view sessions_deleted = "sessions:deleted";
inline constexpr std::string_view sessions_updated = "sessions:updated";
// The first underscore of the identifier stands for the colon, the others stay as they are:
// sessions_wm_layout_updated is "sessions:wm_layout_updated".
inline constexpr std::string_view sessions_wm_layout_updated = "sessions:wm_layout_updated";

// One session's state, checkpoints and base.
inline constexpr std::string_view session_state_changed = "session:state_changed";
// "session:" and "sessions:" are separate areas. A test for the start of a name has to include the
// colon, as "session" alone matches both groups.
inline constexpr std::string_view session_log = "session:log";
inline constexpr std::string_view session_logs_cleared = "session:logs_cleared";
inline constexpr std::string_view session_branch_changed = "session:branch_changed";
inline constexpr std::string_view session_metadata_updated = "session:metadata_updated";
inline constexpr std::string_view session_workspace_changed = "session:workspace_changed";
inline constexpr std::string_view session_behind_base = "session:behind_base";
// Begins with the whole of session_behind_base, so the two are told apart only by comparing the
// full name; a starts-with test for the shorter one takes both.
inline constexpr std::string_view session_behind_base_status = "session:behind_base_status";
inline constexpr std::string_view session_pr_updated = "session:pr_updated";
inline constexpr std::string_view session_published = "session:published";
inline constexpr std::string_view session_remote_branch_deleted = "session:remote_branch_deleted";
inline constexpr std::string_view session_remote_branch_renamed = "session:remote_branch_renamed";
inline constexpr std::string_view session_base_update_state = "session:base_update_state";
inline constexpr std::string_view session_checkpoint_created = "session:checkpoint_created";
inline constexpr std::string_view session_checkpoint_restored = "session:checkpoint_restored";
inline constexpr std::string_view session_checkpoints_dropped = "session:checkpoints_dropped";
inline constexpr std::string_view session_refs_push_status = "session:refs_push_status";
inline constexpr std::string_view session_restore_started = "session:restore_started";
// Sent with emit_event, this is an ordinary queued event: it is dropped when the web view's queue
// is full, even if session_restore_started got through. The page then learns of the gap from
// web_remote_events_missed.
inline constexpr std::string_view session_restore_complete = "session:restore_complete";
inline constexpr std::string_view session_restore_failed = "session:restore_failed";

// Terminals.
inline constexpr std::string_view pty_data_prefix = "pty:data:";
// The trailing colon belongs to the prefix, so id "7" gives "pty:exit:7". Unlike terminal output,
// which waits for room in the web view's queue and stays off the bus, an event of this name sent
// with emit_event can be dropped and does go to the bus.
inline constexpr std::string_view pty_exit_prefix = "pty:exit:";
// EventEmitter::is_watched_only spells this same text out as its own literal. The two must change
// together: with a different prefix here, recording events would no longer be held back from the
// bus while no client watches their name.
inline constexpr std::string_view recording_event_prefix = "recording:event:";
inline constexpr std::string_view runtime_terminal_history_changed = "runtime:terminal_history_changed";

// Projects.
inline constexpr std::string_view projects_created = "projects:created";
inline constexpr std::string_view projects_updated = "projects:updated";
inline constexpr std::string_view projects_deleted = "projects:deleted";
inline constexpr std::string_view projects_group_changed = "projects:group_changed";
// Three areas look alike: "project:", "projects:" and "project_groups:". The colon's place tells
// them apart, so projects_group_changed is "projects:group_changed" and not part of the
// "project_groups:" area.
inline constexpr std::string_view project_config_updated = "project:config_updated";
inline constexpr std::string_view project_files_synced = "project:files_synced";
inline constexpr std::string_view project_env_changed = "project:env_changed";
inline constexpr std::string_view project_file_sync_kept = "project:file_sync_kept";
// Here the area itself has an underscore, so the colon stands for the second one of the
// identifier: "project_groups:created".
inline constexpr std::string_view project_groups_created = "project_groups:created";
inline constexpr std::string_view project_groups_updated = "project_groups:updated";
inline constexpr std::string_view project_groups_deleted = "project_groups:deleted";
inline constexpr std::string_view substrate_project_fetch_status = "substrate:project_fetch_status";
inline constexpr std::string_view config_sync_failed = "config:sync_failed";
inline constexpr std::string_view git_fetch_complete = "git:fetch_complete";
// If these are emitted faster than the web view takes them, a full queue drops the newest ones and
// keeps those already waiting, so the last step of a run can be the one that is lost.
inline constexpr std::string_view clone_progress = "clone:progress";
inline constexpr std::string_view import_progress = "import:progress";

// Environments and local domains.
inline constexpr std::string_view environments_created = "environments:created";
inline constexpr std::string_view environments_updated = "environments:updated";
inline constexpr std::string_view environments_deleted = "environments:deleted";
inline constexpr std::string_view environments_shared_commands_changed = "environments:shared_commands_changed";
inline constexpr std::string_view domains_status_changed = "domains:status_changed";

// Agents, MCP servers, skills and themes.
inline constexpr std::string_view agent_configs_created = "agent_configs:created";
inline constexpr std::string_view agent_configs_updated = "agent_configs:updated";
inline constexpr std::string_view agent_configs_deleted = "agent_configs:deleted";
inline constexpr std::string_view guest_agents_created = "guest_agents:created";
inline constexpr std::string_view guest_agents_deleted = "guest_agents:deleted";
inline constexpr std::string_view mcp_servers_changed = "mcp_servers:changed";
inline constexpr std::string_view skills_changed = "skills:changed";
inline constexpr std::string_view themes_changed = "themes:changed";
// The area is "mcp", apart from "mcp_servers" above.
inline constexpr std::string_view mcp_prepare_checkpoint = "mcp:prepare_checkpoint";
inline constexpr std::string_view mcp_prepare_merge = "mcp:prepare_merge";
inline constexpr std::string_view mcp_prepare_pr = "mcp:prepare_pr";
inline constexpr std::string_view excavator_bug_found = "excavator:bug_found";
inline constexpr std::string_view excavator_promote_progress = "excavator:promote_progress";
inline constexpr std::string_view excavator_status = "excavator:status";

// Issues and reviews.
inline constexpr std::string_view issues_changed = "issues:changed";
inline constexpr std::string_view issues_status_groups_changed = "issues:status_groups_changed";
inline constexpr std::string_view issues_auto_update_failed = "issues:auto_update_failed";
inline constexpr std::string_view pr_review_threads_changed = "pr:review_threads_changed";

// Accounts, storage and settings.
inline constexpr std::string_view forge_tokens_changed = "forge:tokens_changed";
inline constexpr std::string_view forge_reconnect_needed = "forge:reconnect_needed";
inline constexpr std::string_view storage_providers_changed = "storage:providers_changed";
inline constexpr std::string_view settings_app_setting_changed = "settings:app_setting_changed";
inline constexpr std::string_view settings_portable_config_updated = "settings:portable_config_updated";

// Sharing, host side, and the guest's local events.
inline constexpr std::string_view sharing_started = "sharing:started";
inline constexpr std::string_view sharing_ended = "sharing:ended";
inline constexpr std::string_view sharing_guest_joined = "sharing:guest_joined";
inline constexpr std::string_view sharing_guest_left = "sharing:guest_left";
inline constexpr std::string_view sharing_write_requested = "sharing:write_requested";
inline constexpr std::string_view sharing_presence = "sharing:presence";
inline constexpr std::string_view sharing_terminal_size = "sharing:terminal_size";
inline constexpr std::string_view sharing_session_ended = "sharing:session_ended";
inline constexpr std::string_view sharing_permission_changed = "sharing:permission_changed";
inline constexpr std::string_view sharing_rejoining = "sharing:rejoining";
inline constexpr std::string_view sharing_rejoined = "sharing:rejoined";
inline constexpr std::string_view sharing_unreadable = "sharing:unreadable";
inline constexpr std::string_view sharing_invite_changed = "sharing:invite_changed";

// Deep links and the sync client (local events).
inline constexpr std::string_view share_link_opened = "share:link-opened";
// Nothing in the name keeps an event local. It stays off the bus only when sent with
// emit_local_event; emit_event would hand the same name and payload to the web-remote clients as
// well.
inline constexpr std::string_view auth_ticket_received = "auth:ticket-received";
inline constexpr std::string_view connect_completed = "connect:completed";
inline constexpr std::string_view convex_device_id = "convex:device_id";

// The application.
inline constexpr std::string_view app_error = "app:error";
inline constexpr std::string_view app_network_status = "app:network_status";
// Has no area and no colon. The name check accepts that, since it looks at single characters and
// not at the "area:event" form.
inline constexpr std::string_view update_available = "update-available";
// The hyphen is in the area and the colon follows it, so the string cannot be worked out from the
// identifier, where both are underscores.
inline constexpr std::string_view startup_migration_event = "startup-migration:event";
inline constexpr std::string_view menu_about = "menu:about";
inline constexpr std::string_view menu_settings = "menu:settings";
// Hyphens after the colon, where app_network_status keeps its underscore. Both spellings pass the
// name check, so a string that differs from the listener's in this way is sent without any warning
// in the log.
inline constexpr std::string_view menu_import_folder = "menu:import-folder";
inline constexpr std::string_view menu_open_recording = "menu:open-recording";
inline constexpr std::string_view menu_clone_repository = "menu:clone-repository";
inline constexpr std::string_view menu_feedback = "menu:feedback";

// A view that was not handed some events ({"missed":N}): it reads what it
// shows again.
inline constexpr std::string_view web_remote_events_missed = "web_remote:events_missed";

}  // namespace quaverlin::events::names
