#pragma once
// The recording writer of one terminal: the only writer of its tape. Every
// thing that should reach the tape is sent to it as a command over a queue
// bounded in bytes: a producer waits for room once the disk falls behind (the
// terminal's reader, and so its child, are slowed down; nothing is dropped).
// Lines go through an
// 8 KiB buffer that is flushed every 256 events, after 2 seconds without
// commands, before a capture and at the end.
//
// A capture (for a checkpoint) moves the whole tape aside and rotates it to a
// fresh header; a failed checkpoint can put the captured bytes back in front.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "terminal/recording_format.hpp"

namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::terminal {

struct RecordingChannel;

// Room held in a writer's queue for commands sent without waiting (by a
// caller that must never block); what is not used is given back when it
// ends.
class RecordingRoom {
 public:
  RecordingRoom() = default;
  RecordingRoom(RecordingRoom&& other) noexcept;
  RecordingRoom& operator=(RecordingRoom&&) = delete;
  RecordingRoom(const RecordingRoom&) = delete;
  ~RecordingRoom();

 private:
  friend class RecordingSender;
  RecordingRoom(std::shared_ptr<RecordingChannel> channel, std::size_t bytes);
  std::shared_ptr<RecordingChannel> channel_;
  std::size_t bytes_ = 0;
};

// One sender of a writer's queue. The writer ends by itself once every
// sender is gone (after a final flush), or on Stop.
class RecordingSender {
 public:
  explicit RecordingSender(std::shared_ptr<RecordingChannel> channel);
  RecordingSender(const RecordingSender& other);
  RecordingSender& operator=(const RecordingSender&) = delete;
  RecordingSender(RecordingSender&&) = delete;
  ~RecordingSender();

  // Each returns false when the writer has ended (the terminal then runs
  // without recording).
  bool output(std::string bytes) const;
  bool input(std::string bytes) const;
  bool state(std::string state_name) const;
  bool resize(std::uint16_t cols, std::uint16_t rows) const;
  bool keyframe(std::string bytes) const;
  // Room for `bytes` of output and state names, held until the room ends;
  // none when the queue has no such room now. Sending on it never waits.
  [[nodiscard]] std::optional<RecordingRoom> hold_room(std::size_t bytes) const;
  bool output(std::string bytes, RecordingRoom& room) const;
  bool state(std::string state_name, RecordingRoom& room) const;
  bool stop() const;
  // The tape as it was before rotation, moved whole into a capture file of
  // its own (see live_tape.hpp; the tape then starts afresh), or the
  // failure; none when the writer has ended. The capture waits `base` plus a
  // time in proportion to the output queued ahead of it and to the tape's
  // size; one that takes longer fails, and its bytes stay in front of the
  // tape.
  std::optional<Result<std::filesystem::path>> capture_for(std::chrono::milliseconds base) const;
  // Puts a capture file back in front of the tape. Always answered (with
  // nothing); no future when the writer has ended.
  std::optional<std::future<void>> restore_after_failed_capture(std::filesystem::path captured) const;

  // Writes out what the writer still holds (it otherwise waits for a quiet
  // moment), waiting `base` plus a time in proportion to the output queued
  // ahead; false when the writer has ended or took longer.
  bool flush_for(std::chrono::milliseconds base) const;

  // Waits up to `timeout` for the writer thread to end.
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<RecordingChannel> channel_;
};

struct OpenRecordingRequest {
  events::EventEmitter* app = nullptr;  // events are emitted only with one
  std::string terminal_id;
  std::string agent_type;
  std::filesystem::path recordings;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// Writes the header (a new or empty tape) and the next chapter line, then
// starts the writer thread; a tape with lines but no header gets its header
// before the next event. Fails (internal) with "Failed to create recording
// dir: ...", "Failed to open recording file: ..." or "Failed to write
// recording header: ..." (the tape is then left as it was: one this call
// made is removed).
Result<std::shared_ptr<RecordingSender>> open_session_recording(const OpenRecordingRequest& request);

// Runs `hook` (with the tape's path) on each writer's thread that starts
// from now, before the writer's first step; an empty one runs nothing again.
// For a test that changes the tape's place between its open and the writer.
void set_writer_start_hook_for_testing(std::function<void(const std::filesystem::path& tape)> hook);

// Truncates an existing file (never creates one, nor writes through a link
// at its place) and writes `bytes`.
Result<void> overwrite_recording_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quaverlin::terminal
