#pragma once
// Payloads of the answers to deep links. All three go to the desktop web view
// alone (emit_local_event).

#include <optional>
#include <string>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "share:link-opened"; each value null when the link carries none.
struct ShareLinkPayload {
  std::optional<std::string> code;
  std::optional<std::string> token;
};
constexpr auto describe(records::tag<ShareLinkPayload>) {
  using R = ShareLinkPayload;
  return records::record<R>("ShareLinkPayload", records::field("code", &R::code), records::field("token", &R::token));
}

// "auth:ticket-received"; `token` null when the sign-in link carries no ticket.
struct AuthTicketPayload {
  std::optional<std::string> token;
};
constexpr auto describe(records::tag<AuthTicketPayload>) {
  using R = AuthTicketPayload;
  return records::record<R>("AuthTicketPayload", records::field("token", &R::token));
}

// "connect:completed", and the pending connection result that the front end
// takes later.
struct ConnectCompletedPayload {
  std::string provider;
  std::string hostname;
  std::optional<std::string> label;
};
constexpr auto describe(records::tag<ConnectCompletedPayload>) {
  using R = ConnectCompletedPayload;
  return records::record<R>("ConnectCompletedPayload", records::field("provider", &R::provider),
                            records::field("hostname", &R::hostname), records::field("label", &R::label));
}

// The pending connection result: the same keys, order and values as the
// event's JSON text.
[[nodiscard]] inline json::Value connect_completed_value(const ConnectCompletedPayload& payload) {
  return records::to_value(payload);
}

}  // namespace quaverlin::events::payloads
