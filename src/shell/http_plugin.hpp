#pragma once
// The front end's HTTP requests through the shell ("plugin:http|..."): a
// request is opened (and its address checked against the grant's URL scope),
// sent, and its body read in pieces; each step names the request by a number.
// Requests go through the application's one HTTP client, with its size and
// time limits; a redirect is followed only to an address the scope admits.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "shell/access_table.hpp"

namespace quaverlin::shell {

class HttpRequests {
 public:
  // Bodies are read in pieces of this size at most (the last may be shorter).
  static constexpr std::size_t kBodyChunkBytes = 1024 * 1024;
  static constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;
  static constexpr int kMaxRedirects = 5;
  // The longest a page may ask a connection to take, in milliseconds.
  static constexpr double kMaxConnectTimeoutMs = 10 * 60 * 1000;
  static constexpr std::size_t kMaxOpenRequests = 64;

  // `fetch`: {"clientConfig": {"method", "url", "headers": [[name, value]...],
  // "data": text | [bytes] | null, "connectTimeout": ms, "maxRedirections": n}}.
  // Answers the request's number. Refuses an address outside the scope with
  // "url not allowed on the configured scope: <url>".
  Result<std::uint64_t> open(const json::Value& args, const ScopeSet* scope);
  // `fetch_send` (blocking: call it off the main thread): answers
  // {"status", "statusText", "url", "headers": [[name, value]...], "rid"},
  // where "rid" names the response body.
  Result<json::Value> send(std::uint64_t rid);
  // `fetch_read_body`: {"data": base64 of the next piece, "done": whether it was the last}.
  Result<json::Value> read_body(std::uint64_t rid);
  // `fetch_cancel`: a send in progress ends with "request cancelled"; the request is dropped.
  void cancel(std::uint64_t rid);
  // `fetch_cancel_body`: the body is dropped.
  void cancel_body(std::uint64_t rid);

  [[nodiscard]] std::size_t open_count() const;

 private:
  struct Pending;
  struct Body {
    std::string bytes;
    std::size_t read = 0;
  };

  std::uint64_t next_id();

  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Pending>> requests_;
  std::map<std::uint64_t, Body> bodies_;
};

// The request number of a call's arguments ({"rid": n}), or an error.
Result<std::uint64_t> rid_argument(const json::Value& args);

}  // namespace quaverlin::shell
