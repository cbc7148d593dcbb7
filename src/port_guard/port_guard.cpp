#include "port_guard/port_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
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
#include "platform/process.hpp"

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

std::string own_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.lexically_normal().string();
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

bool reap_port_holder(std::uint16_t port, Protocol protocol) {
  auto holder = find_port_holder(port, protocol);
  if (!holder) return false;
  if (std::getenv("QUAVERLIN_DISABLE_PORT_REAP") != nullptr) return false;
  if (holder->pid == static_cast<std::uint32_t>(::getpid()) || !holder->is_quaverlin) return false;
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
