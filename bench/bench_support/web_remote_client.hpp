#pragma once
// A blocking websocket client of a web remote on 127.0.0.1, as the front
// end speaks to it: signed in with the server's token, then one command at a
// time, its reply read as the text the server sent (events on the way are
// skipped).
#include <cstdint>
#include <memory>
#include <string>

namespace quaverlin::bench {

class WebRemoteClient {
 public:
  WebRemoteClient(std::uint16_t port, const std::string& ws_token);
  ~WebRemoteClient();
  WebRemoteClient(const WebRemoteClient&) = delete;
  WebRemoteClient& operator=(const WebRemoteClient&) = delete;

  // The reply frame to `command` with `params` (a JSON object's text).
  std::string call(const std::string& command, const std::string& params);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quaverlin::bench
