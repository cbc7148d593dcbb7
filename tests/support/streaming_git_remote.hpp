#pragma once
// A git server over HTTP on 127.0.0.1 (git http-backend) whose answers go
// out as the server writes them, not once it is done: a client sees the
// server's pace while it builds a pack, its keep-alive and progress
// included. One request per connection.
//
// It may take its time to build each pack, as a server with a large
// repository does: while it does it reports its progress once a second,
// when the client asked for progress (as git's pack builder does), and
// says nothing otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quaverlin::testing {

class StreamingGitRemote {
 public:
  // Serves the bare repositories under `root` ("<root>/<name>.git" is
  // "/<name>.git"), building each pack for `builds_pack_for` whole seconds
  // before it sends it (its hook and configuration are written to `root`).
  explicit StreamingGitRemote(std::filesystem::path root, std::chrono::seconds builds_pack_for = {});
  StreamingGitRemote(const StreamingGitRemote&) = delete;
  StreamingGitRemote& operator=(const StreamingGitRemote&) = delete;
  ~StreamingGitRemote();

  // "http://127.0.0.1:<port>/<name>".
  [[nodiscard]] std::string url(std::string_view name) const;

 private:
  void serve();
  void answer(int client);

  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex answers_mutex_;
  std::vector<std::thread> answers_;
  std::thread thread_;
};

}  // namespace quaverlin::testing
