#include "platform/child_owners.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/exit_watchdog.hpp"

namespace quaverlin::platform {
namespace {

// The kernel keeps a process's name as the first 15 bytes of its program's
// file name.
constexpr std::size_t kNameLength = 15;

struct ToolkitHelpers {
  std::mutex mutex;
  std::vector<std::string> folders;  // resolved, each ending in '/'
  std::vector<std::string> names;    // the names their programs run under
};

ToolkitHelpers& helpers() {
  static auto* instance = new ToolkitHelpers;  // never destroyed: the orphan reaper reads it to the end
  return *instance;
}

// The text of a small file under the /proc folder `process_dir`, its last
// line break removed; empty when it cannot be read.
std::string read_small(int process_dir, const char* name) {
  const int fd = ::openat(process_dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::string own_name() {
  const int self = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return {};
  std::string name = read_small(self, "comm");
  ::close(self);
  return name;
}

}  // namespace

void set_toolkit_helper_folders(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> resolved;
  std::vector<std::string> names;
  for (const auto& folder : folders) {
    std::error_code error;
    const auto real = std::filesystem::canonical(folder, error);
    if (error) continue;
    std::string text = real.string();
    if (!text.ends_with('/')) text += '/';
    resolved.push_back(std::move(text));
    std::filesystem::directory_iterator entry(real, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      names.push_back(entry->path().filename().string().substr(0, kNameLength));
    }
  }
  ToolkitHelpers& state = helpers();
  std::lock_guard lock(state.mutex);
  state.folders = std::move(resolved);
  state.names = std::move(names);
}

bool runs_toolkit_helper(int process_dir) {
  char link[4096];
  const ssize_t n = ::readlinkat(process_dir, "exe", link, sizeof link - 1);
  if (n <= 0) return false;
  const std::string_view program(link, static_cast<std::size_t>(n));
  ToolkitHelpers& state = helpers();
  std::lock_guard lock(state.mutex);
  for (const auto& folder : state.folders) {
    if (program.starts_with(folder)) return true;
  }
  return false;
}

bool ended_child_belongs_to_nobody(int process_dir, pid_t pid) {
  if (pid == ExitWatchdog::started_pid()) return false;
  const std::string name = read_small(process_dir, "comm");
  const std::string own = own_name();
  if (name.empty() || own.empty() || name == own) return false;
  ToolkitHelpers& state = helpers();
  std::lock_guard lock(state.mutex);
  for (const auto& helper : state.names) {
    if (name == helper) return false;
  }
  return true;
}

}  // namespace quaverlin::platform
