#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: fixed answers
// by path, and the requests it received.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::shell::test {

class LocalHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  LocalHttpServer();
  ~LocalHttpServer();

  void set(const std::string& path, Answer answer);
  [[nodiscard]] std::string url(const std::string& path) const;
  // The requests received so far (head, and the body when one was sent).
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quaverlin::shell::test
