#include "sandbox/launch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/socket_filter.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;
using error::AppError;

// Folders where the host's daemons keep their sockets (the user's session
// bus and agents under /run/user, docker's, the system bus); each is hidden
// behind an empty one. /var/run is usually a link to /run and then needs
// nothing of its own.
constexpr std::string_view kSocketFolders[] = {"/run", "/var/run"};

bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// With Unix sockets allowed, each socket the host has bound where the
// sandbox can see it (outside the hidden folders) is covered by an empty
// file, except the allowed ones. At most this many: a host with more keeps
// the rest behind the hidden folders alone.
constexpr std::size_t kMostCoveredSockets = 512;

// Links followed on one path before giving up, as the kernel's own limit.
constexpr int kMostLinkHops = 40;

// The folders that are hidden behind empty ones besides /tmp and the socket
// folders, their links resolved (a tmpfs lands where the link leads), none
// that is the root or does not exist; one inside another is kept too.
std::vector<fs::path> every_hidden_folder(const SandboxLaunch& launch) {
  std::vector<fs::path> wanted;
  if (!launch.private_home.empty()) wanted.push_back(launch.private_home);
  wanted.insert(wanted.end(), launch.hidden.begin(), launch.hidden.end());
  std::vector<fs::path> out;
  for (const auto& folder : wanted) {
    std::error_code ec;
    if (!folder.is_absolute()) continue;
    const fs::path real = fs::canonical(folder, ec);
    if (ec || real == real.root_path() || !fs::is_directory(real, ec)) continue;
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

// Those of `folders` that lie inside none of the others.
std::vector<fs::path> outermost(std::vector<fs::path> folders) {
  std::vector<fs::path> out;
  for (auto& folder : folders) {
    if (std::any_of(out.begin(), out.end(), [&](const fs::path& f) { return inside(folder, f); })) continue;
    std::erase_if(out, [&](const fs::path& f) { return inside(f, folder); });
    out.push_back(std::move(folder));
  }
  return out;
}

std::vector<fs::path> hidden_folders(const SandboxLaunch& launch) { return outermost(every_hidden_folder(launch)); }

std::vector<std::string> cover_host_sockets(const SandboxLaunch& launch) {
  std::vector<std::string> args;
  std::vector<fs::path> hidden{"/run", "/var/run", "/tmp"};
  for (auto& folder : hidden_folders(launch)) hidden.push_back(std::move(folder));
  std::size_t covered = 0;
  for (const auto& path : host_bound_socket_paths()) {
    if (covered == kMostCoveredSockets) break;
    const bool allowed = std::find(launch.allowed_sockets.begin(), launch.allowed_sockets.end(), path) !=
                         launch.allowed_sockets.end();
    auto under = [&](const std::vector<fs::path>& folders) {
      return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return inside(path, f); });
    };
    // Hidden, unless a folder bound back in holds it.
    const bool out_of_sight = under(hidden) && !inside(path, launch.worktree) && !under(launch.writable) &&
                              !under(launch.readable);
    struct stat st{};
    if (allowed || out_of_sight || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    args.insert(args.end(), {"--ro-bind-try", "/dev/null", path.string()});
    ++covered;
  }
  return args;
}

AppError enter_error(std::string_view step, int error) {
  return AppError::environmental(fmt::format("Cannot enter the sandbox: {}: {}", step, std::strerror(error)));
}

Result<platform::UniqueFd> connect_proxy(const fs::path& socket_path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(enter_error("socket", errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket_path.native();
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return std::unexpected(AppError::environmental(
        fmt::format("Cannot enter the sandbox: the proxy's socket path is too long: {}", path)));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(enter_error(fmt::format("connect to the proxy at {}", path), errno));
  }
  return fd;
}

// Moves `fd` to the number `target` (without close-on-exec).
Result<void> place(platform::UniqueFd fd, int target) {
  if (fd.get() == target) {
    if (::fcntl(target, F_SETFD, 0) != 0) return std::unexpected(enter_error("fcntl", errno));
    fd.release();
    return {};
  }
  if (::dup2(fd.get(), target) < 0) return std::unexpected(enter_error("dup2", errno));
  return {};
}

// Moves `fd` above the numbers it will be placed at, so that placing one
// descriptor never overwrites the other.
Result<platform::UniqueFd> lift(platform::UniqueFd fd) {
  const int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, sandbox_filter_fd + 1);
  if (high < 0) return std::unexpected(enter_error("fcntl", errno));
  return platform::UniqueFd(high);
}

}  // namespace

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
  if (const auto seccomp = seccomp_support(); !seccomp.available) {
    return {false, fmt::format("the sandbox needs seccomp to keep the host's Unix sockets shut, and {}", seccomp.reason)};
  }
  return {true, ""};
}

namespace {

struct StoredCapability {
  std::mutex mutex;
  std::optional<SandboxCapability> value;
};

StoredCapability& stored_capability() {
  static StoredCapability stored;
  return stored;
}

}  // namespace

SandboxCapability current_sandbox_capability() {
  auto& stored = stored_capability();
  std::lock_guard lock(stored.mutex);
  if (!stored.value) stored.value = probe_sandbox_capability();
  return *stored.value;
}

SandboxCapability refresh_sandbox_capability() {
  // The probe runs outside the lock: readers keep the earlier answer meanwhile.
  auto fresh = probe_sandbox_capability();
  logging::logger("quaverlin_lib::sandbox")
      ->debug("Sandbox capability refreshed: available={}, mechanism=bubblewrap", fresh.available);
  auto& stored = stored_capability();
  std::lock_guard lock(stored.mutex);
  stored.value = fresh;
  return fresh;
}

namespace {

// The mounts that lay out the sandbox's folders, in bubblewrap's order. A
// later one at a folder that holds an earlier one covers it: the last that
// holds a path tells whether writes there reach the folder outside.
class FolderMounts {
 public:
  // With `may_vanish`, a writable one missing by then is skipped too.
  void bind(const fs::path& path, const fs::path& real, bool writable, bool may_vanish = false) {
    const char* flag = !writable ? "--ro-bind-try" : may_vanish ? "--bind-try" : "--bind";
    args.insert(args.end(), {flag, path.string(), path.string()});
    std::error_code ec;
    // A missing one is skipped by bubblewrap.
    if ((writable && !may_vanish) || fs::exists(path, ec)) mounts_.push_back({real, writable, true});
  }
  // `source` at `target` (links resolved: `real`).
  void bind_elsewhere(const BindElsewhere& b, const fs::path& real) {
    args.insert(args.end(), {b.writable ? "--bind" : "--ro-bind", b.source.string(), b.target.string()});
    mounts_.push_back({real, b.writable, false});
  }
  void empty(const fs::path& path) {
    args.insert(args.end(), {"--tmpfs", path.string()});
    mounts_.push_back({path, false, false});
  }
  // The system's own (the root read-only, /dev, /proc): no write there
  // reaches a folder outside.
  // With `shows`, what it holds is the host's own (the root).
  void mount(std::initializer_list<const char*> flags, const fs::path& path, bool shows = false) {
    args.insert(args.end(), flags.begin(), flags.end());
    mounts_.push_back({path, false, shows});
  }
  bool writes_reach_outside(const fs::path& path) const {
    const Mount* last = last_holding(path);
    return last != nullptr && last->writable;
  }
  bool shows_outside(const fs::path& path) const {
    const Mount* last = last_holding(path);
    return last != nullptr && last->shows;
  }
  // The links on the way to `path` (its own name, and each one a link leads
  // through) that the sandboxed process could remove or rename so that the
  // folder outside changes: the mount that holds the link's own entry, its
  // folder resolved but never the link itself, is writable.
  std::vector<fs::path> replaceable_links(const fs::path& path) const {
    std::vector<fs::path> out;
    std::vector<fs::path> names;  // still to walk, the next one last
    auto walk_next = [&](const fs::path& relative) {
      std::vector<fs::path> more(relative.begin(), relative.end());
      names.insert(names.end(), more.rbegin(), more.rend());
    };
    walk_next(path.relative_path());
    fs::path at = path.root_path();
    for (int hops = 0; !names.empty();) {
      const fs::path name = std::move(names.back());
      names.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        at = at.parent_path();
        continue;
      }
      fs::path next = at / name;
      struct stat st{};
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        at = std::move(next);
        continue;
      }
      if (const Mount* last = last_holding_as_named(next); last != nullptr && last->writable) out.push_back(next);
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || ++hops > kMostLinkHops) break;
      if (target.is_absolute()) at = target.root_path();
      walk_next(target.relative_path());
    }
    return out;
  }

  std::vector<std::string> args;
  // The folders whose names are kept as they are (see folder_mounts).
  std::vector<fs::path> keeping_names;

 private:
  struct Mount {
    fs::path real;  // where it lands, links resolved
    bool writable;
    bool shows;  // what lies there outside, at the same path
  };
  const Mount* last_holding(const fs::path& path) const {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    return last_holding_as_named(ec ? path : real);
  }
  // `path` taken as it is written, no link on it resolved.
  const Mount* last_holding_as_named(const fs::path& path) const {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (inside(path, it->real)) return &*it;
    }
    return nullptr;
  }
  std::vector<Mount> mounts_;
};

// The folders that hold a link the sandboxed process could replace on the
// way to what must stay as it is inside (see SandboxLaunch::read_only_inside),
// as `mounts` lay the sandbox out; outer ones first.
std::vector<fs::path> folders_keeping_names(const SandboxLaunch& launch, const FolderMounts& mounts) {
  std::vector<fs::path> out;
  for (const auto& path : launch.read_only_inside) {
    for (const auto& link : mounts.replaceable_links(path)) {
      if (std::find(out.begin(), out.end(), link.parent_path()) == out.end()) out.push_back(link.parent_path());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  return out;
}

// With `keep_names`, the folders of folders_keeping_names are laid out too.
FolderMounts folder_mounts(const SandboxLaunch& launch, bool keep_names = true) {
  FolderMounts mounts;
  mounts.mount({"--ro-bind", "/", "/"}, "/", true);
  mounts.mount({"--dev", "/dev"}, "/dev");
  mounts.mount({"--proc", "/proc"}, "/proc");
  mounts.empty("/tmp");
  for (const auto folder : kSocketFolders) {
    struct stat st{};
    const std::string path(folder);
    // A link (/var/run -> /run) leads into a hidden folder already.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mounts.empty(path);
  }
  struct Bound {
    fs::path path;
    bool writable;
    fs::path real;  // where the bind lands, links resolved
    bool may_vanish = false;  // what a folder held when it was read
  };
  // What is bound back into the hidden folders, in order: read-only folders
  // before writable ones, so that a writable folder inside one stays writable.
  std::vector<Bound> bound;
  auto add = [&](const fs::path& p, bool writable) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    bound.push_back({p, writable, ec ? p.lexically_normal() : std::move(real)});
  };
  for (const auto& p : launch.readable) add(p, false);
  // The launcher runs again inside as the relay: it stays visible wherever it
  // lies (a build or an install under /tmp or the home is hidden otherwise).
  add(launch.launcher, false);
  add(launch.worktree, true);
  for (const auto& p : launch.writable) add(p, true);
  // A mount cannot land on a link (it lands where the link leads), so the
  // only way to keep a link that the process could replace as it is, is to
  // keep every name in its folder: the folder is bound read-only over what
  // shows it, and what it holds but the links is bound back as it was
  // shown. Nothing new can be named in it then.
  if (keep_names && !launch.read_only_inside.empty()) {
    const FolderMounts before = folder_mounts(launch, false);
    for (const auto& folder : folders_keeping_names(launch, before)) {
      mounts.keeping_names.push_back(folder);
      bound.push_back({folder, false, folder});
      std::error_code ec;
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_symlink(type_ec) || type_ec || !before.writes_reach_outside(it->path())) continue;
        bound.push_back({it->path(), true, it->path(), true});
      }
    }
  }
  auto bind = [&](const Bound& b) { mounts.bind(b.path, b.real, b.writable, b.may_vanish); };
  const auto hidden = every_hidden_folder(launch);
  for (const auto& folder : outermost(hidden)) mounts.empty(folder);
  std::vector<fs::path> just_bound;
  for (const auto& b : bound) {
    bind(b);
    just_bound.push_back(b.real);
  }
  // A folder bound in that holds a hidden one (the home allowed, the data
  // folder inside an agent's folder) would show it again: it is hidden once
  // more and what lies in it bound back, as deep as they nest.
  for (;;) {
    std::vector<fs::path> again;
    for (const auto& folder : hidden) {
      const bool shown = std::any_of(just_bound.begin(), just_bound.end(),
                                     [&](const fs::path& b) { return folder != b && inside(folder, b); });
      if (shown) again.push_back(folder);
    }
    if (again.empty()) break;
    again = outermost(std::move(again));
    for (const auto& folder : again) mounts.empty(folder);
    just_bound.clear();
    for (const auto& b : bound) {
      if (std::none_of(again.begin(), again.end(), [&](const fs::path& f) { return inside(b.real, f); })) continue;
      bind(b);
      just_bound.push_back(b.real);
    }
  }
  for (const auto& b : launch.bound_elsewhere) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(b.target, ec);
    mounts.bind_elsewhere(b, ec ? b.target.lexically_normal() : real);
  }
  return mounts;
}

}  // namespace

bool writes_reach_outside(const SandboxLaunch& launch, const fs::path& path) {
  return folder_mounts(launch).writes_reach_outside(path);
}

bool shows_outside(const SandboxLaunch& launch, const fs::path& path) {
  return folder_mounts(launch).shows_outside(path);
}

bool changes_reach_outside(const SandboxLaunch& launch, const fs::path& path) {
  const auto mounts = folder_mounts(launch);
  return mounts.writes_reach_outside(path) || !mounts.replaceable_links(path).empty();
}

platform::ProcessSpec bwrap_spec(const SandboxLaunch& launch) {
  // No new session: the command stays in the terminal's foreground group,
  // which the kernel signals when the terminal is resized. The filter
  // refuses what a new session would have kept out (typing into the
  // terminal, see socket_filter.hpp).
  std::vector<std::string> args{"--die-with-parent", "--unshare-all", "--seccomp", std::to_string(sandbox_filter_fd)};
  auto mounts = folder_mounts(launch);
  args.insert(args.end(), mounts.args.begin(), mounts.args.end());
  // Last, over the writable folders: what must stay as it is inside them;
  // elsewhere its bind would show what a hidden folder hides.
  // Each is bound where its links lead: a mount at a link would land there
  // too, and bubblewrap refuses one.
  for (const auto& p : launch.read_only_inside) {
    if (!mounts.writes_reach_outside(p)) continue;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(p, ec);
    const std::string at = ec ? p.string() : real.string();
    args.insert(args.end(), {"--ro-bind-try", at, at});
  }
  for (const auto& folder : mounts.keeping_names) {
    logging::logger("quaverlin_lib::sandbox")
        ->info("Sandbox: {} holds a link that must stay as it is: inside, nothing in it can be removed, renamed "
               "or added",
               folder.string());
  }
  // A read-only mount does not stop connect(), so the allowed sockets work.
  for (const auto& p : launch.allowed_sockets) args.insert(args.end(), {"--ro-bind-try", p.string(), p.string()});
  if (!launch.allowed_sockets.empty()) {
    auto covers = cover_host_sockets(launch);
    args.insert(args.end(), std::make_move_iterator(covers.begin()), std::make_move_iterator(covers.end()));
  }
  args.insert(args.end(), {"--chdir", launch.worktree.string()});
  args.insert(args.end(), {"--", launch.launcher.string(), "relay", "--carrier-fd", std::to_string(sandbox_carrier_fd),
                           "--port", std::to_string(launch.proxy_port)});
  if (launch.report_start) args.insert(args.end(), {"--start-fd", std::to_string(sandbox_start_fd)});
  args.emplace_back("--");
  args.insert(args.end(), launch.command.begin(), launch.command.end());

  // bwrap is named by its full path: the sandbox's search path need not hold it.
  const auto bwrap = platform::find_executable("bwrap");
  std::vector<std::string> enter{"enter", "--proxy-socket", launch.proxy_socket.string()};
  if (!launch.allowed_sockets.empty()) enter.emplace_back("--allow-unix-sockets");
  if (launch.report_start) enter.emplace_back("--keep-start-fd");
  enter.emplace_back("--");
  enter.push_back(bwrap ? bwrap->string() : std::string("/usr/bin/bwrap"));
  enter.insert(enter.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  platform::ProcessSpec spec{.program = launch.launcher.string(), .args = std::move(enter)};
  if (launch.whole_env) {
    spec.env_clear = true;
    spec.env = *launch.whole_env;
  } else {
    // Over the caller's environment, which bubblewrap hands on: the proxy's
    // address holds the session's token, and a command line is readable by
    // every local user.
    spec.env = launch.env;
    for (auto& [k, v] : sandbox_proxy_env(launch.proxy_port, launch.token)) spec.env[k] = v;
  }
  return spec;
}

AppError enter_sandbox(const fs::path& proxy_socket, bool allow_unix_sockets, bool keep_start_fd,
                       const std::vector<std::string>& bwrap_command) {
  if (bwrap_command.empty()) return AppError::invalid_operation("Cannot enter the sandbox: no bubblewrap command");
  auto connected = connect_proxy(proxy_socket);
  if (!connected) return connected.error();
  auto carrier = lift(std::move(*connected));
  if (!carrier) return carrier.error();
  auto program = socket_filter_program({.allow_unix_sockets = allow_unix_sockets});
  if (!program) return program.error();
  auto filter = lift(std::move(*program));
  if (!filter) return filter.error();
  if (auto r = place(std::move(*carrier), sandbox_carrier_fd); !r) return r.error();
  if (auto r = place(std::move(*filter), sandbox_filter_fd); !r) return r.error();
  // Nothing else of the caller's crosses into the sandbox: a stray
  // descriptor of a host socket would pass every filter. The start report's
  // pipe, when asked for, goes on to the relay.
  static_assert(sandbox_start_fd == sandbox_filter_fd + 1);
  if (!keep_start_fd) ::close(sandbox_start_fd);
  ::syscall(SYS_close_range, static_cast<unsigned>(sandbox_start_fd + 1), ~0U, 0U);
  std::vector<char*> argv;
  for (const auto& arg : bwrap_command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv.front(), argv.data());
  return enter_error(fmt::format("start {}", bwrap_command.front()), errno);
}

}  // namespace quaverlin::sandbox
