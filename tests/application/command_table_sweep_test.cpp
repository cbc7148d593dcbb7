// Every row of the application's command table that the web remote may call,
// called once over the web remote with valid arguments on a real project and
// session: the name is known, the answer has the shape the row promises, and
// no failure carries the text of a C++ exception. Rows that reach outside
// services talk to a local stand-in that knows nothing, and must refuse
// clearly. A row added to the table without a case here fails the test, so
// no row goes untested by name. The rows that read the desktop machine's own
// files are called once through the desktop route instead, and must be
// refused over the web remote.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "application/environment_wiring.hpp"
#include "commands/command_table.hpp"
#include "domains/domain_system.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "session_registry/post_create.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

using session_commands::testing::SessionRemote;
using web_remote::json_string;

// What a row answers: a value of one JSON kind, or a failure in words.
enum class Shape { object, array, null, boolean, string, number, refusal };

// One call of the sweep and what it must answer. The cases share one Sweep and run in the order of
// their list, so a case may build on earlier ones: "create_project_group" keeps its id as "group",
// and "update_project_group" and "delete_project_group" use it as ${group}. A case that uses a
// kept name must stand after the one that keeps it, or the mark stays in the text and the
// parameters are no longer JSON.
struct Case {
  const char* name;
  // Parameters as JSON text; "${name}" stands for a value the fixture or an
  // earlier case produced, as a JSON string.
  std::string params;
  // With `refusal` the row has to fail; with any other shape it has to succeed and answer a value
  // of that kind.
  Shape shape;
  // Keeps the answer's "id" under this name for later cases.
  const char* keep_id = "";
};

// Compares only the outermost kind: an empty object and a full one both pass as `object`, and what
// they hold is not looked at. For `refusal` the result is false whatever the value, so a row that
// answers although it should refuse fails the test through this same check.
bool has_shape(const json::Value& value, Shape shape) {
  switch (shape) {
    case Shape::object: return value.is_object();
    case Shape::array: return value.is_array();
    case Shape::null: return value.is_null();
    case Shape::boolean: return value.is_bool();
    case Shape::string: return value.is_string();
    case Shape::number: return value.is_number();
    case Shape::refusal: return false;
  }
  // Each Shape returns inside the switch; this line gives a result for a value that is none of the
  // enumerators.
  return false;
}

// Texts that only a C++ exception's what() or a library's internals write.
bool looks_like_exception_text(const std::string& text) {
  // The markers are searched anywhere in the text and with exact case. A refusal that reads "stoi"
  // is caught, since some standard libraries give just the function's name as the text of a failed
  // conversion, while "no such account" passes. A row's own wording must stay clear of these
  // markers too, because the search cannot tell who wrote them.
  for (const char* marker : {"basic_string", "std::", "_M_", "map::at", "vector::", "bad_optional_access",
                             "bad_variant_access", "bad_function_call", "stoi", "stoul", "stoll", "bad_alloc",
                             "filesystem error", "json.exception", "what():"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The fixture: a project cloned from a local origin, one session of it with
// its worktree, the application's terminals, processes and domain system,
// and a stand-in for every outside service.
struct Sweep {
  // Builds everything the cases rely on, in an order that matters. The members, `fx` among them,
  // are constructed before this body runs, so the variables set here reach only what reads them
  // from now on: the domain system started below and the rows called later. The session is created
  // last, through the same route the sweep uses, once the state has its sessions and is marked
  // ready.
  Sweep() {
    for (const char* variable : {"QUAVERLIN_SKILLS_REGISTRY_URL", "QUAVERLIN_MCP_CATALOGUE_URL",
                                 "QUAVERLIN_GITHUB_RAW_URL", "QUAVERLIN_NPM_REGISTRY_URL", "QUAVERLIN_PYPI_URL"}) {
      env.set(variable, stand_in.origin());
    }
    // A temporary directory into which nothing is put here, so a skills tool installed on the
    // machine is not picked up from this setting.
    env.set("QUAVERLIN_SKILLS_TOOL_DIR", no_tools.path().string());
    // Without a display the domain set-up asks for nothing: it lists the
    // steps for root instead.
    env.set("DISPLAY", std::nullopt);
    // Its domain system serves on free ports: others run side by side.
    env.set("QUAVERLIN_DNS_PORT", "0");
    // Port 0 asks the system for a free port at bind time, so tests running side by side do not
    // compete for a fixed number.
    env.set("QUAVERLIN_PROXY_PORT", "0");
    // Cleared together with DISPLAY above, because on a Wayland desktop this variable names a
    // display even when DISPLAY is unset.
    env.set("WAYLAND_DISPLAY", std::nullopt);
    // The state is filled by hand instead of by a start-up run. The data directory, the slots, the
    // sessions and the domain system are put in place first, and the ready mark comes last, so
    // nothing that goes by the mark finds the state half filled.
    auto& state = fx.state();
    state.publish_data_dir(fx.remote.app.env().data_dir());
    install_application_slots(state, fx.remote.app.env().data_dir());
    state.publish_sessions(fx.manager);
    start_local_domain_system(state);
    state.startup_gate().mark_app_ready();
    // The new session's set-up runs beside the sweep: the rows that need it
    // ended (a retry of the init commands) wait for it below.
    session_commands::set_launch_hook([this](session_commands::LaunchPoint at, const std::string& id) {
      // The hook is called for launch points in general; only the one at which the set-up reaches
      // its init step is recorded here.
      if (at != session_commands::LaunchPoint::setup_init) return;
      // The set-up runs beside this constructor, so its insert and the look-up in the polling
      // below have to share a lock.
      std::lock_guard lock(setup_mutex);
      setup_began.insert(id);
    });
    // This goes through the same dispatch as the cases, with an environment of the fixture's
    // project. If it fails there is no session to sweep, so the exception ends the test here
    // instead of letting nearly every later case fail for the same reason.
    const auto created = call("create_session", R"({"request":{"agent_config_id":"cfg-claude","environment_id":)" +
                                                    json_string(fx.environment_id) + "}}");
    if (!created || !created->is_object()) throw std::runtime_error("create_session failed");
    session = created->find("id")->as_string();
    worktree = fx.worktree_of(session).string();
    // The worktree may be filled after the answer has come. README.md serves as the sign that its
    // files are there, and many of the cases below read or diff that very file.
    SessionRemote::eventually([&] { return std::filesystem::exists(std::filesystem::path(worktree) / "README.md"); });
    // Once its set-up began, the session takes a run of its own only when
    // that one has ended.
    SessionRemote::eventually([&] {
      // The lock is held for one look only and released when the predicate returns, so the hook
      // can record the session between two polls.
      std::lock_guard lock(setup_mutex);
      return setup_began.contains(session);
    });
    // Succeeds once the launch's own set-up run no longer holds the session. The wait above has to
    // come first: before that run began the session would be free as well, and this wait would end
    // too early. "retry_init_commands" could then meet the launch's run still under way. Only the
    // success is of interest; the result itself is dropped at once.
    SessionRemote::eventually(
        [&] { return session_registry::begin_exclusive_session_setup_run(*fx.manager, session).has_value(); });
    // The hook is global and captures `this`. It is taken out as soon as it has served, so the
    // sessions that later cases create no longer call into this object.
    session_commands::set_launch_hook(nullptr);
    // The values are plain text, not JSON; expand() adds the quotes and escapes. These names are
    // there from the start, "head" joins them below, "readme" is added by the test, and the rest
    // come from cases that keep an id.
    vars = {{"project", fx.project_id},       {"session", session},           {"worktree", worktree},
            {"environment", fx.environment_id}, {"stand_in", stand_in.origin()}, {"origin", fx.origin->url("widget.git")},
            {"local_repo", local_repo.path().string()}};
    // A second repository with one commit, apart from the fixture's project. The cases that
    // analyze, import or add a folder use it, so they do not touch the project that the other
    // cases need.
    local_repo.commit_file("notes.txt", "notes\n", "first");
    // Work of the session's own for its checkpoint to hold.
    std::ofstream(std::filesystem::path(worktree) / "sweep.txt") << "swept\n";
    // git ends its output with a newline, which the loop below removes so that ${head} is exactly
    // the object id. The file written above is not committed, so it does not move HEAD: this is
    // the commit the worktree stood on when the sweep began. The commit and file rows ask for it
    // by id, whatever the cases before them have committed.
    auto head = quaverlin::testing::run_git(worktree, {"rev-parse", "HEAD"});
    while (!head.empty() && head.back() == '\n') head.pop_back();
    vars["head"] = head;
  }
  // Runs while all members still exist, so the terminals and the domain system are stopped before
  // the state that holds them goes. The sweep can end early at an ASSERT, for example between
  // "pty_spawn" and "pty_kill", and then this is where the child process is ended. Clearing the
  // hook again covers that nothing may call into the object from here on.
  ~Sweep() {
    session_commands::set_launch_hook(nullptr);
    if (auto terminals = fx.state().terminals()) terminals->shutdown_all();
    if (auto domains = fx.state().domains()) domains->stop();
  }

  // Calls a row as a web client would: the result is the row's JSON value, or the error text in
  // its place. `params` must be valid JSON with its marks already expanded, since the parsed value
  // is used without a check.
  commands::RemoteAnswer call(std::string_view name, const std::string& params) {
    return application::application_command_table()->dispatch_web_remote(fx.state(), name, *json::parse(params));
  }

  // Puts the known values into a case's parameters. With "project" set to p1, {"id":${project}}
  // becomes {"id":"p1"}: json_string brings the quotes and escapes a path with special characters,
  // so the cases write their marks without quotes around them. A mark whose name is not in `vars`
  // is left as it stands.
  std::string expand(std::string text) const {
    for (const auto& [name, value] : vars) {
      const std::string mark = "${" + name + "}";
      // Replaces each occurrence of one mark, starting the search from the front again after every
      // replacement. That comes to an end because no value contains its own mark; a value added to
      // `vars` has to keep to this.
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), json_string(value));
      }
    }
    return text;
  }

  quaverlin::testing::ScopedEnv env;
  // Gives the same 404 to each request, whatever its path or method. A row that needs a real
  // answer from outside must turn this into a refusal in words, while one that can do without may
  // still succeed: "get_skill_detail" is expected to answer an object.
  quaverlin::testing::RecordingHttpServer stand_in{
      [](const quaverlin::testing::RecordedRequest&) { return quaverlin::testing::CannedReply{404, "not found"}; }};
  quaverlin::testing::TempDir no_tools;
  SessionRemote fx;
  quaverlin::testing::RepoBuilder local_repo = quaverlin::testing::RepoBuilder::init(fx.root() / "local");
  std::string session;
  std::string worktree;
  // Grows during the sweep: a case with a `keep_id` stores its answer's id here, and the
  // parameters of the cases after it are expanded with it.
  std::map<std::string, std::string> vars;
  // Guards `setup_began`, which the launch hook fills while the constructor polls it. Nothing else
  // in Sweep is shared with the hook.
  std::mutex setup_mutex;
  std::set<std::string> setup_began;
};

// In the order they run: reads first, then what changes the project and the
// session, then what removes them.
std::vector<Case> cases() {
  using enum Shape;
  // These three are members of a JSON object without the braces, so that a case can join them: "{"
  // + s + "," + p + "}" gives an object with both ids. The marks stay unexpanded here, because
  // this list is built without a Sweep and some of the ids exist only once earlier cases have run.
  const std::string s = R"("session_id":${session})";
  const std::string p = R"("project_id":${project})";
  const std::string w = R"("path":${worktree})";
  return {
      // The application and its settings.
      {"get_web_remote_status", "{}", object},
      {"get_mcp_server_status", "{}", object},
      {"get_portable_config", "{}", object},
      {"get_settings_load_error", "{}", null},
      {"get_app_setting", R"({"key":"sweep"})", null},
      {"set_app_setting", R"({"key":"sweep","value":"on"})", null},
      {"get_network_status", "{}", boolean},
      {"get_local_ip", "{}", string},
      {"list_monospace_fonts", "{}", array},
      {"get_available_agents", R"({"extra":1})", array},  // any payload is answered
      {"get_gemini_trusted_folders", "{}", object},
      {"check_agent_program", R"({"program":"/bin/sh"})", object},
      {"get_sandbox_status", "{}", object},
      {"update_tray_state", R"({"state":"idle"})", null},
      {"set_tray_style", R"({"style":"black"})", null},
      {"set_tray_enabled", R"({"enabled":true})", null},
      {"preflight_startup_migration", "{}", object},
      {"run_startup_migration", "{}", object},
      {"list_startup_migration_failures", "{}", array},
      {"count_skipped_startup_migration_sessions", "{}", number},
      {"clear_skipped_startup_migration_sessions", "{}", object},
      {"continue_startup_migration_after_failures", "{}", refusal},
      // Projects.
      {"list_projects", "{}", array},
      // Accounts: nothing here reaches a forge (unknown ids, no checks that ask).
      {"save_forge_token", R"({"hostname":"https://github.com/","forge_type":"github","token":"sweep-token"})", null},
      {"list_forge_tokens", "{}", array},
      {"verify_forge_token", R"({"forge_type":"jira","token":"t","username":"me@example.com"})", string},
      {"update_forge_token", R"({"id":"no-such-account","label":"sweep"})", refusal},
      {"replace_forge_token", R"({"old_id":"no-such-account","new_id":"no-such-account"})", refusal},
      {"check_forge_token_scopes", R"({"token_id":"no-such-account"})", refusal},
      {"list_forge_repos", R"({"token_id":"no-such-account","page":1})", refusal},
      {"list_forge_workspaces", R"({"token_id":"no-such-account"})", refusal},
      {"list_forge_projects", R"({"token_id":"no-such-account","workspace":"w"})", refusal},
      {"list_taiga_projects", R"({"token_id":"no-such-account"})", refusal},
      {"delete_forge_token", R"({"id":"no-such-account"})", null},
      {"get_project", R"({"id":${project}})", object},
      {"analyze_folder", R"({"path":${local_repo}})", object},
      {"get_project_config", "{" + p + "}", object},
      {"get_project_code_consent", "{" + p + "}", object},
      {"set_project_code_consent", "{" + p + R"(,"allowed":true})", object},
      {"detect_project_tools", "{" + p + "}", array},
      {"get_shared_commands_status", "{" + p + "}", array},
      {"list_project_fetch_status", "{}", array},
      {"check_project_deletion_safety", "{" + p + "}", object},
      {"list_project_env_var_names", "{" + p + "}", array},
      {"scan_copy_pattern_files", "{" + p + "}", array},
      {"list_copy_pattern_file_meta", "{" + p + "}", array},
      {"read_env_file", "{" + p + R"(,"pattern":".env"})", array},
      {"write_env_file", "{" + p + R"(,"pattern":".env","entries":[{"key":"A","value":"1"}]})", object},
      {"delete_copy_pattern_file_cmd", "{" + p + R"(,"pattern":".env","name":".env"})", null},
      {"list_project_groups", "{}", array},
      {"create_project_group", R"({"name":"sweep"})", object, "group"},
      {"update_project_group", R"({"id":${group},"name":"swept","sort_order":1})", object},
      {"set_project_group", "{" + p + R"(,"group_id":${group}})", null},
      {"set_selected_status_group", "{" + p + R"(,"group_name":"todo"})", null},
      {"set_issue_tracker_token", "{" + p + R"(,"token_id":null})", null},
      {"update_project", R"({"id":${project},"update":{"name":"widget"}})", object},
      {"update_project_config", "{" + p + R"(,"config":{}})", null},
      {"allocate_project_domains", "{" + p + "}", null},
      {"import_project", R"({"request":{"path":${local_repo}}})", refusal},
      {"create_project", R"({"project":{"name":"plain","path":${local_repo}}})", object, "plain"},
      {"create_new_project", R"({"request":{"token_id":"none","repo_name":"fresh","is_personal":true,"private":true}})", refusal},
      {"clone_repository", R"({"clone_url":${stand_in},"owner":"acme","repo_name":"absent"})", refusal},
      {"cancel_clone", R"({"id":"no-clone"})", null},
      // Agents and MCP servers.
      {"list_agent_configs", "{}", array},
      {"create_agent_config", R"({"config":{"name":"Sweep","agent_type":"codex","executable_path":"/bin/true"}})",
       object, "agent"},
      {"get_agent_config", R"({"id":${agent}})", object},
      {"update_agent_config", R"({"id":${agent},"update":{"name":"Swept"}})", object},
      {"get_guest_agents", R"({"parent_session_id":${session}})", array},
      {"create_guest_agent", R"({"parent_session_id":${session},"agent_config_id":"cfg-claude","agent_type":"claude-code"})",
       object, "guest"},
      {"delete_guest_agent", R"({"id":${guest}})", null},
      {"add_custom_mcp_server",
       R"({"name":"sweep","transport_type":"stdio","command":"/bin/true","args":[],"url":null,"env_vars":[],)" + p + "}",
       object, "mcp"},
      {"update_mcp_server_env_vars", R"({"id":${mcp},"env_vars":[{"name":"A","value":"1","isSecret":false}]})", null},
      {"list_installed_mcp_servers", "{" + p + "}", array},
      {"list_mcp_recommendations", "{" + p + "}", array},
      {"resync_project_mcp_servers", "{" + p + "}", null},
      {"remove_mcp_server", R"({"id":${mcp}})", null},
      // Storage providers and uploads (the endpoint answers nothing).
      {"list_storage_providers", "{}", array},
      {"create_storage_provider",
       R"({"input":{"label":"sweep","endpoint":"http://127.0.0.1:1","region":"r","bucket":"b","access_key":"AK","secret_key":"SK"}})",
       object, "storage"},
      {"update_storage_provider", R"({"id":${storage},"update":{"label":"swept"}})", null},
      {"test_storage_connection", R"({"id":${storage}})", refusal},
      {"set_account_storage_provider", R"({"token_id":"none","storage_provider_id":null})", refusal},
      {"upload_attachment", "{" + p + R"(,"file_name":"a.png","content_type":"image/png","data":[1],"context":"issue"})",
       refusal},
      {"delete_storage_provider", R"({"id":${storage}})", null},
      // Issues: the project has no tracker, so the tracker's rows refuse.
      {"list_issues", "{" + p + R"(,"state_filter":null,"sort":"created_asc"})", refusal},
      {"get_issue_detail", "{" + p + R"(,"issue_id":"1"})", refusal},
      {"get_issue_tracker_capabilities", "{" + p + "}", refusal},
      {"create_issue", "{" + p + R"(,"title":"t"})", refusal},
      {"update_issue", "{" + p + R"(,"issue_id":"1","expected_updated_at":"2024-01-01T00:00:00Z"})", refusal},
      {"add_issue_comment", "{" + p + R"(,"issue_id":"1","body":"b"})", refusal},
      {"get_issue_form_schema", "{" + p + R"(,"issue_id":null})", refusal},
      {"get_issue_status_groups", "{" + p + "}", object},
      {"list_all_statuses", "{" + p + "}", refusal},
      {"upload_issue_attachment",
       "{" + p + R"(,"issue_id":"1","file_name":"a.txt","content_type":"text/plain","data":[104,105]})", refusal},
      {"delete_issue_attachment", "{" + p + R"(,"issue_id":"1","attachment_id":"a1"})", refusal},
      {"get_awesome_mcp_list", "{}", refusal},
      {"get_awesome_mcp_server_detail", R"({"repo_url":"https://github.com/acme/server","source_url":null})", object},
      // Skills and themes, against stand-ins.
      {"check_skills_available", "{" + p + "}", object},
      {"list_installed_skills", "{" + p + "}", array},
      {"list_global_skills", "{}", array},
      {"search_skills", R"({"query":"lint"})", refusal},
      {"get_skill_detail", R"({"source":"acme/skills","skill_id":"lint"})", object},
      {"install_skill", "{" + p + R"(,"source":"acme/skills","skill_name":"lint","global":false})", refusal},
      {"check_skill_updates", "{" + p + "}", refusal},
      {"update_skills", "{" + p + R"(,"global":false})", refusal},
      {"remove_skill", "{" + p + R"(,"skill_name":"lint","global":false})", refusal},
      {"search_registry_themes", R"({"query":"dark","registry_url":${stand_in}})", refusal},
      {"get_extension_detail", R"({"namespace":"acme","name":"dark","registry_url":${stand_in}})", refusal},
      {"fetch_extension_readme", R"({"readme_url":${stand_in}})", refusal},
      {"install_theme_extension",
       R"({"download_url":${stand_in},"extension_id":"acme.dark","themes":[{"label":"Dark","theme_type":"dark","path":"t.json"}]})",
       refusal},
      {"uninstall_theme_extension", R"({"extension_id":"acme.dark"})", null},
      {"load_theme_json", R"({"theme_id":"acme.dark/Dark"})", refusal},
      // Environments, domains, logs.
      {"list_environments", "{" + p + "}", array},
      {"get_environment", R"({"id":${environment}})", object},
      {"create_environment", R"({"environment":{)" + p + R"(,"name":"second"}})", object, "environment2"},
      {"update_environment", R"({"id":${environment2},"update":{"name":"other"}})", object},
      {"delete_environment", R"({"id":${environment2}})", null},
      {"get_domain_status", "{}", object},
      {"list_domain_routes", "{}", array},
      {"add_domain_route", R"({"subdomain":"sweep","target_host":"127.0.0.1","target_port":5173})", null},
      {"remove_domain_route", R"({"subdomain":"sweep"})", null},
      {"generate_certificate", R"({"domains":["sweep.localhost"]})", object},
      {"diagnose_dns_conflict", "{}", null},
      {"is_session_domain_active", "{" + s + "}", boolean},
      {"start_session_domain", "{" + s + R"(,"command_names":[]})", string},
      {"stop_session_domain", "{" + s + "}", null},
      {"get_session_logs", "{" + s + "}", array},
      {"clear_session_logs", "{" + s + "}", null},
      {"retry_init_commands", "{" + s + "}", null},
      // Sessions.
      {"list_sessions", "{}", array},
      {"get_session", "{" + s + "}", object},
      {"is_session_closed_cmd", "{" + s + "}", boolean},
      {"get_session_branch_context", "{" + s + "}", object},
      {"ensure_session_worktree", "{" + s + "}", string},
      {"rename_session", "{" + s + R"(,"title":"Swept"})", null},
      {"update_session_model", "{" + s + R"(,"model":"opus"})", null},
      {"list_substrate_sessions_for_project", "{" + p + "}", array},
      {"list_substrate_sessions_for_launch_source", "{" + p + R"(,"branch_name":"main"})", array},
      {"list_substrate_base_update_progress", "{}", array},
      {"list_deleted_sessions", "{" + p + "}", array},
      {"get_session_external_branch_state", "{" + s + "}", object},
      {"import_session_external_commits", "{" + s + "}", object},
      {"discard_session_external_commits", "{" + s + "}", boolean},
      {"get_session_pull_request", "{" + s + "}", null},
      {"clear_session_pr", "{" + s + "}", null},
      {"get_session_anchor_commit", "{" + s + "}", object},
      {"get_session_published_oid", "{" + s + "}", null},
      {"save_wm_layout_state", "{" + s + R"(,"layout":{"active_mode":"tabs"}})", null},
      {"load_wm_layout_state", "{" + s + "}", object},
      {"load_latest_wm_layout_state", "{}", object},
      {"excavator_start", "{" + p + "," + s + "}", object},
      {"excavator_get_status", "{" + s + "}", object},
      {"excavator_get_bugs", "{" + s + "}", array},
      {"excavator_build_prompt", "{" + s + R"(,"agent_index":0,"total_agents":1})", string},
      {"excavator_promote_bugs", "{" + s + "," + p + R"(,"bug_ids":["none"]})", array},
      {"excavator_stop", "{" + s + "}", null},
      {"excavator_cleanup", "{" + s + "}", null},
      // The session's files, checkpoints and base update.
      {"get_workspace_status", "{" + s + "}", object},
      {"list_workspace_files", "{" + s + "}", array},
      {"get_workspace_file_info", "{" + s + R"(,"file_path":"README.md"})", object},
      {"get_workspace_file_content", "{" + s + R"(,"file_path":"README.md","binary":false})", string},
      {"get_workspace_diff", "{" + s + R"(,"file_path":"README.md","mode":"unified"})", object},
      {"get_workspace_changes", "{" + s + "}", object},
      {"get_session_transactional_state", "{" + s + "}", object},
      // Message proposals: a session without commits of its own has nothing to squash.
      {"generate_pr_autofill", "{" + s + "}", object},
      {"generate_squash_message", "{" + s + "}", refusal},
      {"create_session_checkpoint", "{" + s + R"(,"title":"Sweep","description":"swept"})", object, "checkpoint"},
      {"generate_publish_commit_message", "{" + s + R"(,"target_checkpoint_id":${checkpoint},"regenerate":true})",
       object},
      {"list_session_checkpoints", "{" + s + R"(,"limit":10})", array},
      {"fork_session_from_checkpoint", "{" + s + R"(,"checkpoint_id":${checkpoint}})", object},
      {"get_checkpoint_diff_summary", "{" + s + R"(,"checkpoint_id":${checkpoint}})", object},
      {"get_checkpoint_file_diff", "{" + s + R"(,"checkpoint_id":${checkpoint},"file_path":"README.md","mode":"unified"})",
       object},
      {"restore_session_checkpoint", "{" + s + R"(,"checkpoint_id":${checkpoint}})", object},
      // Pull requests: the project's origin is no forge, so every read refuses.
      {"list_project_pull_requests", "{" + p + "}", refusal},
      {"get_pull_request_detail", "{" + p + R"(,"pr_number":1})", refusal},
      {"list_pull_request_files", "{" + p + R"(,"pr_number":1})", refusal},
      {"get_pull_request_checks", "{" + p + R"(,"sha":"abc"})", refusal},
      {"get_check_log_tail", "{" + p + R"(,"check_id":"1"})", refusal},
      {"list_review_threads", "{" + p + R"(,"pr_number":1,"pr_author":"me"})", refusal},
      {"load_pr_review_data", "{" + p + R"(,"pr_number":1})", refusal},
      {"get_forge_username", "{" + p + "}", refusal},
      {"create_review_comment",
       "{" + p + R"(,"pr_number":1,"head_sha":"abc","comment":{"path":"README.md","line":1,"body":"x"}})", refusal},
      {"reply_to_thread", "{" + p + R"(,"pr_number":1,"reply":{"thread_id":"t","body":"x"}})", refusal},
      {"edit_review_comment", "{" + p + R"(,"pr_number":1,"edit":{"thread_id":"t","comment_id":"c","body":"x"}})",
       refusal},
      {"mark_thread_ready", "{" + p + R"(,"pr_number":1,"thread_id":"t","body":"x"})", refusal},
      {"sign_off_thread", "{" + p + R"(,"pr_number":1,"thread_id":"t","body":"x"})", refusal},
      {"reject_thread", "{" + p + R"(,"pr_number":1,"thread_id":"t","body":"x"})", refusal},
      {"approve_pull_request_review", "{" + p + R"(,"pr_number":1})", refusal},
      {"request_changes_review", "{" + p + R"(,"pr_number":1,"body":"x"})", refusal},
      {"refresh_pull_request", "{" + s + "}", null},
      {"detect_project_forge", "{" + p + "}", null},
      {"detect_forge_from_path", R"({"path":"/nonexistent/folder"})", refusal},
      {"prepare_session_merge", "{" + s + R"(,"source_checkpoint_id":${checkpoint}})", refusal},
      {"create_session_merge_checkpoint", "{" + s + R"(,"source_checkpoint_id":${checkpoint},"title":"merge"})", refusal},
      {"abandon_session_merge", "{" + s + "}", boolean},
      {"choose_session_merge_side", "{" + s + R"(,"file_path":"README.md","side":"source"})", refusal},
      {"get_session_base_update_state", "{" + s + "}", object},
      {"get_session_dag_merge_state", "{" + s + "}", null},
      {"get_session_base_merge_file_diffs", "{" + s + R"(,"path":"README.md"})", null},
      {"start_session_base_update", "{" + s + "}", refusal},
      {"run_session_base_update", "{" + s + "}", refusal},
      {"resume_session_base_update", R"({"payload":{"sessionId":${session},"resolutions":[]}})", refusal},
      {"renew_session_base_update_lease", "{" + s + "}", refusal},
      {"send_base_update_conflict_prompt_to_agent", "{" + s + "}", refusal},
      {"cancel_session_base_update", "{" + s + "}", refusal},
      {"apply_checkpoint_resolutions", "{" + s + R"(,"checkpoint_id":${checkpoint},"resolutions":[]})", refusal},
      {"drop_checkpoint_with_cascade", "{" + s + R"(,"checkpoint_id":${checkpoint}})", object},
      {"restore_session_to_base", "{" + s + "}", null},
      {"update_session_base_branch", "{" + s + R"(,"base_branch":"main"})", null},
      // git on the session's worktree.
      {"git_get_user_config", "{" + w + "}", object},
      {"git_set_user_config", "{" + w + R"(,"name":"Sweep","email":"sweep@example.com"})", null},
      {"git_remote_url", "{" + w + "}", string},
      {"git_detect_merge_tools", "{}", array},
      {"git_detect_branches", "{" + w + "}", array},
      {"git_list_target_branches", "{" + w + "}", array},
      {"git_list_refs", "{" + w + "}", array},
      {"git_branch_ahead_behind", "{" + w + R"(,"source":"HEAD","target":"main"})", object},
      {"git_detect_version_files", "{" + w + "}", array},
      {"git_commit_log", "{" + w + R"(,"offset":0,"limit":10})", object},
      {"git_file_log", "{" + w + R"(,"file_path":"README.md","offset":0,"limit":10})", object},
      {"git_commit_detail", "{" + w + R"(,"oid":${head}})", object},
      {"git_list_files_at_commit", "{" + w + R"(,"oid":${head}})", array},
      {"git_commit_file_diff", "{" + w + R"(,"oid":${head},"file_path":"README.md"})", string},
      {"git_commit_file_semantic_diff", "{" + w + R"(,"oid":${head},"file_path":"README.md"})", object},
      {"git_diff_between_refs", "{" + w + R"(,"base_ref":"main","head_ref":"HEAD","file_path":"README.md","context_lines":3})", string},
      {"git_semantic_diff_between_refs", "{" + w + R"(,"base_ref":"main","head_ref":"HEAD","file_path":"README.md"})",
       object},
      {"git_read_file_at_rev", "{" + w + R"(,"rev":"HEAD","file_path":"README.md"})", object},
      {"git_read_binary_file", "{" + w + R"(,"file_path":"README.md"})", string},
      {"git_file_info", "{" + w + R"(,"file_path":"README.md"})", object},
      {"git_blame_file", "{" + w + R"(,"file_path":"README.md"})", array},
      {"git_get_conflicts", "{" + w + "}", array},
      {"git_get_merge_state", "{" + w + "}", object},
      {"git_get_status", "{" + w + "}", object},
      {"git_fetch", "{" + w + "," + p + "}", null},
      {"git_commit", "{" + w + R"(,"message":"sweep")" + "," + s + "}", string},
      {"git_merge_branch", "{" + w + R"(,"branch_name":"main"})", string},
      {"git_merge_from_base", "{" + w + R"(,"base_branch":"main"})", string},
      {"git_integrate_from_base", "{" + w + R"(,"base_branch":"main"})", string},
      {"git_rebase", "{" + w + R"(,"base_branch":"main"})", string},
      {"git_continue_rebase", "{" + w + "}", refusal},
      {"git_abort_rebase", "{" + w + "}", refusal},
      {"git_resolve_conflict", "{" + w + R"(,"file_path":"README.md","strategy":"ours"})", refusal},
      {"git_abort_merge", "{" + w + "}", refusal},
      {"git_complete_merge", "{" + w + R"(,"message":"merge"})", refusal},
      {"git_bump_version", "{" + w + R"(,"files":[],"old_version":"1.0.0","new_version":"1.0.1"})", refusal},
      {"git_check_release_tag", "{" + w + R"(,"tag_name":"v-sweep"})", null},
      {"git_create_tag", "{" + w + "," + p + R"(,"tag_name":"v-sweep","message":"sweep"})", null},
      {"git_promote_branch", "{" + w + "," + p + R"(,"source_branch":"main","target_branch":"release"})", refusal},
      {"push_project_branch", "{" + p + R"(,"branch":"main"})", null},
      {"publish_session_branch", "{" + s + R"(,"target_checkpoint_id":${checkpoint},"commit_message":"sweep"})", refusal},
      // The session's pull request: its branch is published, then the forge
      // refuses (the origin is no forge); without a pull request there is
      // nothing to merge on a forge, and a squash needs its message.
      {"create_pull_request", R"({"request":{)" + s + R"(,"title":"Sweep","description":"","base_branch":"main",)"
       R"("draft":false,"target_checkpoint_id":${checkpoint}}})", refusal},
      {"merge_pull_request", "{" + s + R"(,"delete_branch":null,"squash":true})", refusal},
      {"merge_to_parent", "{" + s + R"(,"base_branch":"main","squash":true,"squash_message":"  "})", refusal},
      // Terminals and recordings.
      {"get_login_shell", "{}", string},
      {"pty_spawn",
       R"({"session_id":"sweep-pty","command":"/bin/sh","args":["-c","exec cat"],"cwd":${worktree},"cols":80,"rows":24})",
       string},
      {"pty_write", R"({"session_id":"sweep-pty","data":[104,105,10]})", null},
      {"pty_resize", R"({"session_id":"sweep-pty","cols":100,"rows":30})", null},
      {"pty_get_state", R"({"session_id":"sweep-pty"})", string},
      {"pty_signal_user_typing", R"({"session_id":"sweep-pty"})", null},
      {"pty_get_scrollback", R"({"session_id":"sweep-pty"})", array},
      {"pty_get_scrollback_at_offset", R"({"session_id":"sweep-pty","run":1,"since":0})", object},
      {"pty_append_history", R"({"session_id":"sweep-pty","lines":[{"ts":1,"text":"hi"}]})", null},
      {"pty_get_history", R"({"session_id":"sweep-pty"})", array},
      {"write_recording_keyframe", R"({"session_id":"sweep-pty","data":"frame"})", null},
      {"get_recording_info", R"({"session_id":"sweep-pty"})", object},
      {"get_recording_data", R"({"session_id":"sweep-pty"})", array},
      {"pty_kill", R"({"session_id":"sweep-pty"})", null},
      {"pty_paste_image", R"({"data":[137,80,78,71,13,10,26,10],"mime_type":"image/png"})", string},
      {"fork_session_from_recording_time", "{" + s + R"(,"recording_abs_time_ms":0})", refusal},
      // New sessions of other kinds, then branch changes and the ends.
      {"create_session", R"({"request":{"agent_config_id":"cfg-claude","environment_id":${environment}}})", object},
      {"create_session_for_issue", R"({"request":{)" + p + R"(,"issue_id":"ISSUE-1","agent_config_id":"cfg-claude"}})",
       refusal},
      {"create_session_for_pr", R"({"request":{)" + p + R"(,"pr_number":1,"agent_config_id":"cfg-claude"}})", refusal},
      {"link_session_to_issue", "{" + s + "," + p + R"(,"issue_id":"ISSUE-1"})", refusal},
      {"open_substrate_session",
       R"({"request":{)" + p + R"(,"short_sid":"zzzzzzzz","agent_config_id":"cfg-claude"}})", refusal},
      {"persist_session_branch", "{" + s + R"(,"branch_name":"sweep/kept"})", null},
      {"rename_session_branch", "{" + s + R"(,"new_branch_name":"sweep/renamed"})", object},
      {"switch_session_branch", "{" + s + R"(,"target_branch":"feature/login"})", null},
      {"check_session_deletion_safety", "{" + s + "}", object},
      {"close_session", "{" + s + "}", null},
      {"delete_session", "{" + s + R"(,"delete_remote_branch":false})", object},
      {"restore_session", "{" + s + "}", object},
      // Only a deleted session can go for good; the restored one is refused.
      {"permanently_delete_session", "{" + s + R"(,"delete_remote_branch":false})", refusal},
      {"safe_delete_quarantined_session", "{" + s + "}", refusal},
      {"create_session_for_branch",
       R"({"request":{)" + p + R"(,"branch_name":"feature/login","agent_config_id":"cfg-claude"}})", object},
      {"delete_agent_config", R"({"id":${agent}})", null},
      {"delete_project_group", R"({"id":${group}})", null},
      {"delete_project", R"({"id":${plain}})", null},
      {"delete_project_with_cleanup", "{" + p + R"(,"delete_files":false})", null},
      {"wait_for_startup_ready", "{}", null},
  };
}

// Rows of the desktop only, with the desktop's argument keys, called through
// the desktop route on the same project, which has neither an account to
// upload to nor a tracker.
std::vector<Case> desktop_cases() {
  using enum Shape;
  // The desktop route takes its keys in camel case, "projectId" where the web remote cases above
  // have "project_id". The same mark is used for the value, so both routes are asked about the
  // same project.
  const std::string p = R"("projectId":${project})";
  // ${readme} is put into `vars` by the test just before these cases are expanded. It names the
  // worktree's README.md, which the fixture has waited for, so a refusal cannot be put down to a
  // file that is not there.
  return {
      {"upload_attachment_from_path", "{" + p + R"(,"filePath":${readme},"context":"pull_request"})", refusal},
      {"upload_issue_attachment_from_path", "{" + p + R"(,"issueId":"1","filePath":${readme}})", refusal},
  };
}

// Works in three steps. The table and the cases are first compared in both directions, so neither
// can hold a name the other lacks. The desktop rows are called next, while the project and the
// session still exist. The web remote cases run last, because their final entries close and delete
// the session and then the project.
TEST(CommandTableSweep, EveryRowTheWebRemoteMayCallAnswersInItsShape) {
  Sweep sweep;
  const auto table = application::application_command_table();
  const auto all = cases();
  std::set<std::string> covered;
  for (const auto& c : all) {
    // insert() reports false for a name already in the set, so a second case for the same row is
    // found here. The set is then used below to look for rows that have no case.
    EXPECT_TRUE(covered.insert(c.name).second) << c.name << " has two cases";
    // Catches a case that is left behind when its row is renamed or removed from the table.
    EXPECT_NE(table->find(c.name), nullptr) << c.name << " has a case but no row";
  }
  // Rows without a case: every row the web remote may call must have one.
  for (const auto& name : table->names()) {
    // Asks the dispatch itself whether the web remote may call the row. Only this exact refusal
    // marks a row as closed to it; any other answer, such as a complaint about missing arguments,
    // means that it is open and needs a case. The call is a real one: a row content with a null
    // payload does its work here already, ahead of its case, so such a row has to bear being
    // called twice.
    if (table->dispatch_web_remote(sweep.fx.state(), name, json::Value()) ==
        commands::RemoteAnswer(std::unexpected(std::string(commands::kNotAvailableInWebRemote)))) {
      continue;
    }
    EXPECT_TRUE(covered.contains(name)) << name << " is a row the web remote may call, without a case here";
  }

  // Set before the desktop cases, which are the only ones to use it.
  sweep.vars["readme"] = (std::filesystem::path(sweep.worktree) / "README.md").string();
  for (const auto& c : desktop_cases()) {
    const std::string params = sweep.expand(c.params);
    const auto* row = table->find(c.name);
    // An ASSERT, because the row is dereferenced on the next line. The one in the first loop over
    // the cases can be an EXPECT, as it only compares the pointer.
    ASSERT_NE(row, nullptr) << c.name << " has a case but no row";
    // The flag in the row and what the dispatch does with it are checked separately: this line
    // reads the flag, the next one makes the call.
    EXPECT_FALSE(row->web_remote) << c.name;
    // The parameters are the same as those given to the desktop route below, so it is the route
    // that makes the difference between the two answers.
    EXPECT_EQ(sweep.call(c.name, params),
              commands::RemoteAnswer(std::unexpected(std::string(commands::kNotAvailableInWebRemote))))
        << c.name;
    // The desktop route gives back an envelope: `ok` tells success from failure, and `json` holds
    // the value or the error as text. No envelope at all ends the test, since the lines below read
    // from it.
    const auto answer = table->invoke(sweep.fx.state(), c.name, commands::InvokePayload(*json::parse(params)));
    ASSERT_TRUE(answer.has_value()) << c.name;
    // Adds the row, its parameters and the first 400 characters of the answer to each failure
    // reported in the rest of this turn of the loop. Without it a failed check would not show
    // which case it belongs to.
    SCOPED_TRACE(std::string(c.name) + " " + params + " -> " + answer->json.substr(0, 400));
    if (answer->ok) {
      // Both desktop cases expect a refusal, for which has_shape() is false whatever the value, so
      // a success of either of them is reported here.
      EXPECT_TRUE(has_shape(*json::parse(answer->json), c.shape)) << "the answer is not of the row's shape";
      continue;
    }
    const auto error = json::parse(answer->json);
    // A text that is not JSON, a value that is no object and an object without "message" all end
    // in a null pointer, so the one ASSERT below covers the three.
    const auto* message = error && error->is_object() ? error->find("message") : nullptr;
    ASSERT_TRUE(message != nullptr && message->is_string()) << "a failure says what failed";
    EXPECT_EQ(c.shape, Shape::refusal) << "the row failed";
    EXPECT_FALSE(message->as_string().empty());
    // A refusal of the arguments would otherwise pass for the expected refusal. If a key were
    // misspelled, the row would turn the call away before doing anything, and a case with
    // `refusal` would go through without having tested the row.
    EXPECT_FALSE(message->as_string().starts_with("param '")) << "the case's arguments are not the row's";
    EXPECT_FALSE(looks_like_exception_text(message->as_string())) << "a C++ exception's text reached the window";
  }

  for (const auto& c : all) {
    // Expanded only now and not for the whole list at once, because ids are added as the loop goes
    // on: ${checkpoint} has a value only after "create_session_checkpoint" has answered.
    const std::string params = sweep.expand(c.params);
    const auto answer = sweep.call(c.name, params);
    // Success and failure are brought into one text, so the trace below can show either of them.
    const std::string seen = answer ? json::to_string(*answer) : "error: " + answer.error();
    SCOPED_TRACE(std::string(c.name) + " " + params + " -> " + seen.substr(0, 400));
    if (answer) {
      EXPECT_TRUE(has_shape(*answer, c.shape)) << "the answer is not of the row's shape";
      // An empty name, the default, means that nothing is kept. For "create_agent_config", which
      // keeps "agent", an answer with the id a1 sets vars["agent"] to a1, and the {"id":${agent}}
      // of the next case becomes {"id":"a1"}.
      if (*c.keep_id != '\0') {
        const auto* id = answer->is_object() ? answer->find("id") : nullptr;
        // Ends the test instead of going on, since the later cases that use this id would be left
        // with an unexpanded mark and their parameters could not be parsed.
        ASSERT_TRUE(id != nullptr && id->is_string());
        sweep.vars[c.keep_id] = id->as_string();
      }
      continue;
    }
    const auto& error = answer.error();
    // A failure is right only where the case expects one. The checks after this one apply to
    // expected refusals too, and make sure that the row itself refused and did so in its own
    // words.
    EXPECT_EQ(c.shape, Shape::refusal) << "the row failed";
    EXPECT_FALSE(error.empty());
    // An unknown name, unfit arguments and a row closed to the web remote are all failures as
    // well, and each would satisfy a case that expects `refusal`. This check and the next two rule
    // them out, so what remains is a refusal that came from the row's own work.
    EXPECT_FALSE(error.starts_with("Unknown command")) << "no row answers";
    EXPECT_FALSE(error.starts_with("param '")) << "the case's arguments are not the row's";
    EXPECT_FALSE(error == commands::kNotAvailableInWebRemote);
    // Expected refusals are held to this as well: a row that fails for the right reason but passes
    // on a library's text still fails the test.
    EXPECT_FALSE(looks_like_exception_text(error)) << "a C++ exception's text reached the client";
  }
}

}  // namespace
}  // namespace quaverlin::application
