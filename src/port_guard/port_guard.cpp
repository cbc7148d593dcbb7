#include "port_guard/port_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::port_guard {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::port_guard"); }

// Socket inodes on the port, in table order (IPv4 table first).
std::vector<std::string> socket_inodes(std::uint16_t port, Protocol protocol) {
  const char* tables[2] = {protocol == Protocol::tcp ? "/proc/net/tcp" : "/proc/net/udp",
                           protocol == Protocol::tcp ? "/proc/net/tcp6" : "/proc/net/udp6"};
  std::vector<std::string> inodes;
  for (const char* table : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty() || inode == "0") continue;
      unsigned value = 0;
      const char* begin = local.data() + colon + 1;
      auto [end, ec] = std::from_chars(begin, local.data() + local.size(), value, 16);
      if (ec != std::errc() || value != port) continue;
      inodes.push_back(inode);
    }
  }
  return inodes;
}

// The first process (by id) with a descriptor on one of the sockets.
std::optional<std::uint32_t> owner_of(const std::vector<std::string>& inodes) {
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> links;
  links.reserve(inodes.size());
  for (const auto& inode : inodes) links.push_back("socket:[" + inode + "]");
  std::error_code ec;
  std::vector<std::uint32_t> pids;
  fs::directory_iterator entry("/proc", ec);
  for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
    const auto name = entry->path().filename().string();
    std::uint32_t pid = 0;
    auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
  }
  // Table order decides between sockets; for one socket the lowest pid.
  // Processes come and go while this looks: a process that ends (or whose
  // folder cannot be read) mid-scan is skipped, never an exception.
  for (const auto& link : links) {
    for (auto pid : pids) {
      std::error_code fd_ec;
      fs::directory_iterator fd(fmt::format("/proc/{}/fd", pid), fd_ec);
      for (; !fd_ec && fd != fs::directory_iterator(); fd.increment(fd_ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd->path(), link_ec).string() == link) return pid;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  if (!std::getline(in, name)) return std::nullopt;
  return name;
}

// The file at this program's path: a copy that runs it is ours. Once an
// update has replaced the file this process runs, that is the new one, and a
// process still running a replaced file ("<path> (deleted)") is not ours.
std::string own_executable() {
  const auto path = platform::program_path();
  return path ? path->lexically_normal().string() : std::string();
}

bool still_our_copy(std::uint32_t pid, const std::string& own) { return !own.empty() && runs_executable(pid, own); }

}  // namespace

bool runs_executable(std::uint32_t pid, const std::string& executable) {
  std::error_code ec;
  auto path = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  // Paths compare component by component: "//" and "/./" do not count.
  return path.lexically_normal() == fs::path(executable).lexically_normal();
}

std::optional<PortHolder> find_port_holder(std::uint16_t port, Protocol protocol) {
  auto pid = owner_of(socket_inodes(port, protocol));
  if (!pid) return std::nullopt;
  const std::string own = own_executable();
  return PortHolder{*pid, process_name(*pid), !own.empty() && runs_executable(*pid, own)};
}

bool holds_instance_lock(std::uint32_t pid) {
  // The identities (device, inode) of the lock files the process has open.
  std::vector<std::pair<dev_t, ino_t>> files;
  std::error_code ec;
  fs::directory_iterator fd(fmt::format("/proc/{}/fd", pid), ec);
  for (; !ec && fd != fs::directory_iterator(); fd.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd->path(), link_ec).filename() != paths::kInstanceLockFileName) continue;
    struct stat info {};
    if (::stat(fd->path().c_str(), &info) == 0) files.emplace_back(info.st_dev, info.st_ino);
  }
  if (files.empty()) return false;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has
  // "->" after the number and holds nothing.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, holder, identity;
    fields >> number >> kind >> advisory >> mode >> holder >> identity;
    if (kind != "FLOCK") continue;
    unsigned major_id = 0, minor_id = 0;
    unsigned long long inode = 0;
    if (std::sscanf(identity.c_str(), "%x:%x:%llu", &major_id, &minor_id, &inode) != 3) continue;
    for (const auto& [device, file_inode] : files) {
      if (major(device) == major_id && minor(device) == minor_id && file_inode == inode) return true;
    }
  }
  return false;
}

namespace {

// What the probe sends: for TCP a complete HTTP request (the MCP server
// answers it, even if only with an error), for UDP a DNS query for the
// namespace's own name (the DNS server answers every query).
constexpr std::string_view kHttpProbe = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
constexpr unsigned char kDnsProbe[] = {0x51, 0x76, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x04, 'z',  'o',  'r',  'v',  0x00, 0x00, 0x01, 0x00, 0x01};

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool answers_at(const sockaddr* address, socklen_t length, Protocol protocol,
                std::chrono::steady_clock::time_point deadline) {
  const int type = (protocol == Protocol::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  platform::UniqueFd fd(::socket(address->sa_family, type, 0));
  if (!fd) return false;
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  const ssize_t sent = protocol == Protocol::tcp
                           ? ::send(fd.get(), kHttpProbe.data(), kHttpProbe.size(), MSG_NOSIGNAL)
                           : ::send(fd.get(), kDnsProbe, sizeof kDnsProbe, MSG_NOSIGNAL);
  if (sent < 0) return false;
  if (!wait_for(fd.get(), POLLIN, deadline)) return false;
  char reply[512];
  // Bytes, or an orderly close, come from a process that handles its
  // connections; a refusal or reset from a port nobody serves.
  const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
  return protocol == Protocol::tcp ? n >= 0 : n > 0;
}

}  // namespace

bool answers_on_port(std::uint16_t port, Protocol protocol, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (answers_at(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, protocol, deadline)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return answers_at(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, protocol, deadline);
}

bool reap_port_holder(std::uint16_t port, Protocol protocol) {
  auto holder = find_port_holder(port, protocol);
  if (!holder) return false;
  if (std::getenv("QUAVERLIN_DISABLE_PORT_REAP") != nullptr) return false;
  if (holder->pid == static_cast<std::uint32_t>(::getpid()) || !holder->is_quaverlin) return false;
  // A copy that runs on its data folder, or still serves the port, is a
  // working instance (another data folder, or a second start): only a
  // leftover that does neither may be stopped.
  if (holds_instance_lock(holder->pid)) {
    log()->warn("Quaverlin process {} holding port {} is a running instance (it holds its instance lock); "
                "leaving it alone", holder->pid, port);
    return false;
  }
  if (answers_on_port(port, protocol, kLeftoverProbePatience)) {
    log()->warn("Quaverlin process {} holding port {} still answers on it; leaving it alone", holder->pid, port);
    return false;
  }
  log()->warn("Reaping leftover Quaverlin process {} holding port {}; it was likely left by a previous force-kill",
              holder->pid, port);
  const std::string own = own_executable();
  const auto pid = static_cast<pid_t>(holder->pid);
  if (still_our_copy(holder->pid, own)) ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (still_our_copy(holder->pid, own)) {
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return !still_our_copy(holder->pid, own);
}

std::string describe_port_conflict(std::string_view label, std::uint16_t port, Protocol protocol) {
  auto holder = find_port_holder(port, protocol);
  if (!holder) {
    return fmt::format(
        "{} could not start because port {} is already in use by another program. Close whatever is using it, "
        "then restart Quaverlin.",
        label, port);
  }
  if (!holder->process_name) {
    return fmt::format(
        "{} could not start because port {} is already in use by process {}. Stop that process, then restart "
        "Quaverlin.",
        label, port, holder->pid);
  }
  return fmt::format(
      "{} could not start because port {} is already in use by \"{}\" (process {}). Quit that program, then "
      "restart Quaverlin.",
      label, port, *holder->process_name, holder->pid);
}

std::optional<std::string> service_unit_of(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cgroup", pid));
  std::string line;
  while (std::getline(in, line)) {
    // "0::/system.slice/nginx.service" (a user's own services live under user.slice).
    const auto at = line.find("/system.slice/");
    if (at == std::string::npos) continue;
    std::string unit = line.substr(at + 14);
    if (auto slash = unit.find('/'); slash != std::string::npos) unit.resize(slash);
    if (unit.ends_with(".service")) return unit;
  }
  return std::nullopt;
}

namespace {

// The unit's description as the service manager gives it, if it does.
std::optional<std::string> unit_description(const std::string& unit) {
  platform::ProcessSpec spec;
  spec.program = "systemctl";
  spec.args = {"show", "--property=Description", "--value", "--", unit};
  spec.timeout = std::chrono::seconds(5);
  auto out = platform::run_process(spec);
  if (!out || out->exit_code != 0) return std::nullopt;
  std::string text = out->stdout_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<PortConflictReport> diagnose_port_conflict(std::uint16_t port, Protocol protocol) {
  auto holder = find_port_holder(port, protocol);
  if (!holder || holder->pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  PortConflictReport report{port, holder->pid, "unknown", {}, std::nullopt, holder->is_quaverlin};
  const std::string fallback = holder->process_name.value_or(fmt::format("process {}", holder->pid));
  if (auto unit = service_unit_of(holder->pid)) {
    report.holder_class = "service";
    report.display_name = unit_description(*unit).value_or(*unit);
    report.service_name = *unit;
  } else if (holder->process_name) {
    report.holder_class = "application";
    report.display_name = fallback;
  } else {
    report.display_name = fallback;
  }
  return report;
}

std::string short_port_conflict_text(std::string_view label, std::uint16_t port) {
  return fmt::format("{} could not start because port {} is already in use.", label, port);
}

}  // namespace quaverlin::port_guard
