#pragma once
// The desktop web view as the emitter sees it. The desktop shell implements
// this and attaches it to the emitter once its window exists; until then, and
// in headless mode, events reach the event bus only.

#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::events {

class WebViewSink {
 public:
  virtual ~WebViewSink() = default;

  // Hands one event to every web view of the application. Called on the
  // emitter's delivery thread only, one event at a time, in the order the
  // events were emitted; it may block without holding up any emitter.
  // `payload_json` is the payload as compact JSON text ("null" for none).
  virtual Result<void> deliver(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace quaverlin::events
