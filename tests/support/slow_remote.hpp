#pragma once
// Remotes on 127.0.0.1 that answer badly, for the limits of remote work:
// - SilentRemote accepts every connection, reads what the client sends and
//   never answers (a remote that went away behind a live connection);
// - DribblingRemote greets its first connection a byte at a time and never
//   ends the line, then falls silent (an SSH server that stalls mid-greeting
//   after a while of slow but live sending);
// - TrickleProxy stands in front of a real server and hands its answers on
//   slowly, a byte at a time at first (a slow but live remote).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::testing {

class SilentRemote {
 public:
  // `on_request` runs (on the server's thread) once the first bytes of a
  // connection arrived: the client now waits for the answer.
  explicit SilentRemote(std::function<void()> on_request = {});
  SilentRemote(const SilentRemote&) = delete;
  SilentRemote& operator=(const SilentRemote&) = delete;
  ~SilentRemote();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/<name>".
  [[nodiscard]] std::string url(std::string_view name) const;
  // "ssh://git@127.0.0.1:<port>/<name>".
  [[nodiscard]] std::string ssh_url(std::string_view name) const;

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::function<void()> on_request_;
  std::thread thread_;
};

class DribblingRemote {
 public:
  // Sends `bytes` bytes, `gap` apart, then nothing more.
  DribblingRemote(std::size_t bytes, std::chrono::milliseconds gap);
  DribblingRemote(const DribblingRemote&) = delete;
  DribblingRemote& operator=(const DribblingRemote&) = delete;
  ~DribblingRemote();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "ssh://git@127.0.0.1:<port>/<name>".
  [[nodiscard]] std::string ssh_url(std::string_view name) const;

  struct Sent {
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point last;  // when the last of them went
  };
  // Waits until the sending ended (all sent, or the client went away).
  Sent wait_sent();

 private:
  void serve();

  std::size_t bytes_;
  std::chrono::milliseconds gap_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable sent_changed_;
  bool done_ = false;
  Sent sent_;
  std::thread thread_;
};

// Where TrickleProxy's slow bytes start: at the start of the answer, or
// after the headers of an HTTP answer, which go at once (a remote slow to
// send its content, as a git server that builds a pack is).
enum class TrickleFrom { answer, http_body };

class TrickleProxy {
 public:
  // Relays connections to 127.0.0.1:`target`. Of each connection's answer,
  // the first `slow_bytes` bytes from `from` go one at a time, `gap` apart;
  // the rest as it comes.
  TrickleProxy(std::uint16_t target, std::size_t slow_bytes, std::chrono::milliseconds gap,
               TrickleFrom from = TrickleFrom::answer);
  TrickleProxy(const TrickleProxy&) = delete;
  TrickleProxy& operator=(const TrickleProxy&) = delete;
  ~TrickleProxy();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view name) const;

 private:
  void serve();
  void relay(int client);

  std::uint16_t target_;
  std::size_t slow_bytes_;
  std::chrono::milliseconds gap_;
  TrickleFrom from_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex relays_mutex_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace quaverlin::testing
