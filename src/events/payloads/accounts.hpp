#pragma once
// Payloads of the account events. "forge:tokens_changed" carries no payload.

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "forge:reconnect_needed": renewing the account's token failed and the user
// must connect it again.
struct ForgeReconnectNeededPayload {
  std::string forge_type;
  std::optional<std::string> label;
  std::string token_id;
};
constexpr auto describe(records::tag<ForgeReconnectNeededPayload>) {
  using R = ForgeReconnectNeededPayload;
  return records::record<R>("ForgeReconnectNeededPayload", records::field("forge_type", &R::forge_type),
                            records::field("label", &R::label), records::field("token_id", &R::token_id));
}

}  // namespace quaverlin::events::payloads
