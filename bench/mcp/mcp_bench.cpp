// `tools/call` of workspace_status over the MCP server, against `git status`
// on the same 10,000-file worktree, and the protocol's own share: the same
// call straight through the dispatcher, and a `tools/list` round trip.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/app_state.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "json/write.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/server.hpp"
#include "ids/short_sid.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::bench {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr int kFiles = 10'000;
// The worktree folder, the session row, the token and the direct dispatch all use this id, and
// they must agree for the tool call to find the worktree.
constexpr const char* kSid = "bench0session";

// Runs git in dir, which must exist, and throws on failure. The identity is passed on the command
// line so that commit does not depend on the user's configuration. A non-zero exit is accepted
// from update-index alone, because its refresh reports modified files that way and this worktree
// has ten. A git that cannot be started throws for every command.
void git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", dir.string(), "-c", "user.name=Bench", "-c", "user.email=bench@localhost"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto out = platform::run_process(spec);
  if (!out || (!out->success() && args[0] != "update-index")) throw std::runtime_error("git failed");
}

// The whole set-up: one session whose worktree is a repository of 10,000
// committed files with a few changes, and the server with its token.
struct World {
  // The order of the members matters, as they are destroyed in reverse: the state goes before the
  // runtime it was built on, and the server before the token registry it points to.
  quaverlin::testing::TempEnv env;
  runtime::Runtime runtime{runtime::RuntimeOptions{2, 8, {}}};
  app::AppState state{runtime};
  mcp_auth::SessionTokenRegistry tokens;
  std::shared_ptr<mcp::McpServer> server;
  std::string token;
  fs::path worktree;

  World() {
    // Where the session's worktree lies: the tool call finds the session by
    // its token and holds the directory to that folder.
    worktree = env.home_dir() / "w" / ids::short_sid_for(kSid);
    // A hundred files go in each of a hundred folders: file 9,999 becomes dir99/file9999.txt.
    for (int i = 0; i < kFiles; ++i) {
      const auto dir = worktree / ("dir" + std::to_string(i / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
    }
    git(worktree, {"init", "-q", "-b", "main"});
    git(worktree, {"add", "-A"});
    git(worktree, {"commit", "-q", "-m", "files"});
    for (int i = 0; i < 10; ++i) std::ofstream(worktree / "dir0" / ("file" + std::to_string(i) + ".txt")) << "changed\n";
    // The benchmarks look for this name in an answer to tell that the status really covers this
    // worktree.
    std::ofstream(worktree / "untracked.txt") << "new\n";
    // Files written in the index's own second look racily clean: both git
    // and the library would re-read all of them until the index is
    // refreshed. A user's worktree is not in that state; neither is this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Rewrites the index after the pause, so its timestamp is later than those of the files and
    // they can be judged by their metadata alone.
    git(worktree, {"update-index", "-q", "--refresh"});
    git(worktree, {"status", "--porcelain"});

    auto db = db::initialize_database(env.data_dir());
    if (!db) throw std::runtime_error(db.error().display());
    // The database is handed to the state before the server starts, so no request can arrive ahead
    // of it.
    state.db().publish(*db);
    auto project = db::insert_project_row(*db, db::CreateProject{"bench", (env.root() / "project").string()});
    if (!project) throw std::runtime_error(project.error().display());
    (void)db::execute_write(*db,
                            "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                            "VALUES ('a', 'a', 'claude', 'claude', 'x', 'x')",
                            {});
    // Comes after the project and the agent configuration because the row refers to both: to the
    // project by the id just returned, to the configuration by 'a'.
    auto row = db::execute_write(*db,
                                 "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, "
                                 "updated_at) VALUES (?, ?, 'a', 'claude', 'x', 'x')",
                                 {std::string(kSid), project->id});
    if (!row) throw std::runtime_error(row.error().display());
    mcp::McpServerOptions options;
    // Port 0 lets the system choose a free port, so a run does not clash with another server;
    // clients ask the server for the number.
    options.port = 0;
    // Passed by address: the token issued after the start goes into the same registry that the
    // server was given.
    options.tokens = &tokens;
    server = *mcp::McpServer::start(state, options);
    token = tokens.issue(kSid);
  }
  // Stops the server while the state, tokens and runtime still exist; the members are destroyed
  // only after this body.
  ~World() { server->stop(); }
};

// Built on the first call and shared by all benchmarks. Each calls it before its loop, so the
// set-up, with its pause of over a second, stays out of the timings.
World& world() {
  static World w;
  return w;
}

// One kept-alive HTTP/1.1 connection posting JSON-RPC bodies.
class Client {
 public:
  explicit Client(std::uint16_t port) : stream_(io_) {
    stream_.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
    // Without this, small requests could be held back while waiting for an acknowledgement, and
    // that delay would be measured as protocol cost.
    stream_.socket().set_option(net::ip::tcp::no_delay(true));
  }
  // Blocks until the whole response has been read. Connection errors are thrown, but the HTTP
  // status is not examined: the caller gets the body whatever it was.
  std::string post(const std::string& body, const std::string& token) {
    http::request<http::string_body> request{http::verb::post, "/mcp", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::authorization, "Bearer " + token);
    request.body() = body;
    // Must follow the body, because it sets the Content-Length from it.
    request.prepare_payload();
    http::write(stream_, request);
    http::response<http::string_body> response;
    // The buffer is a member because a read may take in bytes beyond this response, which belong
    // to the next one on the connection.
    http::read(stream_, buffer_, response);
    return std::move(response.body());
  }

 private:
  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// The path is written as a quoted JSON string, so special characters in it keep the body valid.
// The three closing braces end arguments, params and the request.
std::string status_call() {
  std::string dir;
  json::write_quoted(dir, world().worktree.string());
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"workspace_status","arguments":{"directory":)" +
         dir + "}}}";
}

void BM_ToolsCallWorkspaceStatus(benchmark::State& bench) {
  auto& w = world();
  // Connected before the loop, so the timings hold no connection set-up.
  Client client(w.server->port());
  const auto body = status_call();
  for (auto _ : bench) {
    auto answer = client.post(body, w.token);
    if (answer.find("untracked.txt") == std::string::npos) {
      // Only the first 300 characters are shown, as an answer may be long.
      bench.SkipWithError(("unexpected answer: " + answer.substr(0, 300)).c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_GitStatusReference(benchmark::State& bench) {
  auto& w = world();
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", w.worktree.string(), "status", "--porcelain=v2", "--branch", "--untracked-files=all"};
  // Starts a new git process on every pass, so process start-up is part of the reference time.
  for (auto _ : bench) {
    auto out = platform::run_process(spec);
    if (!out || out->stdout_text.find("untracked.txt") == std::string::npos) bench.SkipWithError("git status failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_DispatchWorkspaceStatusDirect(benchmark::State& bench) {
  auto& w = world();
  json::Object arguments;
  arguments.insert_or_assign("directory", w.worktree.string());
  for (auto _ : bench) {
    // Takes the session id directly where the HTTP path has a token, and leaves out the connection
    // and the request parsing. The arguments are copied on each pass, so every call gets a fresh
    // value.
    auto answer = mcp::dispatch_tool_call("workspace_status", json::Value(arguments), json::Value(1), w.state,
                                          std::string(kSid));
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ToolsListRoundTrip(benchmark::State& bench) {
  auto& w = world();
  Client client(w.server->port());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (auto _ : bench) benchmark::DoNotOptimize(client.post(body, w.token));
}

// Runs no tool, so its time stands for the protocol alone.
void BM_NotificationRoundTrip(benchmark::State& bench) {
  auto& w = world();
  Client client(w.server->port());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})";
  for (auto _ : bench) benchmark::DoNotOptimize(client.post(body, w.token));
}

// Wall-clock time throughout: the work happens in other threads and in git's process.
BENCHMARK(BM_DispatchWorkspaceStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// At least two seconds per run gives these millisecond-long calls enough passes for a steady mean.
BENCHMARK(BM_ToolsCallWorkspaceStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GitStatusReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ToolsListRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NotificationRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_ToolsCallWorkspaceStatus", "BM_GitStatusReference", "tools/call workspace_status / git status (goal 1.5x)")
      .then([](const quaverlin::bench::RatioReporter& r) {
        const double call = r.seconds_or_zero("BM_ToolsCallWorkspaceStatus");
        const double direct = r.seconds_or_zero("BM_DispatchWorkspaceStatusDirect");
        // A time of zero means there is no result, for instance when a filter left that benchmark
        // out, and the line is then omitted. With 12 ms over HTTP and 10 ms direct it prints 2.000
        // ms. The two come from separate runs, so noise can even make a small difference negative.
        if (call > 0 && direct > 0) {
          std::printf("tools/call over HTTP minus the same call through the dispatcher: %.3f ms\n", (call - direct) * 1e3);
        }
        if (const double note = r.seconds_or_zero("BM_NotificationRoundTrip"); note > 0) {
          std::printf(
              "protocol round trip without a tool (HTTP, JSON-RPC, hand-over to the pool): %.3f ms (goal under 1 ms)\n",
              note * 1e3);
        }
      });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
