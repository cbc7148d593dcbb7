// The port guard against real listeners: a leftover copy of this very
// program (this test program, started again to hold a port), another
// program, and this process itself.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "paths/paths.hpp"
#include "platform/child_process.hpp"
#include "port_guard/port_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::port_guard {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Started again with QUAVERLIN_TEST_HOLD_PORT set, this program holds a port
// on 127.0.0.1, prints its number and waits to be stopped. As a leftover it
// never answers ("ignore-term": it also ignores the polite request); as a
// working instance it serves the port ("answer") or runs on a data folder,
// holding the instance lock in QUAVERLIN_TEST_LOCK_DIR as the program does
// ("locked").
[[maybe_unused]] const bool kHolding = [] {
  // This runs as a static initializer, before main: with the variable set the process ends in
  // _exit below and never reaches the tests, and without it the program goes on as the ordinary
  // test run.
  const char* mode_text = std::getenv("QUAVERLIN_TEST_HOLD_PORT");
  if (mode_text == nullptr) return false;
  const std::string mode(mode_text);
  if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
  if (mode == "locked") {
    const auto file = std::filesystem::path(std::getenv("QUAVERLIN_TEST_LOCK_DIR")) / paths::kInstanceLockFileName;
    // The descriptor is deliberately never closed: a flock lock lasts as long as its open file, so
    // the lock is held until this process ends. On failure the copy exits before printing a port,
    // which start_holder reports as an exception.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
  }
  net::io_context io;
  // Port 0 lets the kernel pick a free port, read back on the next line. The acceptor already
  // listens here, so a client can connect even in the modes where nothing accepts; only the
  // missing reply tells such a copy from a working one.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string line = std::to_string(acceptor.local_endpoint().port()) + "\n";
  if (mode == "answer") {
    // The thread uses io and acceptor by reference. They outlive it because this function never
    // returns once they exist: it sleeps, then leaves by _exit.
    std::thread([&acceptor, &io] {
      for (;;) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) return;
        char request[512];
        (void)socket.read_some(net::buffer(request), ec);
        const std::string reply = "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        net::write(socket, net::buffer(reply), ec);
      }
    }).detach();
  }
  (void)!::write(1, line.data(), line.size());
  // Bounds the life of a holder that no test stops.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  ::_exit(0);
}();

// A started holder and the port it printed. The child handle is kept so that a test can check its
// pid, signal it and wait for it.
struct Holder {
  platform::ChildProcess child;
  std::uint16_t port;
};

// Starts a program and blocks until it has printed its port. The holders print only once their
// socket is bound (and, for TCP, listening), so the port is taken by the time this returns.
Holder start_holder(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = std::move(env);
  auto child = platform::ChildProcess::spawn(spec, platform::ChildStdio{platform::Stdio::null(),
                                                                          platform::Stdio::pipe(),
                                                                          platform::Stdio::inherit()});
  if (!child) throw std::runtime_error(child.error().display());
  std::string line;
  // Reads byte by byte up to the newline, so "40123\n" gives port 40123. End of file stops the
  // loop too, and a child that ended without printing leaves the line empty.
  char c = 0;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  if (line.empty()) throw std::runtime_error("the holder printed no port");
  return Holder{std::move(*child), static_cast<std::uint16_t>(std::stoi(line))};
}

// The link names the file this process runs, so a holder started from it is a copy of this very
// program.
std::string self_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Tries the bind and lets the port go again on return. With reuse_address, connections lingering
// from an earlier holder do not block the bind, while a socket still listening does. Each call
// overwrites ec, so the bind decides; it fails as well when the open did.
bool can_bind(std::uint16_t port) {
  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(PortGuard, ReapsALeftoverCopyOfThisProgramSoTheBindSucceeds) {
  // "1" matches none of the named modes, so that copy keeps the default SIGTERM action. The
  // "ignore-term" copy survives SIGTERM and has to be ended by force.
  for (const char* mode : {"1", "ignore-term"}) {
    auto holder = start_holder(self_executable(), {}, {{"QUAVERLIN_TEST_HOLD_PORT", mode}});
    auto found = find_port_holder(holder.port, Protocol::tcp);
    ASSERT_TRUE(found) << mode;
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(holder.child.pid())) << mode;
    EXPECT_TRUE(found->is_quaverlin) << mode;
    EXPECT_FALSE(can_bind(holder.port));

    EXPECT_TRUE(reap_port_holder(holder.port, Protocol::tcp)) << mode;
    // Nothing waits between the two calls: the port must already be free when reap_port_holder
    // returns true.
    EXPECT_TRUE(can_bind(holder.port)) << mode;
  }
}

// True only when the status could be read and holds no exit yet; a failed try_wait counts as not
// running.
bool still_running(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return status && !status->has_value();
}

// Another copy that serves the port (another data folder, or a second start
// of the same one) or holds its instance lock is a working instance: the
// guard leaves it running and the port taken.
TEST(PortGuard, LeavesAWorkingInstanceRunning) {
  quaverlin::testing::TempDir data;
  struct Case {
    std::string mode;
    bool answers;
    bool locked;
  };
  // Each case shows just one sign of a working instance, so either sign alone must be enough to
  // keep the guard from stopping the copy.
  for (const Case& c : {Case{"answer", true, false}, Case{"locked", false, true}}) {
    auto holder = start_holder(self_executable(), {},
                               {{"QUAVERLIN_TEST_HOLD_PORT", c.mode}, {"QUAVERLIN_TEST_LOCK_DIR", data.path().string()}});
    auto found = find_port_holder(holder.port, Protocol::tcp);
    ASSERT_TRUE(found) << c.mode;
    EXPECT_TRUE(found->is_quaverlin) << c.mode;
    // A copy that does answer gets a long limit, so that a slow machine does not fail the check.
    // The silent one would not answer however long the wait, so the guard's own limit is used.
    const auto patience = c.answers ? std::chrono::milliseconds(30000) : kLeftoverProbePatience;
    EXPECT_EQ(answers_on_port(holder.port, Protocol::tcp, patience), c.answers) << c.mode;
    EXPECT_EQ(holds_instance_lock(found->pid), c.locked) << c.mode;

    EXPECT_FALSE(reap_port_holder(holder.port, Protocol::tcp)) << c.mode;
    EXPECT_TRUE(still_running(holder.child)) << c.mode;
    EXPECT_FALSE(can_bind(holder.port)) << c.mode;
    // The guard has left the copy running, so the test ends it here instead of letting it sleep
    // out its time.
    holder.child.signal(SIGKILL);
    (void)holder.child.wait_for(std::chrono::seconds(20));
  }
}

TEST(PortGuard, LeavesTheLeftoverAloneWhenReapingIsDisabled) {
  // The same plain leftover is reaped in the first test, so the refusal here comes from the
  // variable set on the next line.
  auto holder = start_holder(self_executable(), {}, {{"QUAVERLIN_TEST_HOLD_PORT", "1"}});
  testing::ScopedEnv disabled("QUAVERLIN_DISABLE_PORT_REAP", "");
  EXPECT_FALSE(reap_port_holder(holder.port, Protocol::tcp));
  EXPECT_FALSE(can_bind(holder.port));
}

TEST(PortGuard, NamesAnotherProgramAndNeverStopsIt) {
  // flush=True matters: Python buffers output to a pipe, and without it the port would arrive only
  // when the script ends and its socket is gone.
  auto holder = start_holder("python3",
                             {"-c",
                              "import socket,sys,time\n"
                              "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                              "print(s.getsockname()[1], flush=True); time.sleep(30)"},
                             {});
  auto found = find_port_holder(holder.port, Protocol::tcp);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->process_name);
  EXPECT_FALSE(found->is_quaverlin);
  EXPECT_FALSE(reap_port_holder(holder.port, Protocol::tcp));
  EXPECT_FALSE(can_bind(holder.port));
  auto report = diagnose_port_conflict(holder.port, Protocol::tcp);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->holder_class, "application");
  EXPECT_EQ(report->display_name, *found->process_name);
  // Compares the exact text, so the order of the fields counts, and an absent service name must
  // appear as null instead of being left out.
  EXPECT_EQ(records::to_json(*report), "{\"port\":" + std::to_string(holder.port) + ",\"pid\":" +
                                           std::to_string(found->pid) + ",\"holder_class\":\"application\","
                                           "\"display_name\":\"" + *found->process_name +
                                           "\",\"service_name\":null,\"is_quaverlin\":false}");
  EXPECT_EQ(describe_port_conflict("The Quaverlin MCP server", holder.port, Protocol::tcp),
            "The Quaverlin MCP server could not start because port " + std::to_string(holder.port) +
                " is already in use by \"" + *found->process_name + "\" (process " + std::to_string(found->pid) +
                "). Quit that program, then restart Quaverlin.");
}

TEST(PortGuard, NeverReapsThisProcessAndDescribesAFreePort) {
  net::io_context io;
  tcp::acceptor mine(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = mine.local_endpoint().port();
  auto found = find_port_holder(port, Protocol::tcp);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, static_cast<std::uint32_t>(::getpid()));
  // The holder is recognised as this program and still not reaped, so being a copy is not enough:
  // the guard must also tell its own process apart.
  EXPECT_TRUE(found->is_quaverlin);
  EXPECT_FALSE(reap_port_holder(port, Protocol::tcp));
  EXPECT_FALSE(diagnose_port_conflict(port, Protocol::tcp));
  mine.close();
  // A port let go here may be taken at once by another test's process: the
  // case is a port nobody held before the description nor after it.
  for (int attempt = 0;; ++attempt) {
    tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // The first round uses the port closed above, later rounds the one the probe just let go.
    const auto free_port = attempt == 0 ? port : probe.local_endpoint().port();
    probe.close();
    // Looking up the holder both before and after the description shows whether the port was free
    // around it; otherwise the text may name a real holder and the round is repeated.
    const bool held_before = find_port_holder(free_port, Protocol::tcp).has_value();
    const std::string said = describe_port_conflict("The Quaverlin DNS server", free_port, Protocol::tcp);
    if (!held_before && !find_port_holder(free_port, Protocol::tcp)) {
      EXPECT_EQ(said, "The Quaverlin DNS server could not start because port " + std::to_string(free_port) +
                          " is already in use by another program. Close whatever is using it, then restart Quaverlin.");
      break;
    }
    // Rounds 0 to 4 may find the port taken; a sixth failure, at attempt 5, fails the test.
    ASSERT_LT(attempt, 5) << "every port let go was taken again at once";
  }
}

TEST(PortGuard, NamesTheHolderOfAUdpPortOnLoopback) {
  auto holder = start_holder("python3",
                             {"-c",
                              "import socket,time\n"
                              "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1',0))\n"
                              "print(s.getsockname()[1], flush=True); time.sleep(30)"},
                             {});
  // TCP and UDP ports are numbered separately, so a UDP socket must not be reported as the holder
  // of the TCP port with the same number.
  EXPECT_FALSE(find_port_holder(holder.port, Protocol::tcp));
  auto report = diagnose_port_conflict(holder.port, Protocol::udp);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pid, static_cast<std::uint32_t>(holder.child.pid()));
  EXPECT_EQ(report->port, holder.port);
  EXPECT_EQ(report->holder_class, "application");
  EXPECT_EQ(report->display_name, "python3");
  EXPECT_EQ(report->service_name, std::nullopt);
  EXPECT_FALSE(report->is_quaverlin);
}

}  // namespace
}  // namespace quaverlin::port_guard
