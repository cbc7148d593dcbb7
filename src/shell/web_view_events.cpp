#include "shell/web_view_events.hpp"

#include <webkit2/webkit2.h>

#include "json/write.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {
namespace {

class PageSink final : public events::WebViewSink {
 public:
  explicit PageSink(Shell& shell) : shell_(shell) {}

  Result<void> deliver(std::string_view event, std::string_view payload_json) override {
    if (shell_.exiting.load()) return {};
    post_to_main([&shell = shell_, script = event_delivery_script(event, payload_json)] {
      if (shell.exiting.load() || shell.web_view == nullptr) return;
      webkit_web_view_evaluate_javascript(shell.web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }

 private:
  Shell& shell_;
};

}  // namespace

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__QUAVERLIN__ && window.__QUAVERLIN__.deliver(";
  json::write_quoted(script, event);
  script += ", ";
  script += payload_json.empty() ? std::string_view("null") : payload_json;
  script += ");";
  return script;
}

std::shared_ptr<events::WebViewSink> make_web_view_sink(Shell& shell) { return std::make_shared<PageSink>(shell); }

}  // namespace quaverlin::shell
