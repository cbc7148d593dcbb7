// The two routes of the command table: argument reading and its error texts,
// the answer forms, refused and unknown names, and the confinement of paths.

#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/command_row.hpp"
#include "commands/invoke_handler.hpp"
#include "events/event_bus.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::commands {
namespace {

// Throws on malformed JSON with the parser's own message, because dereferencing a result that
// holds an error would be undefined behaviour.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error(value.error().to_string());
  return *value;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test below works on its own
// AppFixture and may change the repository or the settings freely.
class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override { app.show_project(); }

  // Failures come back as plain text in the error side, successes as a JSON value. The params text
  // must itself be valid JSON, since parse() throws otherwise.
  RemoteAnswer remote(std::string_view name, std::string_view params) {
    return app.table().dispatch_web_remote(app.state(), name, parse(params));
  }
  // Two layers of result: an empty optional means that no command has the name, while a command
  // that was found but failed gives an answer with ok false and the error as JSON. Check the
  // optional before reading ok or json.
  std::optional<CommandAnswer> ui(std::string_view name, std::string_view args) {
    return app.table().invoke(app.state(), name, InvokePayload(parse(args)));
  }
  // The result already carries its quotation marks and escapes, so callers splice it bare after
  // the "path" key; adding quotes around it would break the JSON.
  std::string path_json() {
    std::string out;
    json::write_quoted(out, app.repo_path());
    return out;
  }

  testing::AppFixture app;
};

TEST_F(CommandTableTest, WebRemoteAnswersUnknownRefusedAndParameterErrorsAsText) {
  struct Case {
    std::string name;
    std::string params;
    std::string error;
  };
  // Names match exactly, so a capital letter or a trailing space makes one unknown. A refused name
  // is turned away before its parameters are read: open_terminal with path 5 gets the refusal, not
  // a type error. A missing key reads as null, as does any key when the params are an array. With
  // two bad parameters the first one is reported: git_commit with path 7 and a null message
  // complains of path only.
  const Case cases[] = {
      {"nope", "{}", "Unknown command: nope"},
      {"", "{}", "Unknown command: "},
      {"Git_remote_url", "{}", "Unknown command: Git_remote_url"},
      {"git_remote_url ", "{}", "Unknown command: git_remote_url "},
      {"start_web_remote", "null", "Not available in web remote mode"},
      {"open_terminal", "{\"path\":5}", "Not available in web remote mode"},
      {"git_launch_merge_tool", "{}", "Not available in web remote mode"},
      {"launch_session_base_update_merge_tool", "{}", "Not available in web remote mode"},
      {"launch_checkpoint_merge_tool", "{}", "Not available in web remote mode"},
      {"git_remote_url", "{}", "param 'path': invalid type: null, expected a string"},
      {"git_remote_url", "[\"x\"]", "param 'path': invalid type: null, expected a string"},
      {"git_remote_url", "{\"path\":7}", "param 'path': invalid type: integer `7`, expected a string"},
      {"git_commit", "{\"path\":7,\"message\":null}", "param 'path': invalid type: integer `7`, expected a string"},
      {"git_commit_log", "{\"path\":\".\",\"offset\":-1}", "param 'offset': invalid value: integer `-1`, expected usize"},
      {"git_commit_log", "{\"path\":\".\",\"limit\":10.5}",
       "param 'limit': invalid type: floating point `10.5`, expected usize"},
      {"git_diff_between_refs", "{\"path\":\".\",\"base_ref\":\"a\",\"head_ref\":\"b\",\"file_path\":\"f\"}",
       "param 'context_lines': invalid type: null, expected u32"},
      {"set_app_setting", "{\"key\":\"k\",\"value\":5}", "param 'value': invalid type: integer `5`, expected a string"},
      {"git_bump_version", "{\"path\":\".\",\"files\":[\"a\"]}",
       "param 'files': invalid type: string \"a\", expected struct VersionFilePath"},
  };
  for (const auto& c : cases) {
    auto answer = remote(c.name, c.params);
    // Must stop the test rather than go on: reading error() from an answer that holds a value is
    // undefined.
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name << " " << c.params;
  }
}

TEST_F(CommandTableTest, UiRouteNamesTheCamelCaseKeyAndAnswersTheErrorRecord) {
  // Unlike the web remote, this route has no text for an unknown name; the empty optional leaves
  // that to the caller.
  EXPECT_FALSE(ui("nope", "{}"));

  auto missing = ui("git_commit", "{\"path\":\"x\"}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  // An argument error is a bare JSON string, hence the escaped quotes at both ends. The absent key
  // is called missing here, where the web remote reports the same case as a null of the wrong
  // type.
  EXPECT_EQ(missing->json,
            "\"invalid args `message` for command `git_commit`: command git_commit missing required key message\"");

  auto wrong = ui("git_commit", "{\"path\":\"x\",\"message\":\"m\",\"sessionId\":5}");
  EXPECT_EQ(wrong->json,
            "\"invalid args `sessionId` for command `git_commit`: invalid type: integer `5`, expected a string\"");

  // The arguments are well formed here, so the error comes from the command itself and takes the
  // form of a record with kind, code and message instead of a string.
  auto outside = ui("git_remote_url", "{\"path\":\"/\"}");
  EXPECT_FALSE(outside->ok);
  EXPECT_EQ(outside->json,
            R"({"kind":"fault","code":"git","message":"Git error: Access denied: path is outside repository"})");

  auto url = ui("git_remote_url", "{\"path\":" + path_json() + "}");
  // Having no URL to give is a success with null, not an error.
  EXPECT_EQ(*url, (CommandAnswer{true, "null"}));
  auto branches = ui("git_detect_branches", "{\"path\":" + path_json() + "}");
  EXPECT_EQ(*branches, (CommandAnswer{true, "[\"main\",null]"}));
}

TEST_F(CommandTableTest, PathsAreConfinedToKnownRepositories) {
  const auto outside = app.env().root() / "elsewhere";
  std::filesystem::create_directories(outside);
  // A real repository with a commit stands at the outside path, so a refusal can only be due to
  // where it lies, not to something being absent.
  testing::RepoBuilder::init(outside / "repo").commit_file("a", "a", "a");
  // Both links have names inside the repository and targets outside it. A check that compared only
  // the spelled path would let them through; links have to be resolved first.
  std::filesystem::create_symlink(outside / "repo", app.repo().path() / "link-out");
  std::filesystem::create_symlink(outside / "repo" / "a", app.repo().path() / "file-out");

  const std::string denied = "Git error: Access denied: path is outside repository";
  // Four ways to name a folder that is not allowed: its absolute path, a climb with "..", a link
  // inside the repository, and a path that is not absolute. All must give the same text.
  for (const std::string& path : {(outside / "repo").string(), app.repo_path() + "/../elsewhere/repo",
                                  app.repo_path() + "/link-out", std::string("relative")}) {
    std::string quoted;
    json::write_quoted(quoted, path);
    auto answer = remote("git_get_conflicts", "{\"path\":" + quoted + "}");
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), denied) << path;
  }
  // Here the repository path is acceptable and file_path is what leads out, so this exercises a
  // second check, made on the file within the repository.
  for (const char* file : {"../elsewhere/repo/a", "file-out"}) {
    auto answer = remote("git_read_binary_file", "{\"path\":" + path_json() + ",\"file_path\":\"" + file + "\"}");
    ASSERT_FALSE(answer) << file;
    EXPECT_EQ(answer.error(), denied) << file;
  }
  // The counterpart that must succeed, without which a command that refused everything would pass.
  // Contents travel as base64: the six bytes of "hello" and a newline make eight characters with
  // no padding.
  auto inside = remote("git_read_binary_file", "{\"path\":" + path_json() + ",\"file_path\":\"README.md\"}");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, json::Value("aGVsbG8K"));
}

// What a commit of the index would record, read on both routes: each entry
// staged or not; a repository outside the known folders is refused as the
// other git rows refuse it.
TEST_F(CommandTableTest, GitStatusTellsStagedFromUnstagedOnlyInKnownRepositories) {
  // README.md is already committed, so new contents make it modified; staged.txt is new. Only the
  // latter is added to the index, which gives one entry of each kind.
  app.repo().write("staged.txt", "staged\n").write("README.md", "changed\n");
  app.repo().git({"add", "--", "staged.txt"});
  auto status = remote("git_get_status", "{\"path\":" + path_json() + "}");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->find("branch")->as_string(), "main");
  EXPECT_EQ(status->find("repo_state")->as_string(), "clean");
  // Keyed by path, so the comparison does not depend on the order in which the files are listed.
  std::map<std::string, std::pair<std::string, bool>> files;
  for (const auto& file : status->find("files")->as_array()) {
    files[file.find("path")->as_string()] = {file.find("status")->as_string(), file.find("staged")->as_bool()};
  }
  EXPECT_EQ(files, (std::map<std::string, std::pair<std::string, bool>>{{"README.md", {"modified", false}},
                                                                        {"staged.txt", {"added", true}}}));
  auto desktop = ui("git_get_status", "{\"path\":" + path_json() + "}");
  ASSERT_TRUE(desktop && desktop->ok) << (desktop ? desktop->json : "unknown");
  // Compares the serialized text, so both routes must agree on key order as well as on values.
  // Nothing may touch the working tree between the two calls.
  EXPECT_EQ(desktop->json, json::to_string(*status));

  const auto outside = app.env().root() / "elsewhere";
  // The outside repository has a staged file of its own, so there is a status that could be told
  // if the path were let through.
  testing::RepoBuilder::init(outside).write("a", "a\n").git({"add", "--", "a"});
  const CommandAnswer denied{false,
                             R"({"kind":"fault","code":"git","message":"Git error: Access denied: path is outside repository"})"};
  for (const std::string& path : {outside.string(), app.repo_path() + "/../elsewhere", std::string("/")}) {
    std::string quoted;
    json::write_quoted(quoted, path);
    auto refused = remote("git_get_status", "{\"path\":" + quoted + "}");
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), "Git error: Access denied: path is outside repository") << path;
    // Dereferencing at once relies on the command being known on this route, which the desktop
    // call above has already asserted.
    EXPECT_EQ(*ui("git_get_status", "{\"path\":" + quoted + "}"), denied) << path;
  }
}

TEST_F(CommandTableTest, WebRemoteRunsGitCommandsOnTheRepository) {
  app.repo().set_config("user.name", "Local Name");
  auto config = remote("git_get_user_config", "{\"path\":" + path_json() + "}");
  ASSERT_TRUE(config) << config.error();
  // An unset email is answered as null rather than left out, so the record keeps both keys.
  EXPECT_EQ(json::to_string(*config), R"({"name":"Local Name","email":null})");

  // The front end's camelCase keys are read too.
  auto set = remote("git_set_user_config", "{\"path\":" + path_json() + ",\"name\":\"\"}");
  ASSERT_TRUE(set) << set.error();
  // A command with nothing to return still succeeds with JSON null; this is a held value, distinct
  // from an error.
  EXPECT_TRUE(set->is_null());

  // Leaving out offset is accepted, whereas a missing context_lines is an error in the parameter
  // cases above: only some parameters are optional.
  auto log = remote("git_commit_log", "{\"path\":" + path_json() + ",\"limit\":1}");
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->find("total_count")->as_unsigned(), 1U);

  // Strategy names are case-sensitive, so "Ours" is unknown. That the complaint is about the
  // strategy also shows that the camelCase filePath was read.
  auto bad_strategy = remote("git_resolve_conflict",
                             "{\"path\":" + path_json() + ",\"filePath\":\"README.md\",\"strategy\":\"Ours\"}");
  ASSERT_FALSE(bad_strategy);
  EXPECT_EQ(bad_strategy.error(),
            "Git error: Unknown conflict resolution strategy: 'Ours'. Use 'ours', 'theirs', or 'accept'.");

  auto no_version = remote("git_bump_version", "{\"path\":" + path_json() +
                                                   ",\"files\":[],\"old_version\":\"1\",\"new_version\":\"2\"}");
  ASSERT_FALSE(no_version);
  // The missing branch passes argument reading and is refused by the command, so the text starts
  // with "Git error:" and not with "param".
  EXPECT_EQ(no_version.error(), "Git error: expected_branch is required for version bump");

  auto files = remote("git_list_files_at_commit", "{\"path\":" + path_json() + ",\"oid\":\"" +
                                                     app.repo().rev("HEAD") + "\"}");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(json::to_string(*files), R"(["README.md"])");
  auto at_rev = remote("git_read_file_at_rev", "{\"path\":" + path_json() + ",\"rev\":\"HEAD\",\"file_path\":\"README.md\"}");
  ASSERT_TRUE(at_rev) << at_rev.error();
  EXPECT_EQ(at_rev->find("text")->as_string(), "hello\n");

  auto promote = remote("git_promote_branch", "{\"path\":" + path_json() +
                                                  ",\"project_id\":\"missing\",\"source_branch\":\"a\",\"target_branch\":\"b\"}");
  ASSERT_FALSE(promote);
  // The project is looked up before the branches matter: neither "a" nor "b" was created, yet the
  // error names only the project.
  EXPECT_EQ(promote.error(), "Not found: Project not found: missing");
}

TEST_F(CommandTableTest, SettingsCommandsStoreAnnounceAndKeepTheWebRemoteSectionFromWebClients) {
  // Subscribed before the first write, so the change event is already on its way to this receiver
  // when it is read further down.
  auto receiver = app.state().events().bus().subscribe();
  EXPECT_TRUE(remote("get_app_setting", "{\"key\":\"ui_zoom\"}")->is_null());
  ASSERT_TRUE(remote("set_app_setting", "{\"key\":\"ui_zoom\",\"value\":\"\"}"));
  // An empty string is stored as a value and does not clear the setting: the key read as null
  // before the write and reads as "" after it.
  EXPECT_EQ(*remote("get_app_setting", "{\"key\":\"ui_zoom\"}"), json::Value(""));
  // The settings the program keeps for itself stay the desktop's: a web
  // client can neither send the accounts' renewals elsewhere nor read the
  // device's keys.
  for (const char* request : {R"({"key":"account_service_url","value":"https://elsewhere.example"})",
                              R"({"key":"_device_keypair"})", R"({"key":"storage_allowed_endpoint_hosts","value":"x"})"}) {
    // The request text picks the command: the two with a "value" key are writes, the
    // "_device_keypair" one is a read.
    const bool sets = std::string_view(request).find("value") != std::string_view::npos;
    auto refused = remote(sets ? "set_app_setting" : "get_app_setting", request);
    ASSERT_FALSE(refused) << request;
    EXPECT_NE(refused.error().find("is kept by the program itself"), std::string::npos) << refused.error();
  }
  // Waits at most two seconds, so an event that never comes fails the test instead of hanging it.
  auto event = receiver.recv_for(std::chrono::seconds(2));
  ASSERT_TRUE(event.is_event());
  EXPECT_EQ(event.event().event, "settings:app_setting_changed");
  EXPECT_EQ(event.event().payload, R"({"key":"ui_zoom","value":""})");

  auto web = remote("get_portable_config", "null");
  ASSERT_TRUE(web);
  EXPECT_FALSE(web->find("web_remote"));
  // Shows that the web client's answer holds the rest of the configuration and that only the one
  // section is withheld.
  EXPECT_TRUE(web->find("appearance"));
  auto desktop = ui("get_portable_config", "{}");
  EXPECT_NE(desktop->json.find("\"web_remote\""), std::string::npos);

  ASSERT_TRUE(remote("set_selected_status_group", "{\"project_id\":\"p1\",\"group_name\":\"Active\"}"));
  // A second project must not displace the first: the preferences are kept by project id, and a
  // call without group_name leaves an empty object for p2.
  ASSERT_TRUE(remote("set_selected_status_group", "{\"project_id\":\"p2\"}"));
  auto config = remote("get_portable_config", "{}");
  ASSERT_TRUE(config);
  // Points into config, which must stay alive and unchanged while this is used; null would mean
  // that the section is absent.
  const json::Value* preferences = config->find("issue_preferences");
  ASSERT_TRUE(preferences);
  EXPECT_EQ(json::to_string(*preferences), R"({"p1":{"selected_status_group":"Active"},"p2":{}})");

}

// Which of two rows of one name answered would hang on the order the areas
// are registered in: the table refuses the second, and a replacement must
// name a row that is there.
TEST(CommandTableRows, ASecondRowOfANameIsRefusedAndAReplacementNeedsTheRow) {
  CommandTable table;
  table.add(command("ping", [](app::AppState&) { return std::string("first"); }));
  EXPECT_THROW(table.add(command("ping", [](app::AppState&) { return std::string("second"); })), std::logic_error);
  // No "pong" row was ever added, so there is nothing to replace.
  EXPECT_THROW(table.replace(command("pong", [](app::AppState&) { return std::string("none"); })), std::logic_error);
  table.replace(command("ping", [](app::AppState&) { return std::string("desktop"); }));
  // Still one row: the two calls that threw left nothing behind, and the replacement took the
  // place of "ping" instead of joining it.
  EXPECT_EQ(table.size(), 1U);
  testing::AppFixture app;
  auto answer = table.invoke(app.state(), "ping", InvokePayload(json::Value(json::Object{})));
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->json, R"("desktop")");
}

// A result of bytes reaches the web remote as the vector the body gave,
// moved on and never written out; the window's route and the value form
// answer the array of its values. A failure is text.
TEST(CommandTableRows, AResultOfBytesIsHandedOnAsTheBodyGaveIt) {
  // Not valid UTF-8: 0xC3 opens a two-byte sequence that 0x28 cannot continue, and there is a zero
  // and a 0xFF besides. Passing these through a string meant as text could not go unnoticed.
  const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0xC3, 0x28, 'a'};
  const std::uint8_t* given = nullptr;
  CommandTable table;
  // The body captures bytes and given by reference, so both are declared before the table that
  // holds it. The return type is spelled out because the two return statements have different
  // types.
  table.add(command("read_bytes", [&](app::AppState&, bool refuse) -> Result<std::vector<std::uint8_t>> {
    if (refuse) return fail(AppError::not_found("Recording not found"));
    std::vector<std::uint8_t> out = bytes;
    // Moving a vector hands over its buffer, so the address taken here identifies it later. Each
    // further call of the command overwrites given.
    given = out.data();
    return out;
  }, arg<bool>("refuse")));
  testing::AppFixture app;
  auto reply = table.dispatch_web_remote_reply(app.state(), "read_bytes", parse(R"({"refuse":false})"));
  ASSERT_TRUE(reply) << reply.error();
  const auto* answered = std::get_if<std::vector<std::uint8_t>>(&*reply);
  ASSERT_NE(answered, nullptr) << "not bytes: " << std::get<std::string>(*reply);
  EXPECT_EQ(*answered, bytes);
  // Has to come before the calls below, since each of them runs the body again and records a new
  // address.
  EXPECT_EQ(answered->data(), given) << "moved, not copied";

  const std::string values = "[0,255,195,40,97]";
  EXPECT_EQ(table.dispatch_web_remote_text(app.state(), "read_bytes", parse(R"({"refuse":false})")), values);
  EXPECT_EQ(table.dispatch_web_remote(app.state(), "read_bytes", parse(R"({"refuse":false})")), parse(values));
  EXPECT_EQ(table.invoke(app.state(), "read_bytes", InvokePayload(parse(R"({"refuse":false})"))),
            (CommandAnswer{true, values}));
  // The "Not found: " prefix comes from the kind of error; the body supplied only the words after
  // it.
  EXPECT_EQ(table.dispatch_web_remote_reply(app.state(), "read_bytes", parse(R"({"refuse":true})")),
            std::unexpected(std::string("Not found: Recording not found")));
}

TEST_F(CommandTableTest, DesktopOnlyRowsAreAmongTheRefusedNames) {
  // Checked in one direction: each row not open to the web remote must appear in the refused list.
  // A new desktop-only command therefore needs its name there too, or a web client would not get
  // the proper refusal.
  auto refused = web_remote_refused_names();
  for (const auto& name : app.table().names()) {
    if (app.table().find(name)->web_remote) continue;
    EXPECT_NE(std::find(refused.begin(), refused.end(), name), refused.end()) << name;
  }
}

}  // namespace
}  // namespace quaverlin::commands

namespace quaverlin::commands {
namespace {

TEST_F(CommandTableTest, InvokeHandlerStartsKnownCommandsAndAnswersOnce) {
  // The answer may arrive after the handler returns, so it is passed through a promise. A promise
  // takes one value only; a second set_value throws, which is how a repeated answer would show.
  std::promise<CommandAnswer> answered;
  auto answer = answered.get_future();
  // True says only that the command is known and was started; its outcome comes through the
  // callback.
  EXPECT_TRUE(handle_command_invoke(app.table(), app.state(), "git_detect_branches",
                                    InvokePayload(parse("{\"path\":" + path_json() + "}")),
                                    [&](CommandAnswer a) { answered.set_value(std::move(a)); }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), (CommandAnswer{true, "[\"main\",null]"}));
  // For an unknown name the handler returns false and must leave the callback alone, so the
  // callback itself fails the test if it runs.
  EXPECT_FALSE(handle_command_invoke(app.table(), app.state(), "nope", InvokePayload(json::Value()),
                                     [](CommandAnswer) { FAIL() << "answered an unknown command"; }));
}

}  // namespace
}  // namespace quaverlin::commands
