// quaverlin_sandbox: runs a command confined by bubblewrap, with the network
// only through the filtering proxy.
//
//   quaverlin_sandbox run --worktree DIR [--writable DIR]... [--allow HOST]...
//                         [--allow-port PORT]... [--allow-socket PATH]... -- COMMAND [ARG]...
//   quaverlin_sandbox enter --proxy-socket PATH [--allow-unix-sockets] [--keep-start-fd] -- BWRAP [ARG]...
//   quaverlin_sandbox relay --carrier-fd FD --port PORT [--start-fd FD] -- COMMAND [ARG]...
//
// "run" starts the proxy, lets the command reach the hosts given with
// --allow and the loopback ports given with --allow-port, and reports every
// refused destination on standard error. "enter" is the step outside the
// sandbox that connects to the proxy, writes the socket filter and becomes
// bubblewrap. "relay" is what runs inside the sandbox: it relays
// 127.0.0.1:PORT to the proxy over the inherited connection, prints the
// proxy's refusal notices and runs the command. The exit status is the
// command's. "run" confines the command as a sandboxed agent is: the
// user's home and the program's own folders hidden, its variables built
// from nothing but the caller's search path and terminal kind. The folders
// of that search path are shown read-only wherever they lie (programs
// installed in the home), and so is the repository of a linked worktree
// (a session's, whose repository lies in the program's home): git there
// reads it, while what would write into it (the index, commits, refs)
// fails. Only the worktree and the folders given with --writable take
// writes.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "environment/git_folders.hpp"
#include "platform/child_process.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/private_folders.hpp"
#include "sandbox/process_env.hpp"
#include "sandbox/relay.hpp"
#include "sandbox/sandbox_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quaverlin;

int usage() {
  std::fputs(
      "usage: quaverlin_sandbox run --worktree DIR [--writable DIR]... [--allow HOST]... [--allow-port PORT]... "
      "[--allow-socket PATH]... -- "
      "COMMAND [ARG]...\n"
      "  Only the worktree and the --writable folders take writes; the programs of the search path and a linked\n"
      "  worktree's repository are shown read-only.\n",
      stderr);
  return 2;
}

int exit_code(const Result<platform::ExitStatus>& status) {
  if (!status) return 127;
  if (status->code) return *status->code;
  return 128 + status->signal.value_or(0);
}

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs `spec` on this process's own streams. With `start_fd`, says on it
// whether the command started ("started" or the reason, one line), then
// closes it.
Result<platform::ExitStatus> run_attached(platform::ProcessSpec spec, int start_fd = -1) {
  spec.own_process_group = false;
  auto child = platform::ChildProcess::spawn(
      spec, {.in = platform::Stdio::inherit(), .out = platform::Stdio::inherit(), .err = platform::Stdio::inherit()});
  if (start_fd >= 0) {
    std::string line = child ? std::string("started") : child.error().text();
    for (auto& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line.push_back('\n');
    // The reader may be gone (its spawn gave up); nothing more to say then.
    [[maybe_unused]] const auto written = ::write(start_fd, line.data(), line.size());
    ::close(start_fd);
  }
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

int relay_main(const std::vector<std::string>& args) {
  int carrier = -1;
  int port = 0;
  int start_fd = -1;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--start-fd" && i + 1 < args.size()) {
      start_fd = std::atoi(args[++i].c_str());
      if (start_fd < 3) return usage();
    } else if (args[i] == "--carrier-fd" && i + 1 < args.size()) {
      carrier = std::atoi(args[++i].c_str());
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      port = std::atoi(args[++i].c_str());
    } else {
      return usage();
    }
  }
  if (carrier < 0 || port <= 0 || port > 65535 || i + 1 >= args.size()) return usage();
  IoThread io;
  auto relay = sandbox::start_loopback_relay(io.io(), static_cast<std::uint16_t>(port), carrier, STDERR_FILENO);
  if (!relay) {
    std::fprintf(stderr, "quaverlin_sandbox: %s\n", relay.error().text().c_str());
    if (start_fd >= 0) {
      const std::string line = "the sandbox's network relay did not start\n";
      [[maybe_unused]] const auto written = ::write(start_fd, line.data(), line.size());
    }
    return 1;
  }
  std::vector<std::string> command(args.begin() + static_cast<long>(i) + 2, args.end());
  platform::ProcessSpec spec{.program = args[i + 1], .args = command};
  auto status = run_attached(spec, start_fd);
  (*relay)->print_pending_notices();
  if (!status) std::fprintf(stderr, "quaverlin_sandbox: %s\n", status.error().text().c_str());
  return exit_code(status);
}

int enter_main(const std::vector<std::string>& args) {
  fs::path proxy_socket;
  bool allow_unix_sockets = false;
  bool keep_start_fd = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--proxy-socket" && i + 1 < args.size()) {
      proxy_socket = args[++i];
    } else if (args[i] == "--allow-unix-sockets") {
      allow_unix_sockets = true;
    } else if (args[i] == "--keep-start-fd") {
      keep_start_fd = true;
    } else {
      return usage();
    }
  }
  if (proxy_socket.empty() || i + 1 >= args.size()) return usage();
  const std::vector<std::string> bwrap(args.begin() + static_cast<long>(i) + 1, args.end());
  const auto failure = sandbox::enter_sandbox(proxy_socket, allow_unix_sockets, keep_start_fd, bwrap);
  std::fprintf(stderr, "quaverlin_sandbox: %s\n", failure.text().c_str());
  return 1;
}

// The absolute folders of the caller's search path.
std::vector<fs::path> search_path_folders() {
  std::vector<fs::path> folders;
  const char* search = std::getenv("PATH");
  const std::string search_path = search != nullptr ? search : "";
  for (std::size_t start = 0; start < search_path.size();) {
    const auto end = std::min(search_path.find(':', start), search_path.size());
    if (const fs::path folder(search_path.substr(start, end - start)); folder.is_absolute()) {
      folders.push_back(folder);
    }
    start = end + 1;
  }
  return folders;
}

struct WorktreeRepository {
  std::optional<fs::path> folder;
  // The worktree's ".git" is a file, but names no git folder of a linked
  // worktree that names it back.
  bool refused = false;
};

// The repository folder of the linked worktree `worktree`, where git there
// reads its objects and refs; none for a worktree with a ".git" folder of
// its own or none at all. Only when the worktree and its git folder name
// each other as git sets them up: the git folder is
// <repository>/worktrees/<name> and its "gitdir" names the worktree's
// ".git" back. Whatever else the worktree's ".git" names (the command
// writes the worktree, and so may rewrite it for a later run) is never
// shown.
WorktreeRepository linked_worktree_repository(const fs::path& worktree) {
  std::error_code ec;
  const fs::path dot_git = worktree / ".git";
  if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return {};
  const WorktreeRepository refused{std::nullopt, true};
  const auto own = environment::work_tree_git_dir(worktree);
  if (!own) return refused;
  auto shared = environment::git_common_dir(*own);
  if (!shared || *shared == *own || own->parent_path() != *shared / "worktrees") return refused;
  // Read as git's other pointer files are: never blocking nor without bound.
  const auto text = environment::read_git_pointer_file(*own / "gitdir");
  if (!text) return refused;
  const std::string named = text->substr(0, text->find('\n'));
  if (named.empty()) return refused;
  const fs::path back = fs::weakly_canonical(fs::path(named).is_absolute() ? fs::path(named) : *own / named, ec);
  if (ec || back != fs::canonical(dot_git, ec) || ec) return refused;
  return {std::move(shared), false};
}

// The folders the sandbox hides that the command reads: those of the
// search path and the repository of a linked worktree.
void show_read_only(sandbox::SandboxLaunch& launch) {
  std::vector<fs::path> folders = search_path_folders();
  auto repository = linked_worktree_repository(launch.worktree);
  if (repository.folder) folders.push_back(std::move(*repository.folder));
  if (repository.refused) {
    std::fprintf(stderr,
                 "quaverlin_sandbox: the worktree's .git names no linked worktree's git folder that names it back; "
                 "its repository is not shown\n");
  }
  for (auto& folder : folders) {
    if (sandbox::shows_outside(launch, folder)) continue;
    if (std::find(launch.readable.begin(), launch.readable.end(), folder) == launch.readable.end()) {
      launch.readable.push_back(std::move(folder));
    }
  }
}

// The caller's search path's folders, as the sandbox's own search path; and
// the terminal's kind, which an interactive command needs.
sandbox::EnvMap sandboxed_env(const std::string& token, std::uint16_t port) {
  sandbox::SandboxEnvPolicy policy;
  policy.executable_folders = search_path_folders();
  sandbox::EnvMap own;
  for (const char* name : {"TERM", "COLORTERM"}) {
    if (const char* value = std::getenv(name); value != nullptr) own[name] = value;
  }
  return sandbox::sandbox_process_env(policy, own, sandbox::SandboxProxyRegistration{token, port});
}

int run_main(const std::vector<std::string>& args) {
  fs::path worktree;
  sandbox::SandboxLaunch launch;
  sandbox::SessionPolicy policy;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--worktree" && has_value) {
      worktree = args[++i];
    } else if (args[i] == "--writable" && has_value) {
      launch.writable.push_back(fs::absolute(args[++i]));
    } else if (args[i] == "--allow-socket" && has_value) {
      launch.allowed_sockets.push_back(fs::absolute(args[++i]));
    } else if (args[i] == "--allow" && has_value) {
      policy.allowed_hosts.push_back(args[++i]);
    } else if (args[i] == "--allow-port" && has_value) {
      int port = std::atoi(args[++i].c_str());
      if (port <= 0 || port > 65535) return usage();
      policy.loopback_ports.insert(static_cast<std::uint16_t>(port));
    } else {
      return usage();
    }
  }
  if (worktree.empty() || i + 1 >= args.size()) return usage();
  std::error_code ec;
  launch.worktree = fs::canonical(worktree, ec);
  if (ec) {
    std::fprintf(stderr, "quaverlin_sandbox: worktree %s: %s\n", worktree.c_str(), ec.message().c_str());
    return 2;
  }
  const auto& capability = sandbox::current_sandbox_capability();
  if (!capability.available) {
    std::fprintf(stderr, "quaverlin_sandbox: the sandbox is not available: %s\n", capability.reason.c_str());
    return 1;
  }
  std::string dir_template = (fs::temp_directory_path() / "quaverlin-sandbox-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) {
    std::perror("quaverlin_sandbox: mkdtemp");
    return 1;
  }
  const fs::path private_dir = dir_template;
  int status_code = 1;
  {
    IoThread io;
    sandbox::SandboxProxy proxy(private_dir / "proxy.sock");
    auto port = proxy.ensure(io.io());
    if (!port) {
      std::fprintf(stderr, "quaverlin_sandbox: %s\n", port.error().text().c_str());
    } else {
      launch.proxy_socket = proxy.unix_socket();
      launch.proxy_port = *port;
      launch.token = proxy.register_session("sandbox", policy);
      launch.launcher = fs::read_symlink("/proc/self/exe", ec);
      sandbox::hide_private_folders(launch, {});
      show_read_only(launch);
      launch.whole_env = sandboxed_env(launch.token, launch.proxy_port);
      launch.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      auto status = run_attached(sandbox::bwrap_spec(launch));
      if (!status) std::fprintf(stderr, "quaverlin_sandbox: %s\n", status.error().text().c_str());
      status_code = exit_code(status);
      for (const auto& b : proxy.blocked()) {
        std::fprintf(stderr, "quaverlin_sandbox: blocked %s to %s:%u\n", b.protocol.c_str(), b.host.c_str(), b.port);
      }
    }
    proxy.stop();
  }
  fs::remove_all(private_dir, ec);
  return status_code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string mode = args.front();
  args.erase(args.begin());
  if (mode == "run") return run_main(args);
  if (mode == "enter") return enter_main(args);
  if (mode == "relay") return relay_main(args);
  return usage();
}
