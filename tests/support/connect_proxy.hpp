#pragma once
// An outbound proxy such as a company network has, on 127.0.0.1: it takes
// "CONNECT host:port" for the destinations it is told of (names nothing here
// resolves), connects each to its loopback port and relays both ways;
// anything else it refuses with 403. It keeps the head of every request it
// was sent.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::testing {

class ConnectProxy {
 public:
  // "host:port" as the request names it → the loopback port it reaches.
  explicit ConnectProxy(std::map<std::string, std::uint16_t> destinations);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", for https_proxy.
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  void serve(int client);

  const std::map<std::string, std::uint16_t> destinations_;
  std::uint16_t port_ = 0;
  int listener_;
  mutable std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::string> heads_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

}  // namespace quaverlin::testing
