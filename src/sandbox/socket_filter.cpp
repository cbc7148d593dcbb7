#include "sandbox/socket_filter.hpp"

#include <errno.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quaverlin::sandbox {
namespace {

using error::AppError;

// The socket() and socketpair() codes of the x86 socketcall multiplexer.
constexpr unsigned kSocketcallSocket = 1;
constexpr unsigned kSocketcallSocketpair = 8;
// The type bits of socket()'s second argument, without SOCK_NONBLOCK and SOCK_CLOEXEC.
constexpr unsigned kSocketTypeMask = 0xf;

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// The family is an int: the kernel reads only the lower half of its
// register, so the upper half must not take a Unix socket past the rule.
constexpr scmp_arg_cmp kUnixFamily = SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffff, AF_UNIX);

// The terminal requests that type into a terminal (TIOCSTI) or paste a
// console's selection into it (TIOCLINUX). The sandbox shares the caller's
// terminal and session: what they typed would be read as the user's input
// by what reads the terminal next, the shell outside once the sandbox has
// ended. The request is an unsigned int:
// as for the family, the upper half of its register is no way round.
constexpr unsigned long kTerminalInputRequests[] = {TIOCSTI, TIOCLINUX};

AppError filter_error(std::string_view step, int rc) {
  return AppError::environmental(
      fmt::format("Cannot build the sandbox's socket filter: {}: {}", step, std::strerror(-rc)));
}

Result<void> add(void* ctx, int syscall, int error, std::initializer_list<scmp_arg_cmp> args, std::string_view what) {
  const int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), syscall,
                                        static_cast<unsigned>(args.size()), args.begin());
  if (rc != 0) return std::unexpected(filter_error(what, rc));
  return {};
}

Result<void> add_rules(void* ctx, const SocketFilterPolicy& policy) {
  // 32-bit and x32 programs get the same rules; libseccomp writes them for
  // each architecture, so the other system call numbers are no way round.
  for (const auto arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
    if (const int rc = seccomp_arch_add(ctx, arch); rc != 0 && rc != -EEXIST) {
      return std::unexpected(filter_error("add the 32-bit architectures", rc));
    }
  }
  // With sockets the user allows, a Unix socket may be made and pointed
  // anywhere anyway; only the hidden folders and covered sockets remain.
  if (!policy.allow_unix_sockets) {
    if (auto r = add(ctx, SCMP_SYS(socket), EACCES, {kUnixFamily}, "refuse Unix sockets"); !r) {
      return r;
    }
    for (const unsigned type : {SOCK_DGRAM, SOCK_RAW}) {  // a raw Unix socket is a datagram one
      auto r = add(ctx, SCMP_SYS(socketpair), EACCES,
                   {kUnixFamily, SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, type)},
                   "refuse datagram socket pairs");
      if (!r) return r;
    }
    // The multiplexer's arguments lie behind a pointer no filter reads: a
    // 32-bit program makes its sockets with the direct calls instead.
    for (const unsigned call : {kSocketcallSocket, kSocketcallSocketpair}) {
      if (auto r = add(ctx, SCMP_SYS(socketcall), EACCES, {SCMP_A0(SCMP_CMP_EQ, call)}, "refuse socketcall"); !r) {
        return r;
      }
    }
  }
  for (const unsigned long request : kTerminalInputRequests) {
    auto r = add(ctx, SCMP_SYS(ioctl), EPERM, {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff, request)},
                 "refuse typing into the terminal");
    if (!r) return r;
  }
  for (const int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    // ENOSYS: programs that try io_uring fall back to the plain calls.
    if (auto r = add(ctx, call, ENOSYS, {}, "refuse io_uring"); !r) return r;
  }
  return {};
}

}  // namespace

Result<platform::UniqueFd> socket_filter_program(const SocketFilterPolicy& policy) {
  Filter ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return std::unexpected(AppError::environmental("Cannot build the sandbox's socket filter: seccomp_init failed"));
  if (auto r = add_rules(ctx.get(), policy); !r) return std::unexpected(r.error());
  platform::UniqueFd file(static_cast<int>(::syscall(SYS_memfd_create, "quaverlin-sandbox-filter", MFD_CLOEXEC)));
  if (!file) {
    return std::unexpected(AppError::environmental(
        fmt::format("Cannot build the sandbox's socket filter: memfd_create: {}", std::strerror(errno))));
  }
  if (const int rc = seccomp_export_bpf(ctx.get(), file.get()); rc != 0) {
    return std::unexpected(filter_error("export", rc));
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(AppError::environmental(
        fmt::format("Cannot build the sandbox's socket filter: lseek: {}", std::strerror(errno))));
  }
  return file;
}

SeccompSupport seccomp_support() {
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL) {
    return {false, "this kernel has no seccomp"};
  }
  // Asks for the action the filter uses; a kernel without seccomp filters
  // (or one older than this question) answers with an error.
  std::uint32_t action = SECCOMP_RET_ERRNO;
  if (::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    return {false, fmt::format("this kernel does not run seccomp filters ({})", std::strerror(errno))};
  }
  if (auto program = socket_filter_program({}); !program) return {false, program.error().display()};
  return {true, ""};
}

}  // namespace quaverlin::sandbox
