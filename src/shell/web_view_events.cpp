/*
 * Turns each emitted event into a line of JavaScript and runs it in the main window's web view.
 * The emitting thread builds the script and takes its size from a shared budget, then queues the
 * rest for the main thread. That share returns when WebKit reports the evaluation finished, or at
 * once if the page is gone.
 */
#include "shell/web_view_events.hpp"

#include <webkit2/webkit2.h>

#include <memory>

#include "json/write.hpp"
#include "shell/main_thread.hpp"
#include "shell/script_budget.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {
namespace {

class PageSink final : public events::WebViewSink {
 public:
  explicit PageSink(Shell& shell) : shell_(shell), budget_(std::make_shared<ScriptBudget>()) {}

  Result<void> deliver(std::string_view event, std::string_view payload_json) override {
    if (shell_.exiting.load()) return {};
    std::string script = event_delivery_script(event, payload_json);
    const std::size_t size = script.size();
    // A refused take drops the event and still reports success, so nothing is given back here.
    if (!budget_->take(size, [&shell = shell_] { return shell.exiting.load(); })) return {};
    // The share comes back once the page has run the script, or at once
    // when there is no page to run it.
    post_to_main([&shell = shell_, budget = budget_, script = std::move(script), size] {
      if (shell.exiting.load() || shell.web_view == nullptr) {
        budget->give_back(size);
        return;
      }
      // The callback frees this even when evaluation fails; its own reference to the budget lets
      // it outlive the sink.
      auto* handed = new Handed{budget, size};
      webkit_web_view_evaluate_javascript(
          shell.web_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Handed> done(static_cast<Handed*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value != nullptr) g_object_unref(value);
            done->budget->give_back(done->size);
          },
          handed);
    });
    return {};
  }

 private:
  struct Handed {
    std::shared_ptr<ScriptBudget> budget;
    std::size_t size;
  };

  Shell& shell_;
  std::shared_ptr<ScriptBudget> budget_;
};

}  // namespace

// For event "a" and an empty payload this gives deliver("a", null). The payload is pasted in
// unquoted, so it must already be valid JSON; the leading test skips pages that have no bridge.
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
