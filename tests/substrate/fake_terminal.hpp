/*
 * Capturing writes the tape to a numbered path and leaves a fresh header in its place. The caller
 * then hands the capture back in one of two ways: a restore joins its bytes to whatever the tape
 * gained since, while a release discards them and is counted. Public fields let a test set the
 * content and switch on failures between calls. The session argument is ignored, so one object
 * holds a single state for all ids.
 */
#pragma once
// A terminal for tests: a live tape, histories and a scrollback in memory;
// a capture moves the tape into a capture file of a folder of its own.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "substrate/checkpoint/session_terminal.hpp"

namespace quaverlin::substrate::testing {

using checkpoint::CapturedRecording;

inline const std::string kFakeTapeHeader = "{\"version\": 2, \"timestamp\": 1700000000}\n";

class FakeTerminal : public checkpoint::SessionTerminal {
 public:
  FakeTerminal() {
    // Process id plus counter keeps folders apart, both between test processes and between
    // instances in one process.
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("fake-terminal-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(folder_);
  }
  // A copy would share the folder, and whichever was destroyed first would delete the other's
  // captures.
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;
  ~FakeTerminal() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::string tape = kFakeTapeHeader + "[0.1, \"o\", \"hello\"]\n";
  std::optional<std::string> agent = std::string("{\"turn\":1}\n");
  // When false, a capture succeeds with an empty optional and leaves the tape alone.
  bool live = true;
  // The capture is a folder, which no read gets through: a checkpoint that
  // reads it fails.
  bool unreadable_capture = false;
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
    CapturedRecording captured{folder_ / ("capture-" + std::to_string(++captures_)), std::nullopt};
    if (unreadable_capture) {
      std::filesystem::create_directories(captured.file);
      // A folder cannot hold the bytes, so they stay here for a restore to find.
      held_[captured.file] = tape;
    } else {
      std::ofstream(captured.file, std::ios::binary) << tape;
    }
    tape = kFakeTapeHeader;
    return std::optional<CapturedRecording>(captured);
  }
  void restore_recording_after_failed_capture(std::string_view, const CapturedRecording& r) override {
    std::string bytes;
    if (auto it = held_.find(r.file); it != held_.end()) {
      bytes = it->second;
    } else {
      std::ifstream in(r.file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The newer tape has its own header, cut here so that only the captured one remains: header+A
    // and header+B become header+A+B. The tape must be at least as long as the header, or substr
    // throws.
    tape = bytes + tape.substr(kFakeTapeHeader.size());
    std::error_code ec;
    std::filesystem::remove_all(r.file, ec);
  }
  void release_captured_recording(std::string_view, const CapturedRecording& r) override {
    ++released;
    std::error_code ec;
    std::filesystem::remove_all(r.file, ec);
  }
  std::string screen = "$ ls\n";
  // The scrollback read, the last step of a capture, throws.
  bool throwing_scrollback = false;
  Result<std::string> scrollback(std::string_view) override {
    if (throwing_scrollback) throw std::runtime_error("scrollback unavailable");
    return screen;
  }

 private:
  std::filesystem::path folder_;
  int captures_ = 0;
  std::map<std::filesystem::path, std::string> held_;
};

}  // namespace quaverlin::substrate::testing
