#pragma once
// The event emitter's view of the main window: each event is handed to the
// page's bridge on the main thread, in emitting order.

#include <memory>

#include "events/web_view_sink.hpp"

namespace quaverlin::shell {

struct Shell;

std::shared_ptr<events::WebViewSink> make_web_view_sink(Shell& shell);

// The script that delivers one event to the page.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace quaverlin::shell
