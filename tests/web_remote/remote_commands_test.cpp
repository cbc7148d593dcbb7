// Starting and stopping the web remote from the desktop, a save of the
// settings (or a hand edit of config.yaml read again) brought to the running
// server, the tray rows without a window, and the failed sign-in throttle's
// window.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "commands/core_commands.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "settings/config_file.hpp"
#include "support/loopback_ports.hpp"
#include "text/base64.hpp"
#include "web_remote/login_throttle.hpp"
#include "web_remote/remote_commands.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::web_remote {
namespace {

// The web remote's own rows, published as the table a started server serves.
const commands::CommandTable& publish_remote_rows(app::AppState& state) {
  auto table = std::make_shared<commands::CommandTable>();
  register_web_remote_commands(*table);
  state.publish_command_table(table);
  return *state.command_table();
}

TEST(WebRemoteCommands, StartRefusesMissingCredentialsAndStopWithoutServerDoesNothing) {
  testing::AppFixture app;
  auto config = app.state().settings()->current();
  config.web_remote.enabled = true;
  config.web_remote.username = "user";
  config.web_remote.password = "";
  app.state().publish_settings(config);

  start_web_remote_if_enabled(app.state());
  EXPECT_FALSE(app.state().web_remote_server().running());

  const auto& table = publish_remote_rows(app.state());
  auto started = table.invoke(app.state(), "start_web_remote", commands::InvokePayload(json::Value(json::Object{})));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, (commands::CommandAnswer{
                          false, R"({"kind":"fault","code":"config","message":"Configuration error: Web remote )"
                                 R"(username and password must be set before starting"})"}));
  auto stopped = table.invoke(app.state(), "stop_web_remote", commands::InvokePayload(json::Value()));
  EXPECT_EQ(*stopped, (commands::CommandAnswer{true, "null"}));
  EXPECT_EQ(table.dispatch_web_remote(app.state(), "stop_web_remote", json::Value()).error(),
            "Not available in web remote mode");
}

// The settings' further host names reach the server the desktop starts: a
// listed name is served, an unlisted one refused.
TEST(WebRemoteCommands, StartServesTheHostNamesTheSettingsAllow) {
  testing::AppFixture app;
  app.state().publish_data_dir(app.env().data_dir());
  auto config = app.state().settings()->current();
  config.web_remote.username = "user";
  config.web_remote.password = "pw";
  config.web_remote.port = quaverlin::testing::free_port();
  config.web_remote.allowed_hosts = {"tunnel.example"};
  app.state().publish_settings(config);
  const auto& table = publish_remote_rows(app.state());
  auto started = table.invoke(app.state(), "start_web_remote", commands::InvokePayload(json::Value(json::Object{})));
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->ok) << started->json;
  const std::string port = std::to_string(config.web_remote.port);
  auto status_for = [&](const std::string& host) {
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-u", "user:pw",
                 "-H", "Host: " + host + ":" + port, "http://127.0.0.1:" + port + "/"};
    spec.timeout = std::chrono::seconds(10);
    auto out = platform::run_process(spec);
    return out ? out->stdout_text : out.error().display();
  };
  EXPECT_EQ(status_for("tunnel.example"), "200");
  EXPECT_EQ(status_for("other.example"), "403");
  stop_web_remote(app.state());
}

// The headless program's loopback server: the given port when free, any
// free one when it is taken, and the one running before replaced.
TEST(WebRemoteCommands, TheLoopbackServerTakesAnyFreePortWhenItsOwnIsTaken) {
  testing::AppFixture app;
  publish_remote_rows(app.state());
  const WebRemoteCredentials credentials{"user", "pw"};
  auto first = start_web_remote_on_loopback(app.state(), quaverlin::testing::free_port(), credentials);
  ASSERT_TRUE(first) << first.error().display();
  // A second state's server cannot bind the port the first holds.
  testing::AppFixture other;
  publish_remote_rows(other.state());
  auto moved = start_web_remote_on_loopback(other.state(), *first, credentials);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_NE(*moved, *first);
  auto status_at = [](std::uint16_t port) {
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-u", "user:pw",
                 "http://127.0.0.1:" + std::to_string(port) + "/"};
    spec.timeout = std::chrono::seconds(10);
    auto out = platform::run_process(spec);
    return out ? out->stdout_text : out.error().display();
  };
  EXPECT_EQ(status_at(*first), "200");
  EXPECT_EQ(status_at(*moved), "200");
  EXPECT_FALSE(web_remote_status(other.state()).tls);
  // Started again, the state's server is replaced, not doubled.
  auto again = start_web_remote_on_loopback(other.state(), 0, credentials);
  ASSERT_TRUE(again);
  EXPECT_EQ(status_at(*moved), "000");
  EXPECT_EQ(web_remote_status(other.state()).port, *again);
  stop_web_remote(app.state());
  stop_web_remote(other.state());
  EXPECT_EQ(status_at(*again), "000");
}

// The application's rows (the settings' save among them), published.
const commands::CommandTable& publish_application_rows(app::AppState& state) {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_core_commands(*table);
  register_web_remote_commands(*table);
  state.publish_command_table(table);
  return *state.command_table();
}

// Saves the settings as the desktop's Settings view does: the whole record,
// changed by `change`.
commands::CommandAnswer save_settings(app::AppState& state, const std::function<void(settings::WebRemoteConfig&)>& change) {
  auto config = state.settings()->current();
  change(config.web_remote);
  json::Object payload{{"config", records::to_value(config)}};
  auto answer = state.command_table()->invoke(state, "update_portable_config", commands::InvokePayload(json::Value(payload)));
  return answer ? *answer : commands::CommandAnswer{false, "no such row"};
}

// The HTTP status curl sees at 127.0.0.1:`port` with `user`:`password`;
// "000" when nothing answers there.
std::string status_at(std::uint16_t port, const std::string& user, const std::string& password) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-u", user + ":" + password,
               "http://127.0.0.1:" + std::to_string(port) + "/"};
  spec.timeout = std::chrono::seconds(10);
  auto out = platform::run_process(spec);
  return out ? out->stdout_text : out.error().display();
}

// The web remote started from the settings ("user", "old pass"), as the
// program starts it; answers its port.
std::uint16_t start_remote_from_settings(testing::AppFixture& app) {
  app.state().publish_data_dir(app.env().data_dir());
  auto config = app.state().settings()->current();
  config.web_remote.enabled = true;
  config.web_remote.port = quaverlin::testing::free_port();
  config.web_remote.username = "user";
  config.web_remote.password = "old pass";
  app.state().publish_settings(config);
  publish_application_rows(app.state());
  start_web_remote_if_enabled(app.state());
  return config.web_remote.port;
}

// A save of the web remote's section reaches the running server: a new
// password locks the old one out, switched off its port is closed, switched
// on again it answers.
TEST(WebRemoteCommands, ASavedWebRemoteSectionReachesTheRunningServer) {
  testing::AppFixture app;
  const auto port = start_remote_from_settings(app);
  ASSERT_EQ(status_at(port, "user", "old pass"), "200");
  const std::string applied = R"({"web_remote_error":null})";

  EXPECT_EQ(save_settings(app.state(), [](settings::WebRemoteConfig& web) { web.password = "new pass"; }).json, applied);
  EXPECT_EQ(status_at(port, "user", "old pass"), "401");
  EXPECT_EQ(status_at(port, "user", "new pass"), "200");

  EXPECT_EQ(save_settings(app.state(), [](settings::WebRemoteConfig& web) { web.enabled = false; }).json, applied);
  EXPECT_EQ(status_at(port, "user", "new pass"), "000");
  EXPECT_FALSE(web_remote_status(app.state()).running);
  EXPECT_FALSE(app.state().settings()->current().web_remote.enabled);

  EXPECT_EQ(save_settings(app.state(), [](settings::WebRemoteConfig& web) { web.enabled = true; }).json, applied);
  EXPECT_EQ(status_at(port, "user", "new pass"), "200");
  stop_web_remote(app.state());
}

// config.yaml written by the user (or a dotfiles pull) while the program
// runs: `config` with the password in the clear, put in place by a rename
// as an editor does, so it is told from the file as the program last saw it.
void write_config_by_hand(const settings::AppConfig& config) {
  const auto path = settings::get_config_path().value();
  std::filesystem::create_directories(path.parent_path());
  const auto edited = path.parent_path() / "config.yaml.edited";
  std::ofstream(edited, std::ios::binary | std::ios::trunc) << settings::write_app_config_yaml(config);
  std::filesystem::rename(edited, path);
}

// `name` invoked from the desktop with `args`; its answer's JSON.
std::string invoke_row(app::AppState& state, std::string_view name, json::Object args) {
  auto answer = state.command_table()->invoke(state, name, commands::InvokePayload(json::Value(std::move(args))));
  EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->json : "no such row");
  return answer ? answer->json : "";
}

// A web remote section written into config.yaml by hand reaches the server
// at the next change of the settings, whatever makes it (here a status group
// picked), and stays with it through the Settings form's next save: a new
// password locks the old one out, switched off the port is closed, and a
// file that did not read at start-up and is mended switching the remote on
// starts it.
TEST(WebRemoteCommands, AWebRemoteSectionEditedByHandReachesTheServerAtTheNextChange) {
  struct Case {
    const char* name;
    bool unreadable_at_start;
    std::function<void(settings::WebRemoteConfig&)> edit;
    const char* old_pass;
    const char* new_pass;
  };
  const auto new_password = [](settings::WebRemoteConfig& web) { web.password = "new pass"; };
  for (const Case& c : {Case{"new password", false, new_password, "401", "200"},
                        Case{"switched off", false, [](settings::WebRemoteConfig& web) { web.enabled = false; },
                             "000", "000"},
                        Case{"mended file switching it on", true, new_password, "401", "200"}}) {
    SCOPED_TRACE(c.name);
    testing::AppFixture app;
    settings::AppConfig by_hand;
    std::uint16_t port = 0;
    if (c.unreadable_at_start) {
      // Start-up ran on the defaults in place of a file that does not read:
      // the remote is off.
      const auto path = settings::get_config_path().value();
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << "web_remote: [\n";
      app.state().publish_data_dir(app.env().data_dir());
      app.state().publish_settings(
          settings::SettingsState::UnreadableFile{"Failed to parse config file: bad", &app.state().events()});
      publish_application_rows(app.state());
      start_web_remote_if_enabled(app.state());
      ASSERT_FALSE(web_remote_status(app.state()).running);
      port = quaverlin::testing::free_port();
      by_hand = settings::default_app_config();
      by_hand.web_remote = {true, port, "user", "old pass"};
    } else {
      port = start_remote_from_settings(app);
      ASSERT_EQ(status_at(port, "user", "old pass"), "200");
      by_hand = app.state().settings()->current();
    }
    c.edit(by_hand.web_remote);
    write_config_by_hand(by_hand);

    invoke_row(app.state(), "set_selected_status_group", {{"projectId", app.project_id()}, {"groupName", "Doing"}});
    EXPECT_EQ(app.state().settings()->current().web_remote, by_hand.web_remote);
    EXPECT_EQ(status_at(port, "user", "old pass"), c.old_pass);
    EXPECT_EQ(status_at(port, "user", "new pass"), c.new_pass);
    EXPECT_EQ(web_remote_status(app.state()).running, by_hand.web_remote.enabled);

    // The Settings form, opened after the edit, saves a change elsewhere.
    auto read = json::parse(invoke_row(app.state(), "get_portable_config", {}));
    ASSERT_TRUE(read && read->is_object());
    json::Value edited = *read;
    edited.as_object().insert_or_assign("telemetry_enabled", !by_hand.telemetry_enabled);
    EXPECT_EQ(invoke_row(app.state(), "update_portable_config", {{"config", edited}, {"base", *read}}),
              R"({"web_remote_error":null})");
    EXPECT_EQ(status_at(port, "user", "old pass"), c.old_pass);
    EXPECT_EQ(status_at(port, "user", "new pass"), c.new_pass);
    EXPECT_EQ(web_remote_status(app.state()).running, by_hand.web_remote.enabled);
    stop_web_remote(app.state());
  }
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A socket to 127.0.0.1:`port` whose reads give up after ten seconds, so that
// a server that never closes it fails the test instead of hanging it.
void connect_to(tcp::socket& socket, std::uint16_t port) {
  socket.open(tcp::v4());
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
}

// A browser's keep-alive connection: each request carries `user`:`password`.
struct KeptAlive {
  KeptAlive(net::io_context& io, std::uint16_t port) : socket(io), port(port) { connect_to(socket, port); }
  // The status of the next request's answer, or the error that ended the connection.
  std::string get(const std::string& user, const std::string& password) {
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::authorization, "Basic " + text::encode_base64(user + ":" + password));
    request.keep_alive(true);
    beast::error_code ec;
    http::write(socket, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    return ec ? "closed" : std::to_string(response.result_int());
  }
  tcp::socket socket;
  std::uint16_t port;
  beast::flat_buffer buffer;
};

// A save that replaces or stops the server leaves no client of the old one
// going: a keep-alive connection is closed before its next request is served
// with the old password, and a signed-in websocket before its next command.
TEST(WebRemoteCommands, ASaveThatReplacesTheServerClosesTheConnectionsOfTheOldOne) {
  struct Case {
    const char* name;
    std::function<void(settings::WebRemoteConfig&)> change;
  };
  for (const Case& c : {Case{"new password", [](settings::WebRemoteConfig& web) { web.password = "new pass"; }},
                        Case{"switched off", [](settings::WebRemoteConfig& web) { web.enabled = false; }}}) {
    SCOPED_TRACE(c.name);
    testing::AppFixture app;
    const auto port = start_remote_from_settings(app);
    const std::string token = app.state().web_remote_server().with([](std::shared_ptr<app::RunningServer>& slot) {
      auto server = std::dynamic_pointer_cast<WebRemoteServer>(slot);
      return server ? server->ws_token() : std::string();
    });
    ASSERT_FALSE(token.empty());

    net::io_context io;
    KeptAlive browser(io, port);
    ASSERT_EQ(browser.get("user", "old pass"), "200");
    websocket::stream<tcp::socket> ws(io);
    connect_to(ws.next_layer(), port);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.text(true);
    ws.write(net::buffer(R"({"type":"auth","token":")" + token + "\"}"));
    beast::flat_buffer buffer;
    ws.read(buffer);
    ASSERT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"auth","status":"ok"})");

    ASSERT_EQ(save_settings(app.state(), c.change).json, R"({"web_remote_error":null})");

    EXPECT_EQ(browser.get("user", "old pass"), "closed");
    // Events sent before the close may still come; an answer must not.
    beast::error_code ec;
    ws.write(net::buffer(std::string(R"({"id":1,"command":"get_web_remote_status"})")), ec);
    std::string answered;
    while (!ec && answered.empty()) {
      buffer.clear();
      ws.read(buffer, ec);
      const auto frame = beast::buffers_to_string(buffer.data());
      if (!ec && frame.starts_with(R"({"id":1,)")) answered = frame;
    }
    EXPECT_EQ(answered, "") << "the old websocket still runs commands";
    stop_web_remote(app.state());
  }
}

// A save whose web remote cannot follow it still stands, and says why: the
// port is taken (no server then runs), or the server is the headless
// program's loopback one, which keeps serving with its own credentials.
TEST(WebRemoteCommands, ASaveSaysWhyTheWebRemoteDoesNotFollowIt) {
  struct Case {
    const char* name;
    bool headless_loopback;
    const char* says;
  };
  for (const Case& c : {Case{"port taken", false,
                             "The settings are saved, but the web remote could not start: Failed to bind web remote "
                             "server to port "},
                        Case{"headless loopback", true,
                             "The settings are saved, but the web remote serving this machine on 127.0.0.1 keeps "
                             "running as it is until the program restarts"}}) {
    SCOPED_TRACE(c.name);
    testing::AppFixture app;
    app.state().publish_data_dir(app.env().data_dir());
    publish_application_rows(app.state());
    const auto port = quaverlin::testing::free_port();
    std::optional<std::uint16_t> loopback;
    int taken = -1;
    if (c.headless_loopback) {
      auto started = start_web_remote_on_loopback(app.state(), quaverlin::testing::free_port(), {"headless", "pw"});
      ASSERT_TRUE(started) << started.error().display();
      loopback = *started;
    } else {
      taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(port);
      ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      ASSERT_EQ(::listen(taken, 1), 0);
    }

    auto answer = save_settings(app.state(), [&](settings::WebRemoteConfig& web) {
      web.enabled = true;
      web.port = port;
      web.username = "user";
      web.password = "pw";
    });
    ASSERT_TRUE(answer.ok) << answer.json;
    auto read = json::parse(answer.json);
    ASSERT_TRUE(read && read->is_object()) << answer.json;
    const json::Value* says = read->as_object().find("web_remote_error");
    ASSERT_TRUE(says != nullptr && says->is_string()) << answer.json;
    EXPECT_TRUE(says->as_string().starts_with(c.says)) << says->as_string();
    EXPECT_TRUE(app.state().settings()->current().web_remote.enabled);

    if (loopback) {
      EXPECT_EQ(status_at(*loopback, "headless", "pw"), "200");
      EXPECT_EQ(web_remote_status(app.state()).port, *loopback);
    } else {
      EXPECT_FALSE(web_remote_status(app.state()).running);
      ::close(taken);
    }
    stop_web_remote(app.state());
  }
}

// Without a window there is no tray: the tray rows read their parameters as
// every row does and change nothing, so a browser's status update never fails.
TEST(WebRemoteCommands, TrayRowsWithoutAWindowReadTheirParametersAndChangeNothing) {
  testing::AppFixture app;
  const auto& table = publish_remote_rows(app.state());
  auto parsed = [](std::string_view text) { return *json::parse(text); };
  EXPECT_EQ(table.dispatch_web_remote(app.state(), "update_tray_state", parsed("{}")).error(),
            "param 'state': invalid type: null, expected a string");
  EXPECT_EQ(table.dispatch_web_remote(app.state(), "set_tray_enabled", parsed(R"({"enabled":"true"})")).error(),
            R"(param 'enabled': invalid type: string "true", expected a boolean)");
  for (auto [name, params] : {std::pair{"update_tray_state", R"({"state":"permission"})"},
                              std::pair{"set_tray_style", R"({"style":"black"})"},
                              std::pair{"set_tray_enabled", R"({"enabled":false})"}}) {
    auto answer = table.dispatch_web_remote(app.state(), name, parsed(params));
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_TRUE(answer->is_null()) << name;
  }
}

// An address is slowed for the rest of its window once it reached its count.
// A sign-in forgets a few failures, not a count that was reached: the user
// signing in would hand a guesser on the same address a fresh one.
TEST(LoginThrottle, SlowsAnAddressForTheRestOfItsWindow) {
  LoginThrottle throttle(3, std::chrono::seconds(60));
  const auto t0 = LoginThrottle::Clock::now();
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(throttle.slowed("10.0.0.1", t0));
    throttle.record_failure("10.0.0.1", at(i));
  }
  EXPECT_TRUE(throttle.slowed("10.0.0.1", at(10)));
  EXPECT_FALSE(throttle.slowed("10.0.0.2", at(10)));
  throttle.record_success("10.0.0.1", at(11));
  EXPECT_TRUE(throttle.slowed("10.0.0.1", at(12))) << "a sign-in over the count leaves it";
  EXPECT_FALSE(throttle.slowed("10.0.0.1", at(60)));

  for (int i = 0; i < 2; ++i) throttle.record_failure("10.0.0.3", at(i));
  throttle.record_success("10.0.0.3", at(3));
  throttle.record_failure("10.0.0.3", at(4));
  EXPECT_FALSE(throttle.slowed("10.0.0.3", at(5))) << "a sign-in under the count starts it afresh";
}

}  // namespace
}  // namespace quaverlin::web_remote
