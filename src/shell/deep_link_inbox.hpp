#pragma once
// What deep links leave for the front end, and the account connections they
// may answer. A "connect" link stores an account only when its "state" value
// is one that `begin_connect` handed out for the same provider, unused and
// not older than the lifetime: a link crafted elsewhere cannot plant an
// account (and with it a token the user never chose).

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "shell/deep_link.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::shell {

class DeepLinkInbox {
 public:
  static constexpr std::chrono::minutes kConnectLifetime{15};
  static constexpr std::size_t kMaxOpenConnects = 32;

  // A new state value for a connection of `provider` the user starts.
  std::string begin_connect(std::string_view provider);
  // True once for a state value handed out for `provider` and still fresh.
  bool answer_connect(std::string_view state, std::string_view provider);

  void set_auth_ticket(std::string ticket);
  std::optional<std::string> take_auth_ticket();
  // The answer to the last connect link: its provider, hostname and label,
  // with "error" when the account could not be stored.
  void set_connect_result(json::Value result);
  std::optional<json::Value> take_connect_result();

 private:
  struct Open {
    std::string provider;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex mutex_;
  std::map<std::string, Open, std::less<>> open_;
  std::optional<std::string> auth_ticket_;
  std::optional<json::Value> connect_result_;
};

// Acts on one link: "auth" keeps the ticket and tells the page, "share" tells the page, "connect" stores
// the account, or renews the stored one of the same host, provider, label and
// user (when it answers a connection started here; its host is written and
// checked as a typed account's), and announces it, or leaves the failure (a
// refused host included) as the connect result. Runs on the calling thread.
void handle_deep_link(app::AppState& state, DeepLinkInbox& inbox, const DeepLink& link);

// Starts `handle_deep_link` as a task of its own and returns at once.
void dispatch_deep_link(app::AppState& state, std::shared_ptr<DeepLinkInbox> inbox, DeepLink link);

}  // namespace quaverlin::shell
