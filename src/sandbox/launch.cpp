#include "sandbox/launch.hpp"

#include <fmt/format.h>

#include "platform/executables.hpp"
#include "platform/process.hpp"

namespace quaverlin::sandbox {

SandboxCapability probe_sandbox_capability() {
  auto out = platform::run_process({.program = "bwrap",
                                    .args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all",
                                             "--die-with-parent", "--", "true"},
                                    .timeout = std::chrono::milliseconds(10000)});
  if (!out) {
    return {false, "bubblewrap (bwrap) is not installed; install the package \"bubblewrap\" to run agents in a sandbox"};
  }
  if (!out->success()) {
    std::string why = out->stderr_text;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return {false, fmt::format("bubblewrap cannot create namespaces here (user namespaces may be disabled): {}",
                               why.empty() ? out->status_text() : why)};
  }
  return {true, ""};
}

const SandboxCapability& current_sandbox_capability() {
  static const SandboxCapability capability = probe_sandbox_capability();
  return capability;
}

platform::ProcessSpec bwrap_spec(const SandboxLaunch& launch) {
  std::vector<std::string> args{"--die-with-parent", "--new-session", "--unshare-all",
                                "--ro-bind",          "/",             "/",
                                "--dev",              "/dev",          "--proc",
                                "/proc",              "--tmpfs",       "/tmp"};
  auto bind = [&](const std::filesystem::path& p) {
    args.insert(args.end(), {"--bind", p.string(), p.string()});
  };
  // Read-only folders first: a writable folder inside one stays writable.
  const auto home = launch.private_home.lexically_normal();
  if (!home.empty() && home.is_absolute() && home != home.root_path()) {
    args.insert(args.end(), {"--tmpfs", home.string()});
  }
  for (const auto& p : launch.readable) args.insert(args.end(), {"--ro-bind-try", p.string(), p.string()});
  bind(launch.worktree);
  for (const auto& p : launch.writable) bind(p);
  args.insert(args.end(), {"--ro-bind", launch.proxy_socket.string(), std::string(sandbox_proxy_socket_path)});
  args.insert(args.end(), {"--chdir", launch.worktree.string()});
  if (!launch.whole_env) {
    auto env = launch.env;
    for (auto& [k, v] : sandbox_proxy_env(launch.proxy_port, launch.token)) env[k] = v;
    for (const auto& [k, v] : env) args.insert(args.end(), {"--setenv", k, v});
  }
  args.insert(args.end(), {"--", launch.launcher.string(), "relay", "--socket", std::string(sandbox_proxy_socket_path),
                           "--port", std::to_string(launch.proxy_port), "--"});
  args.insert(args.end(), launch.command.begin(), launch.command.end());
  platform::ProcessSpec spec{.program = "bwrap", .args = std::move(args)};
  if (launch.whole_env) {
    // bwrap is named by its full path: the sandbox's search path need not hold it.
    if (auto found = platform::find_executable("bwrap")) spec.program = found->string();
    spec.env_clear = true;
    spec.env = *launch.whole_env;
  }
  return spec;
}

}  // namespace quaverlin::sandbox
