#pragma once
// Payloads of the application's own events: errors, network status and
// available updates. The menu events carry no payload.

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "app:error". `error_type` is the area that failed ("init", "tray",
// "updater"); `machine_id` is empty when the machine id cannot be read.
struct AppErrorPayload {
  std::string error_type;
  std::string error_message;
  std::string machine_id;
};
constexpr auto describe(records::tag<AppErrorPayload>) {
  using R = AppErrorPayload;
  return records::record<R>("AppErrorPayload", records::field("error_type", &R::error_type),
                            records::field("error_message", &R::error_message),
                            records::field("machine_id", &R::machine_id));
}

// "app:network_status", sent only when the status changed.
struct NetworkStatusPayload {
  bool online = false;
};
constexpr auto describe(records::tag<NetworkStatusPayload>) {
  using R = NetworkStatusPayload;
  return records::record<R>("NetworkStatusPayload", records::field("online", &R::online));
}

// "update-available", the first time a version is found.
struct UpdateAvailablePayload {
  std::string version;
  std::optional<std::string> body;
};
constexpr auto describe(records::tag<UpdateAvailablePayload>) {
  using R = UpdateAvailablePayload;
  return records::record<R>("UpdateAvailablePayload", records::field("version", &R::version),
                            records::field("body", &R::body));
}

}  // namespace quaverlin::events::payloads
