// A file body is sent as exactly the bytes its request declared, whatever
// the file holds by the time it is read.

#include "storage/object_body.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/storage_bucket.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_dir.hpp"
#include "storage/provider_fixture.hpp"

namespace quaverlin::storage {
namespace {

// One connection on 127.0.0.1: reads the request head (letting an expected
// body come at once) and the body its Content-Length declares, answers 200
// and closes its side, then reads on
// until the client closes. `body_bytes` counts every byte after the head,
// those past the declared length included. A client that sends less than it
// declared meets the end of the connection instead of an answer.
class BodyCountingServer {
 public:
  BodyCountingServer() : listener_(testing::listen_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyCountingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  BodyCountingServer(const BodyCountingServer&) = delete;
  BodyCountingServer& operator=(const BodyCountingServer&) = delete;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the connection to end.
  std::size_t body_bytes() {
    if (thread_.joinable()) thread_.join();
    return body_bytes_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A cap on every wait, so that a client that hangs fails the test instead of blocking it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char chunk[4096];
    const auto receive = [&] {
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      text.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    while (text.find("\r\n\r\n") == std::string::npos && receive()) {
    }
    const auto head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t start = head_end + 4;
      std::size_t declared = 0;
      if (const auto at = text.find("Content-Length: "); at != std::string::npos && at < head_end) {
        declared = std::stoul(text.substr(at + 16));
      }
      if (text.find("Expect: 100-continue") < head_end) {
        const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(fd, go_on.data(), go_on.size(), MSG_NOSIGNAL);
      }
      bool open = true;
      while (text.size() - start < declared && (open = receive())) {
      }
      if (open) {
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        while (receive()) {
        }
      }
      body_bytes_ = text.size() - start;
    }
    ::close(fd);
  }

  std::uint16_t port_ = 0;
  int listener_;
  std::size_t body_bytes_ = 0;
  std::thread thread_;
};

TEST(FileBody, SendsExactlyTheDeclaredSizeAndFailsWhenTheFileEndsSooner) {
  testing::TempDir dir;
  const auto path = dir / "growing.log";
  // What follows the declared bytes would reach the store as a request of its own.
  const std::string content = "0123456789abcdefGET /other HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(16, 'z');
  ASSERT_EQ(content.size(), 64U);
  std::ofstream(path, std::ios::binary) << content;
  struct Case {
    std::uint64_t declared;
    std::string error;  // empty: the upload succeeds
    std::size_t received;
  };
  for (const auto& c : std::vector<Case>{{16, "", 16}, {64, "", 64}, {128, "request body could not be read", 64}}) {
    BodyCountingServer server;
    auto bucket = open_storage_bucket(test_provider(server.origin()));
    ASSERT_TRUE(bucket) << bucket.error().display();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto stored = upload_object(*bucket, "k.log", FileBody{fd, c.declared}, "text/plain");
    ::close(fd);
    if (c.error.empty()) {
      EXPECT_TRUE(stored) << c.declared << ": " << stored.error().text;
    } else {
      ASSERT_FALSE(stored) << c.declared;
      EXPECT_EQ(stored.error().text, c.error);
    }
    EXPECT_EQ(server.body_bytes(), c.received) << c.declared;
  }
}

}  // namespace
}  // namespace quaverlin::storage
