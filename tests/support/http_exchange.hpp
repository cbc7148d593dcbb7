#pragma once
// A request as a test server received it and the answer a test gives it,
// shared by the plain and the TLS servers of the tests.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quaverlin::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The head and the body as they arrived.
  std::string raw;
  // 1 for the first connection a server accepted, and so on (0 where the
  // server does not count them).
  int connection = 0;
};

struct CannedReply {
  int status = 200;
  std::string body;
  // Further headers, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // None: no Content-Type header.
  std::optional<std::string> content_type = "application/json";
  // How long the answer is held back (a server being stopped cuts it short).
  std::chrono::milliseconds delay{0};
  // Set: the body in place of `body`, handed out piece by piece and sent
  // chunked as it comes (an empty piece ends it), so that a long answer is
  // never held whole. Each answer calls a copy of its own.
  std::function<std::string()> body_pieces;
};

}  // namespace quaverlin::testing
