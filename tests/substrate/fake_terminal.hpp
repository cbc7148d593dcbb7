#pragma once
// A terminal for tests: a live tape, histories and a scrollback in memory.
#include <string>

#include "substrate/checkpoint/session_terminal.hpp"

namespace quaverlin::substrate::testing {

using checkpoint::CapturedRecording;

inline const std::string kFakeTapeHeader = "{\"version\": 2, \"timestamp\": 1700000000}\n";

class FakeTerminal : public checkpoint::SessionTerminal {
 public:
  std::string tape = kFakeTapeHeader + "[0.1, \"o\", \"hello\"]\n";
  std::optional<std::string> agent = std::string("{\"turn\":1}\n");
  bool live = true;
  int released = 0;

  Result<std::optional<std::string>> agent_history(std::string_view, const std::filesystem::path&) override {
    return agent;
  }
  Result<std::optional<std::string>> terminal_history(std::string_view) override {
    return std::optional<std::string>("{\"cmd\":\"ls\"}\n");
  }
  std::optional<std::int64_t> recording_started_at_ms(std::string_view) override {
    return live ? std::optional<std::int64_t>(1700000000000) : std::nullopt;
  }
  Result<std::optional<CapturedRecording>> capture_recording(std::string_view) override {
    if (!live) return std::optional<CapturedRecording>{};
    CapturedRecording captured{tape};
    tape = kFakeTapeHeader;
    return std::optional<CapturedRecording>(captured);
  }
  void restore_recording_after_failed_capture(std::string_view, const CapturedRecording& r) override {
    tape = r.bytes + tape.substr(kFakeTapeHeader.size());
  }
  void release_captured_recording(std::string_view, const CapturedRecording&) override { ++released; }
  std::string screen = "$ ls\n";
  Result<std::string> scrollback(std::string_view) override { return screen; }
};

}  // namespace quaverlin::substrate::testing
