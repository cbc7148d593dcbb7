// One application end of a share as a program of its own, for the tests
// that run the host and the guest in two processes. Arguments: the relay's
// address, then the first and the longest pause between reconnections in
// milliseconds. It reads one request a line on standard input and writes one
// line for each answer and for each event its web view is sent:
//   {"op":"invoke","name":N,"args":{...}}  a row of the command table
//   {"op":"shell","id":T}                  a shell under terminal id T
//   {"op":"type","id":T,"text":X}          X typed into terminal T
//   {"op":"live","id":T}                   what terminal T shows
//   -> {"kind":"answer","ok":B,"json":J}  /  {"kind":"event","event":E,"payload":P}
// It ends with its standard input.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "events/web_view_sink.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "sharing/share_fixture.hpp"

namespace {

using quaverlin::json::Object;
using quaverlin::json::Value;

std::mutex out_mutex;

void print(const Value& line) {
  std::string text = quaverlin::json::to_string(line);
  text.push_back('\n');
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class PrintingView : public quaverlin::events::WebViewSink {
 public:
  quaverlin::Result<void> deliver(std::string_view event, std::string_view payload) override {
    print(Value(Object{{"kind", "event"}, {"event", std::string(event)}, {"payload", std::string(payload)}}));
    return {};
  }
};

void answer(bool ok, std::string json) { print(Value(Object{{"kind", "answer"}, {"ok", ok}, {"json", std::move(json)}})); }

std::string text_of(const Value& request, std::string_view key) {
  const Value* v = request.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <relay url> <first retry ms> <longest retry ms>\n", argv[0]);
    return 2;
  }
  quaverlin::sharing::SharingTimings timings;
  timings.first_retry = std::chrono::milliseconds(std::stoll(argv[2]));
  timings.max_retry = std::chrono::milliseconds(std::stoll(argv[3]));
  quaverlin::sharing::testing::ShareEnd end(argv[1], timings);
  end.app.state().events().attach_web_view(std::make_shared<PrintingView>());

  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = quaverlin::json::parse(line);
    if (!request || !request->is_object()) {
      answer(false, "\"not a request\"");
      continue;
    }
    const std::string op = text_of(*request, "op");
    const std::string id = text_of(*request, "id");
    try {
      if (op == "invoke") {
        const Value* args = request->find("args");
        auto done = end.invoke(text_of(*request, "name"), args != nullptr ? quaverlin::json::to_string(*args) : "{}");
        answer(done.ok, done.json);
      } else if (op == "shell") {
        end.start_shell(id);
        answer(true, "null");
      } else if (op == "type") {
        end.type(id, text_of(*request, "text"));
        answer(true, "null");
      } else if (op == "live") {
        answer(true, quaverlin::json::to_string(Value(end.live(id))));
      } else {
        answer(false, "\"unknown op\"");
      }
    } catch (const std::exception& e) {
      answer(false, quaverlin::json::to_string(Value(std::string(e.what()))));
    }
  }
  return 0;
}
