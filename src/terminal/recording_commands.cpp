/*
 * Reads, summarises, copies and extends session recordings, keeping no state between calls. Each
 * entry point that takes a session id checks it before a path is built from it. get_recording_data
 * is the one place that puts a recording together, and the summary and the export both work on its
 * result, so they follow the same rules as playback. Descriptors are handed to UniqueFd once
 * opened, so an early return closes them.
 */
#include "terminal/recording_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/unique_fd.hpp"
#include "terminal/owner_only_files.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/recording_writer.hpp"

namespace quaverlin::terminal {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::commands::recording"); }

Result<std::filesystem::path> recordings_dir(const RecordingSources& sources) {
  if (!sources.recordings) return fail(AppError::internal("Data directory not initialized"));
  return *sources.recordings;
}

// A file that cannot be opened and one that is empty both give an empty string; get_recording_data
// treats the two alike.
std::string read_all_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// write() may take fewer bytes than asked, so the rest is offered again: of 10 bytes with 4 taken,
// the next call starts at byte 4 with 6 left. An interrupted call is repeated, and a write that
// takes nothing is an error, since repeating it could loop forever.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(AppError::io(wrote < 0 ? std::strerror(errno) : "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// The copy holds the tape, every byte typed into the terminal among them, so
// it is its owner's alone as the tape is: made owner-only, and an older file
// there is made so before it is written. A link at the destination, symbolic
// or hard, is replaced rather than written through: the bytes go exactly where
// the user pointed and nowhere else.
Result<platform::UniqueFd> open_export_file(const std::filesystem::path& destination) {
  const auto error = [](int code) { return fail(AppError::io(std::strerror(code))); };
  struct stat existing {};
  // lstat looks at the link itself, where stat would look at its target. When nothing is there the
  // call fails and the open below makes the file.
  if (::lstat(destination.c_str(), &existing) == 0 && (S_ISLNK(existing.st_mode) || existing.st_nlink > 1)) {
    // Only this name goes; a link's target, or the file under its other hard-linked name, keeps
    // its content.
    if (::unlink(destination.c_str()) != 0) return error(errno);
  }
  // O_NONBLOCK: a pipe at the destination is refused below, never waited on.
  platform::UniqueFd fd{
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kOwnerOnlyFileMode)};
  if (!fd) return error(errno);
  struct stat info {};
  // Asks about the descriptor, not the path, so the answers hold for the very file that will be
  // written even if the name changes meanwhile.
  if (::fstat(fd.get(), &info) != 0) return error(errno);
  if (!S_ISREG(info.st_mode)) return fail(AppError::io("not a regular file"));
  // A hard link made since the check: its other name keeps what it held.
  if (info.st_nlink > 1) return fail(AppError::io("the file has another name (a hard link)"));
  if (const auto restricted = restrict_to_owner(fd.get())) return error(restricted.value());
  // The file is emptied only here, not with O_TRUNC at the open, so that a file refused by one of
  // the checks above keeps its content.
  if (::ftruncate(fd.get(), 0) != 0) return error(errno);
  // The flag was needed for the open alone; the caller gets a descriptor in ordinary blocking
  // mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return error(errno);
  return fd;
}

}  // namespace

Result<void> validate_recording_session_id(std::string_view id) {
  if (!is_valid_terminal_id(id)) return fail(AppError::invalid_operation("Invalid session ID"));
  return {};
}

// Three outcomes of the substrate source are told apart: an error is logged and the live tape
// used, no value means the live tape is the whole recording, and a value is returned as it is,
// with the live tape already inside it.
Result<std::string> get_recording_data(const RecordingSources& sources, std::string_view session_id) {
  if (auto valid = validate_recording_session_id(session_id); !valid) return fail(valid.error());
  auto folder = recordings_dir(sources);
  if (!folder) return fail(folder.error());
  // Must come before the tape is read: events still in the writer's buffer would otherwise be
  // missing from the end.
  if (sources.flush_live) sources.flush_live(session_id);
  std::string live = read_all_or_empty(session_recording_path(*folder, session_id));
  if (sources.substrate_recording) {
    auto assembled = sources.substrate_recording(session_id, live);
    if (!assembled) {
      log()->warn("get_recording_data: substrate recording assembly failed for session {}: {}; falling back to live tail",
                  session_id, assembled.error().text());
    } else if (*assembled) {
      return std::move(**assembled);
    }
  }
  // Tested only after the substrate was asked, because a session may have an empty live tape and
  // still have stored bytes.
  if (live.empty()) return fail(AppError::not_found("Recording not found"));
  return live;
}

// A missing recording is an answer here (exists is false, the other fields unset), while other
// failures stay errors. The size is that of the assembled recording, not of the tape file, and the
// duration may be unset although the recording exists.
Result<RecordingInfo> get_recording_info(const RecordingSources& sources, std::string_view session_id) {
  if (auto valid = validate_recording_session_id(session_id); !valid) return fail(valid.error());
  auto data = get_recording_data(sources, session_id);
  if (!data) {
    if (data.error().code() == error::ErrorCode::not_found) return RecordingInfo{};
    return fail(data.error());
  }
  return RecordingInfo{true, recording_duration_ms(*data), data->size()};
}

// The recording is fetched before the destination is touched, so asking for one that does not
// exist leaves a file already there as it was.
Result<void> export_recording(const RecordingSources& sources, std::string_view session_id,
                              const std::filesystem::path& destination) {
  if (auto valid = validate_recording_session_id(session_id); !valid) return fail(valid.error());
  auto data = get_recording_data(sources, session_id);
  if (!data) return fail(data.error());
  if (!destination.is_absolute()) {
    return fail(AppError::internal(fmt::format("Failed to export recording: not an absolute path: {}",
                                               destination.string())));
  }
  auto opened = open_export_file(destination);
  if (!opened) return fail(AppError::internal(fmt::format("Failed to export recording: {}", opened.error().text())));
  platform::UniqueFd file = std::move(*opened);
  if (auto wrote = write_all(file.get(), *data); !wrote) {
    return fail(AppError::internal(fmt::format("Failed to export recording: {}", wrote.error().text())));
  }
  log()->info("Exported recording {} to {}", session_id, destination.string());
  return {};
}

// Every refusal, an oversized file included, is reported as not_found with the reason in its text.
// Unlike an export, a symbolic link is followed here.
Result<std::string> import_recording(const std::filesystem::path& file) {
  auto refuse = [](std::string_view why) {
    return fail(AppError::not_found(fmt::format("Failed to read recording file: {}", why)));
  };
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting, so that the file type check
  // below is reached.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(std::strerror(errno));
  platform::UniqueFd in{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
  // Only a regular file: a pipe or a device would never end.
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  // Checked before the buffer is allocated. A file of exactly 268435456 bytes still passes; one
  // byte more is refused.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxImportedRecordingBytes) {
    return refuse(fmt::format("larger than {} bytes", kMaxImportedRecordingBytes));
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    // The file became shorter after its size was taken; the resize below then cuts the unused zero
    // bytes off. Bytes added after that moment are not read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// A keyframe goes through the running terminal's writer if the manager takes it, else straight
// onto the end of the tape. A session without a tape is refused first, so neither way starts a new
// one.
Result<void> write_recording_keyframe(const RecordingSources& sources, PtyManager& ptys, std::string_view session_id,
                                      std::string_view data) {
  if (auto valid = validate_recording_session_id(session_id); !valid) return fail(valid.error());
  auto folder = recordings_dir(sources);
  if (!folder) return fail(folder.error());
  const auto tape = session_recording_path(*folder, session_id);
  struct stat info {};
  if (::lstat(tape.c_str(), &info) != 0) return fail(AppError::not_found("Recording not found"));
  // Returning here keeps the same keyframe from being appended a second time below.
  if (ptys.send_recording_keyframe(session_id, std::string{data})) return {};
  const std::string line = format_bytes_event(recording_clock_seconds(), "k", data);
  // Without O_CREAT a tape removed since the check is an error, not a new file without a header.
  // O_NOFOLLOW refuses a link, which the lstat above lets through.
  const int fd = ::open(tape.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(AppError::internal(fmt::format("Failed to open recording: {}", std::strerror(errno))));
  platform::UniqueFd file{fd};
  if (auto wrote = write_all(fd, line); !wrote) {
    return fail(AppError::internal(fmt::format("Failed to write keyframe: {}", wrote.error().text())));
  }
  return {};
}

}  // namespace quaverlin::terminal
