// A soak run of the headless program over its web remote, as a person's
// browser would drive it for a long while:
//  - 8 sessions whose terminals print bursts (a few thousand to 40,000 lines,
//    then a pause) and touch a file of their worktree;
//  - a checkpoint of every session every 25 s, a restore of one of them to
//    an earlier checkpoint every fourth round, a fork from a checkpoint every
//    75 s (the previous fork deleted), a session created and deleted, a
//    project cloned and deleted;
//  - the web-remote client reconnecting every 20 s, every other time by a new
//    client displacing the old one.
// Every interval it prints the program's resident memory, open descriptors,
// threads and children. At the end it says whether, after the first
// interval, memory stayed within 1.5x of what it was then and the rest stayed
// flat; the exit code is 0 when both hold.
//
//   bench_soak [--duration 30m] [--interval 5m] [--program <path>]
//
// Durations take a unit: s, m or h (a bare number is seconds). Everything
// runs on 127.0.0.1, in a temporary folder removed at the end.

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/child_process.hpp"
#include "platform/proc_stat.hpp"
#include "remote_client.hpp"
#include "support/loopback_ports.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quaverlin::shell::test::RemoteClient;

constexpr int kSessions = 8;
constexpr auto kCheckpointEvery = 25s;
constexpr int kRestoreEveryRounds = 4;
constexpr auto kForkEvery = 75s;
constexpr auto kSessionEvery = 30s;
constexpr auto kProjectEvery = 90s;
constexpr auto kReconnectEvery = 20s;
constexpr auto kPingEvery = 100ms;
constexpr double kMemoryLimit = 1.5;
constexpr const char* kUser = "soak";
constexpr const char* kPassword = "soak-password";

std::string json_text(std::string_view text) {
  std::string out;
  quaverlin::json::write_quoted(out, text);
  return out;
}

// "90", "90s", "30m", "1h".
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long factor = 1;
  switch (text.back()) {
    case 's': factor = 1; text.remove_suffix(1); break;
    case 'm': factor = 60; text.remove_suffix(1); break;
    case 'h': factor = 3600; text.remove_suffix(1); break;
    default: break;
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::chrono::seconds(std::stol(std::string(text)) * factor);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process's descendants (children, their children, ...).
int count_descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    quaverlin::platform::ProcStat stat;
    if (quaverlin::platform::read_proc_stat_of(static_cast<pid_t>(std::stol(name)), stat) && stat.state != 'Z') {
      parents.emplace_back(stat.pid, stat.parent);
    }
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  return static_cast<int>(found.size()) - 1;
}

struct Sample {
  double minutes = 0;
  long rss_kib = 0;
  int descriptors = 0;
  int threads = 0;
  int children = 0;
};

std::optional<Sample> sample(pid_t pid, Clock::time_point start) {
  Sample s;
  s.minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
  bool seen = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      s.rss_kib = std::stol(line.substr(6));
      seen = true;
    } else if (line.starts_with("Threads:")) {
      s.threads = std::stoi(line.substr(8));
    }
  }
  if (!seen) return std::nullopt;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++s.descriptors;
  }
  s.children = count_descendants(pid);
  return s;
}

void print_sample(const Sample& s, std::uint64_t bytes, const std::map<std::string, int>& done) {
  int ops = 0;
  for (const auto& [name, count] : done) ops += count;
  std::printf("%7.1f min  rss %7.1f MB  fds %4d  threads %3d  children %3d  (%d operations, %.1f MB read by clients)\n",
              s.minutes, static_cast<double>(s.rss_kib) / 1024, s.descriptors, s.threads, s.children, ops,
              static_cast<double>(bytes) / (1024 * 1024));
  std::fflush(stdout);
}

// The web-remote side: one client at a time (a new one displaces the old, as
// the server allows one), its commands counted, failures kept.
class Remote {
 public:
  explicit Remote(std::uint16_t port) : port_(port) { reconnect(false); }

  // Connects anew; with `overlap` the new client signs in while the old one
  // is still open and displaces it.
  void reconnect(bool overlap) {
    std::unique_ptr<RemoteClient> old = std::move(client_);
    if (old && !overlap) keep_counts(*old), old.reset();
    for (int attempt = 0; attempt < 50 && !client_; ++attempt) {
      std::string failure;
      client_ = RemoteClient::connect(port_, kUser, kPassword, failure);
      if (!client_) {
        last_failure_ = failure;
        std::this_thread::sleep_for(200ms);
      }
    }
    if (old) keep_counts(*old);
    if (!client_) throw std::runtime_error("cannot connect to the web remote: " + last_failure_);
    ++done_["(reconnect)"];
  }

  // The command's result, or nothing (the failure counted) when it failed.
  std::optional<quaverlin::json::Value> call(const std::string& command, const std::string& params) {
    auto answer = client_->call(command, params);
    if (answer.error && answer.error->starts_with("websocket:")) {
      // Let go of by the server (or displaced): once more on a new client.
      reconnect(false);
      answer = client_->call(command, params);
    }
    if (answer.error) {
      auto& count = failed_[command];
      if (count++ < 3) std::fprintf(stderr, "soak: %s failed: %s\n", command.c_str(), answer.error->c_str());
      return std::nullopt;
    }
    ++done_[command];
    return answer.result.value_or(quaverlin::json::Value());
  }

  [[nodiscard]] std::uint64_t bytes_read() const { return kept_bytes_ + (client_ ? client_->bytes_read() : 0); }
  [[nodiscard]] const std::map<std::string, int>& done() const { return done_; }
  [[nodiscard]] const std::map<std::string, int>& failed() const { return failed_; }
  void close() {
    if (client_) keep_counts(*client_);
    client_.reset();
  }

 private:
  void keep_counts(const RemoteClient& client) { kept_bytes_ += client.bytes_read(); }

  std::uint16_t port_;
  std::unique_ptr<RemoteClient> client_;
  std::string last_failure_;
  std::uint64_t kept_bytes_ = 0;
  std::map<std::string, int> done_;
  std::map<std::string, int> failed_;
};

std::string field(const quaverlin::json::Value& value, const char* name) {
  const auto* found = value.find(name);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// What the soak drives: the project, the agent and environment the sessions
// use, the 8 busy sessions with their checkpoints, and the short-lived ones.
class Soak {
 public:
  Soak(Remote& remote, fs::path origin, fs::path second_origin)
      : remote_(remote), origin_(std::move(origin)), second_origin_(std::move(second_origin)) {}

  void set_up() {
    auto agent = remote_.call("create_agent_config",
                              R"({"config":{"name":"Soak","agent_type":"claude-code","executable_path":"/bin/true"}})");
    if (!agent) throw std::runtime_error("no agent configuration");
    agent_id_ = field(*agent, "id");
    auto project = remote_.call("clone_repository", fmt::format(R"({{"clone_url":{},"owner":"acme","repo_name":"widget"}})",
                                                                json_text(origin_.string())));
    if (!project) throw std::runtime_error("no project");
    project_id_ = field(*project, "id");
    auto environment = remote_.call(
        "create_environment", fmt::format(R"({{"environment":{{"project_id":{},"name":"Main"}}}})", json_text(project_id_)));
    if (!environment) throw std::runtime_error("no environment");
    environment_id_ = field(*environment, "id");
    for (int i = 0; i < kSessions; ++i) {
      auto id = create_session();
      if (!id) throw std::runtime_error("a session could not be created");
      const auto worktree = worktree_of(*id);
      if (!worktree) throw std::runtime_error("session " + *id + " has no worktree");
      busy_.push_back(Busy{*id, *worktree, i + 1, {}});
      if (!spawn_terminal(busy_.back())) throw std::runtime_error("no terminal for session " + *id);
    }
  }

  void checkpoint_round() {
    ++round_;
    for (auto& session : busy_) {
      auto row = remote_.call("create_session_checkpoint",
                              fmt::format(R"({{"session_id":{},"title":"soak round {}"}})", json_text(session.id), round_));
      if (row && !field(*row, "id").empty()) {
        session.checkpoints.push_back(field(*row, "id"));
        if (session.checkpoints.size() > 8) session.checkpoints.pop_front();
      }
    }
    if (round_ % kRestoreEveryRounds == 0) {
      auto& session = busy_[static_cast<std::size_t>(round_ / kRestoreEveryRounds) % busy_.size()];
      if (session.checkpoints.size() >= 2) {
        const auto& earlier = session.checkpoints[session.checkpoints.size() - 2];
        // A restore ends the session's terminal; it starts again, as the
        // front end starts the agent again.
        if (remote_.call("restore_session_checkpoint", fmt::format(R"({{"session_id":{},"checkpoint_id":{}}})",
                                                                   json_text(session.id), json_text(earlier)))) {
          (void)spawn_terminal(session);
        }
      }
    }
  }

  void fork() {
    if (fork_) delete_session(*std::exchange(fork_, std::nullopt));
    auto& source = busy_[static_cast<std::size_t>(forks_++) % busy_.size()];
    if (source.checkpoints.empty()) return;
    auto forked = remote_.call("fork_session_from_checkpoint", fmt::format(R"({{"session_id":{},"checkpoint_id":{}}})",
                                                                           json_text(source.id),
                                                                           json_text(source.checkpoints.back())));
    if (forked && !field(*forked, "id").empty()) fork_ = field(*forked, "id");
  }

  // Creates a session, or deletes the one created last time.
  void session_churn() {
    if (temporary_) {
      delete_session(*std::exchange(temporary_, std::nullopt));
    } else {
      temporary_ = create_session();
    }
  }

  // Clones the second project, or deletes it with its files.
  void project_churn() {
    if (second_project_) {
      (void)remote_.call("delete_project_with_cleanup", fmt::format(R"({{"project_id":{},"delete_files":true}})",
                                                                    json_text(*std::exchange(second_project_, std::nullopt))));
    } else if (auto project = remote_.call("clone_repository",
                                           fmt::format(R"({{"clone_url":{},"owner":"acme","repo_name":"gadget"}})",
                                                       json_text(second_origin_.string())))) {
      second_project_ = field(*project, "id");
    }
  }

  // A light read that also takes in what arrived meanwhile; the project list
  // now and then, as a front end refreshes it.
  void ping() {
    if (++pings_ % 50 == 0) {
      (void)remote_.call("list_projects", "{}");
    } else {
      (void)remote_.call("pty_get_state", fmt::format(R"({{"session_id":{}}})", json_text(busy_.front().id)));
    }
  }

 private:
  struct Busy {
    std::string id;
    fs::path worktree;
    int seed = 1;
    std::deque<std::string> checkpoints;
  };

  // Bursts of 2,000 to 38,000 lines, a line into the worktree, a pause of 1
  // to 3 s, over and over.
  bool spawn_terminal(const Busy& session) {
    const std::string script =
        fmt::format("i=0; while :; do i=$((i+1)); seq 1 $((2000 + (i * {} % 7) * 6000)); "
                    "echo \"burst $i\" >> burst.log; sleep $((1 + i % 3)); done",
                    session.seed);
    return remote_
        .call("pty_spawn",
              fmt::format(R"({{"session_id":{},"command":"/bin/sh","args":["-c",{}],"cwd":{},"cols":120,"rows":40}})",
                          json_text(session.id), json_text(script), json_text(session.worktree.string())))
        .has_value();
  }

  std::optional<std::string> create_session() {
    auto created = remote_.call("create_session", fmt::format(R"({{"request":{{"agent_config_id":{},"environment_id":{}}}}})",
                                                              json_text(agent_id_), json_text(environment_id_)));
    if (!created || field(*created, "id").empty()) return std::nullopt;
    return field(*created, "id");
  }

  // The session's worktree, materialised as the front end asks for it when
  // it opens the session (at most 60 s of asking).
  std::optional<fs::path> worktree_of(const std::string& id) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (auto path = remote_.call("ensure_session_worktree", fmt::format(R"({{"session_id":{}}})", json_text(id)));
          path && path->is_string()) {
        return fs::path(path->as_string());
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  void delete_session(const std::string& id) {
    (void)remote_.call("delete_session", fmt::format(R"({{"session_id":{},"delete_remote_branch":false}})", json_text(id)));
    (void)remote_.call("permanently_delete_session",
                       fmt::format(R"({{"session_id":{},"delete_remote_branch":false}})", json_text(id)));
  }

  Remote& remote_;
  fs::path origin_;
  fs::path second_origin_;
  std::string agent_id_;
  std::string project_id_;
  std::string environment_id_;
  std::vector<Busy> busy_;
  int round_ = 0;
  int forks_ = 0;
  int pings_ = 0;
  std::optional<std::string> fork_;
  std::optional<std::string> temporary_;
  std::optional<std::string> second_project_;
};

// A bare origin at `path` with a few hundred files.
void make_origin(const fs::path& scratch, const fs::path& path, const std::string& name) {
  auto seed = quaverlin::testing::RepoBuilder::init(scratch / ("seed-" + name));
  for (int f = 0; f < 300; ++f) {
    seed.write(fmt::format("src/d{:02}/file{:03}.txt", f % 20, f), fmt::format("file {} of {}\n", f, name));
  }
  seed.commit("first");
  fs::create_directories(path.parent_path());
  quaverlin::testing::run_git(scratch, {"clone", "--quiet", "--bare", "--", seed.path().string(), path.string()});
}

struct Verdict {
  bool memory = false;
  bool flat = false;
};

// After the first interval: memory within 1.5x of its value then, the
// descriptors, threads and children no higher than then, give or take a
// tenth and a few (work in flight at a sample: a git child, its pipes).
Verdict judge(const std::vector<Sample>& samples) {
  Verdict v{true, true};
  const Sample& base = samples.at(1);
  auto within = [](int value, int reference) { return value <= reference + reference / 10 + 8; };
  for (std::size_t i = 2; i < samples.size(); ++i) {
    const auto& s = samples[i];
    if (static_cast<double>(s.rss_kib) > kMemoryLimit * static_cast<double>(base.rss_kib)) v.memory = false;
    if (!within(s.descriptors, base.descriptors) || !within(s.threads, base.threads) ||
        !within(s.children, base.children)) {
      v.flat = false;
    }
  }
  return v;
}

int usage() {
  std::fprintf(stderr, "usage: bench_soak [--duration 30m] [--interval 5m] [--program <path>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds duration = 30min;
  std::chrono::seconds interval = 5min;
  std::string program = QUAVERLIN_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--duration" || arg == "--interval") {
      auto value = parse_duration(argv[++i]);
      if (!value || value->count() <= 0) return usage();
      (arg == "--duration" ? duration : interval) = *value;
    } else if (arg == "--program") {
      program = argv[++i];
    } else {
      return usage();
    }
  }

  quaverlin::testing::TempEnv env;
  quaverlin::testing::isolate_git_configuration();
  env.env().set("QUAVERLIN_MCP_PORT", "0");
  const fs::path origin = env.root() / "origin" / "acme" / "widget.git";
  const fs::path second_origin = env.root() / "origin" / "acme" / "gadget.git";
  make_origin(env.root(), origin, "widget");
  make_origin(env.root(), second_origin, "gadget");

  const std::uint16_t port = quaverlin::testing::free_port();
  fs::create_directories(env.settings_dir());
  std::ofstream(env.settings_dir() / "config.yaml")
      << fmt::format("web_remote:\n  enabled: true\n  port: {}\n  username: {}\n  password: {}\n"
                     "repositories:\n  clone_directory: {}\n",
                     port, kUser, kPassword, (env.root() / "repos").string());

  const fs::path log = env.root() / "program.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto child = quaverlin::platform::ChildProcess::spawn(
      {.program = program, .args = {"--headless"}},
      quaverlin::platform::ChildStdio{quaverlin::platform::Stdio::null(), quaverlin::platform::Stdio::from_fd(fd),
                                      quaverlin::platform::Stdio::from_fd(fd)});
  ::close(fd);
  if (!child) {
    std::fprintf(stderr, "soak: cannot start %s: %s\n", program.c_str(), child.error().display().c_str());
    return 1;
  }
  const pid_t pid = child->pid();
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "soak: %s\n--- program log (end) ---\n", why.c_str());
    const std::string text = read_file(log);
    std::fputs(text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str(), stderr);
    child->signal(SIGKILL);
    (void)child->wait();
    return 1;
  };
  const auto ready_by = Clock::now() + 60s;
  while (read_file(log).find("ready; running headless") == std::string::npos) {
    if (Clock::now() > ready_by) return fail("the program did not get ready");
    std::this_thread::sleep_for(50ms);
  }
  if (!quaverlin::testing::wait_for_port(port)) return fail("the web remote does not listen");

  std::printf("soak: %s, pid %d, web remote on 127.0.0.1:%u; %lld s, sampled every %lld s\n", program.c_str(),
              static_cast<int>(pid), port, static_cast<long long>(duration.count()),
              static_cast<long long>(interval.count()));
  std::vector<Sample> samples;
  int exit_code = 0;
  try {
    Remote remote(port);
    Soak soak(remote, origin, second_origin);
    soak.set_up();
    const auto start = Clock::now();
    if (auto s = sample(pid, start)) {
      samples.push_back(*s);
      print_sample(*s, remote.bytes_read(), remote.done());
    }
    auto next_checkpoint = start + kCheckpointEvery;
    auto next_fork = start + kForkEvery;
    auto next_session = start + kSessionEvery;
    auto next_project = start + kProjectEvery;
    auto next_reconnect = start + kReconnectEvery;
    auto next_sample = start + interval;
    const auto end = start + duration;
    int reconnects = 0;
    while (Clock::now() < end) {
      soak.ping();
      const auto now = Clock::now();
      if (now >= next_checkpoint) soak.checkpoint_round(), next_checkpoint += kCheckpointEvery;
      if (now >= next_fork) soak.fork(), next_fork += kForkEvery;
      if (now >= next_session) soak.session_churn(), next_session += kSessionEvery;
      if (now >= next_project) soak.project_churn(), next_project += kProjectEvery;
      if (now >= next_reconnect) remote.reconnect(reconnects++ % 2 == 1), next_reconnect += kReconnectEvery;
      if (::kill(pid, 0) != 0) return fail("the program ended during the soak");
      if (now >= next_sample) {
        next_sample += interval;
        if (auto s = sample(pid, start)) {
          samples.push_back(*s);
          print_sample(*s, remote.bytes_read(), remote.done());
        }
      }
      std::this_thread::sleep_for(kPingEvery);
    }
    if (auto s = sample(pid, start); s && (samples.empty() || s->minutes - samples.back().minutes > 0.05)) {
      samples.push_back(*s);
      print_sample(*s, remote.bytes_read(), remote.done());
    }
    std::printf("operations:");
    for (const auto& [name, count] : remote.done()) std::printf(" %s %d;", name.c_str(), count);
    std::printf("\n");
    if (!remote.failed().empty()) {
      std::printf("failed:");
      for (const auto& [name, count] : remote.failed()) std::printf(" %s %d;", name.c_str(), count);
      std::printf("\n");
    }
    remote.close();
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  if (samples.size() < 3) {
    std::printf("verdict: too short to judge (needs at least two intervals after the first)\n");
  } else {
    const auto v = judge(samples);
    const Sample& base = samples[1];
    long peak = 0;
    for (std::size_t i = 2; i < samples.size(); ++i) peak = std::max(peak, samples[i].rss_kib);
    std::printf("after the first interval: rss %.1f MB, peak later %.1f MB (%.2fx; goal at most %.1fx): %s\n",
                static_cast<double>(base.rss_kib) / 1024, static_cast<double>(peak) / 1024,
                static_cast<double>(peak) / static_cast<double>(base.rss_kib), kMemoryLimit,
                v.memory ? "holds" : "does not hold");
    std::printf("from the start: rss %.1f MB, after the first interval %.1f MB (%.2fx), at the end %.1f MB\n",
                static_cast<double>(samples.front().rss_kib) / 1024, static_cast<double>(base.rss_kib) / 1024,
                static_cast<double>(base.rss_kib) / static_cast<double>(samples.front().rss_kib),
                static_cast<double>(samples.back().rss_kib) / 1024);
    std::printf("descriptors %d -> %d, threads %d -> %d, children %d -> %d: %s\n", base.descriptors,
                samples.back().descriptors, base.threads, samples.back().threads, base.children,
                samples.back().children, v.flat ? "flat" : "growing");
    if (!v.memory || !v.flat) exit_code = 1;
  }
  child->signal(SIGTERM);
  auto ended = child->wait_for(20s);
  if (!ended || !*ended) {
    std::printf("the program did not end within 20 s of SIGTERM\n");
    child->signal(SIGKILL);
    (void)child->wait();
    exit_code = 1;
  }
  return exit_code;
}
