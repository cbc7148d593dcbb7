/*
 * Starts the analytics capture of an error, then emits the same type and message to the event
 * listeners with the machine id.
 */
#include "analytics/report_app_error.hpp"

#include "analytics/capture.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/app.hpp"
#include "platform/machine_id.hpp"

namespace quaverlin::analytics {

void report_app_error(app::AppState& state, std::string error_type, std::string error_message) {
  // Passed as copies: both strings are still needed for the payload below, which moves them.
  capture_app_error(state, error_type, error_message);
  auto machine = platform::app_machine_id();
  // Without a machine id the event still goes out, with an empty string in its place.
  events::emit_event(state.events(), events::names::app_error,
                     events::payloads::AppErrorPayload{std::move(error_type), std::move(error_message),
                                                       machine ? *machine : std::string()});
}

}  // namespace quaverlin::analytics
