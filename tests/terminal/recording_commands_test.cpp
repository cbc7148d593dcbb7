/*
 * Runs the recording commands against a tape on disk, then the pasted image functions and the
 * start of an outside program. The fixture points the sources at a recordings folder in a
 * temporary directory, write_tape puts a tape where session_recording_path looks for it, and the
 * commands then find it by session id alone. The image tests write with pty_paste_image and read
 * back with pty_read_paste_image_bytes, both using folders from pasted_images_folder. Links, modes
 * and file ages have to be in place before the call under test, whose outcome is judged by its
 * error text and by what is then on disk.
 */
#include "terminal/recording_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"

namespace quaverlin::terminal {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

// GoogleTest builds a new fixture for each test, so no tape, link or substrate callback set in one
// test is seen by the next.
class RecordingCommandsTest : public ::testing::Test {
 protected:
  // Only the path is set here. The folder does not exist until write_tape makes it, so a test that
  // writes no tape also covers a missing recordings folder.
  RecordingCommandsTest() { sources.recordings = temp / "recordings"; }

  // Replaces any tape already there for this id. The stream is a temporary, closed at the end of
  // its statement, so the whole text can be read once this returns.
  void write_tape(std::string_view id, const std::string& text) {
    const auto path = session_recording_path(*sources.recordings, id);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  quaverlin::testing::TempDir temp;
  RecordingSources sources;
  const std::string tape = "{\"version\":2,\"timestamp\":100}\n[101.5,\"o\",\"aGk=\"]\n";
};

TEST_F(RecordingCommandsTest, LiveTapeAloneAndAfterTheSubstrateRecording) {
  write_tape("s1", tape);
  EXPECT_EQ(get_recording_data(sources, "s1").value(), tape);
  // The callback is handed the live tape and returns the complete recording. The expected text
  // holds the tape once, so the command must pass the result on as it is; adding the live tape
  // itself would double it.
  sources.substrate_recording = [](std::string_view, const std::string& live) -> Result<std::optional<std::string>> {
    return std::optional<std::string>{"CAPTURED\n" + live};
  };
  EXPECT_EQ(get_recording_data(sources, "s1").value(), "CAPTURED\n" + tape);
  auto info = get_recording_info(sources, "s1");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->exists);
  // The size is that of the combined text, not of the tape file: "CAPTURED\n" is 9 bytes and the
  // tape 49, which makes 58.
  EXPECT_EQ(info->file_size, 9 + tape.size());
  // A failing substrate source falls back to the live tape.
  sources.substrate_recording = [](std::string_view, const std::string&) -> Result<std::optional<std::string>> {
    return fail(AppError::git("broken"));
  };
  EXPECT_EQ(get_recording_data(sources, "s1").value(), tape);
}

TEST_F(RecordingCommandsTest, MissingRecordingsAndRefusedIds) {
  auto missing = get_recording_data(sources, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Recording not found");
  // Asking about a recording that is not there succeeds and says so through exists, with no
  // duration, whereas asking for its data is an error.
  auto info = get_recording_info(sources, "nothing");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->exists);
  EXPECT_EQ(info->duration_ms, std::nullopt);
  // None of these has a tape either, so the different error text shows that the id is checked
  // before any lookup. A dot alone is enough to be refused, even without a slash.
  for (std::string bad : {"../x", "a/b", "a.b", ""}) {
    auto refused = get_recording_data(sources, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Invalid session ID");
  }
  // Default sources have no recordings folder set. That has an error of its own, so a valid id is
  // not reported as merely not found.
  RecordingSources unknown;
  EXPECT_EQ(get_recording_data(unknown, "s1").error().text(), "Data directory not initialized");
}

TEST_F(RecordingCommandsTest, ExportWritesTheUsersFileAndNeverThroughALink) {
  write_tape("s1", tape);
  ASSERT_TRUE(export_recording(sources, "s1", temp / "out.cast"));
  EXPECT_EQ(read_file(temp / "out.cast"), tape);
  std::ofstream(temp / "precious") << "keep";
  fs::create_symlink(temp / "precious", temp / "link.cast");
  // The export succeeds by replacing the link itself: the name becomes a regular file and the
  // link's target keeps its text. Opening the name for writing would follow the link and overwrite
  // "precious".
  ASSERT_TRUE(export_recording(sources, "s1", temp / "link.cast"));
  EXPECT_EQ(read_file(temp / "precious"), "keep");
  EXPECT_FALSE(fs::is_symlink(temp / "link.cast"));
  // A relative destination is refused, as it would depend on the working directory of the process.
  EXPECT_FALSE(export_recording(sources, "s1", "relative.cast"));
}

// The copy holds every byte typed into the terminal, as the tape does: it is
// its owner's alone whatever the umask, an older file there is made so, and
// a hard link is not written through either.
TEST_F(RecordingCommandsTest, AnExportedRecordingIsReadableByItsOwnerOnly) {
  write_tape("s1", tape);
  // Keeps the nine permission bits and drops the file type. If stat fails, the zeroed struct gives
  // mode 0, which matches neither mode expected below.
  const auto mode_of = [](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 0777;
  };
  // The usual umask, which leaves a file made 0644 readable by everyone.
  struct Umask {
    // The umask belongs to the whole process, so the destructor puts the old one back even when an
    // ASSERT leaves the test early. It must be set before the files below are made: a stream asks
    // for 0666, and 0666 without 022 gives the 0644 expected of "other-name" at the end.
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } scoped_umask;
  std::ofstream(temp / "older.cast") << "an older, longer export that is replaced whole";
  fs::permissions(temp / "older.cast", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  std::ofstream(temp / "other-name") << "keep";
  // Both names now lead to one inode, so writing to "hard.cast" in place, or changing its mode,
  // would show under "other-name" as well.
  fs::create_hard_link(temp / "other-name", temp / "hard.cast");
  for (const char* name : {"fresh.cast", "older.cast", "hard.cast"}) {
    ASSERT_TRUE(export_recording(sources, "s1", temp / name)) << name;
    EXPECT_EQ(read_file(temp / name), tape) << name;
    ASSERT_EQ(mode_of(temp / name), 0600u) << name;
  }
  // Text and mode are both unchanged here although "hard.cast" now holds the tape with mode 0600,
  // so the export must have put a new file under that name.
  EXPECT_EQ(read_file(temp / "other-name"), "keep");
  EXPECT_EQ(mode_of(temp / "other-name"), 0644u);
  // A pipe there is refused, never waited on.
  ASSERT_EQ(::mkfifo((temp / "fifo.cast").c_str(), 0600), 0);
  // Nothing reads from this pipe, so a plain blocking open for writing would hang the test instead
  // of failing it.
  auto refused = export_recording(sources, "s1", temp / "fifo.cast");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to export recording: ")) << refused.error().text();
}

TEST_F(RecordingCommandsTest, ImportReadsOnlyRegularFiles) {
  // The contents are not checked on import: text that is no recording comes back unchanged. What
  // is refused is decided by the kind of file, such as the directory below.
  std::ofstream(temp / "any.cast") << "not a recording";
  EXPECT_EQ(import_recording(temp / "any.cast").value(), "not a recording");
  for (const fs::path& bad : {temp / "missing.cast", temp.path()}) {
    auto refused = import_recording(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("Failed to read recording file: ")) << refused.error().text();
  }
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // With no writer on the pipe, a plain blocking open for reading would never return.
  EXPECT_FALSE(import_recording(temp / "fifo"));
}

TEST_F(RecordingCommandsTest, KeyframesAppendToAnExistingTapeOnly) {
  PtyManager ptys;
  // No terminal was started in this manager, so the keyframe depends on the tape file alone.
  // Without one the call fails and must not leave a new file behind, which would be a tape without
  // its header line.
  EXPECT_EQ(write_recording_keyframe(sources, ptys, "s1", "screen").error().text(), "Recording not found");
  EXPECT_FALSE(fs::exists(session_recording_path(*sources.recordings, "s1")));
  write_tape("s1", tape);
  ASSERT_TRUE(write_recording_keyframe(sources, ptys, "s1", "screen"));
  // Only the end of the added line is compared, leaving out what comes before the "k". The text
  // "screen" is stored in base64, as c2NyZWVu.
  EXPECT_TRUE(read_file(session_recording_path(*sources.recordings, "s1")).ends_with(",\"k\",\"c2NyZWVu\"]\n"));
}

}  // namespace
}  // namespace quaverlin::terminal

#include "terminal/pasted_image.hpp"
#include "terminal/system_terminal.hpp"

namespace quaverlin::terminal {
namespace {

TEST(PastedImages, WrittenUnderAFreshNameAndStaleOnesRemoved) {
  quaverlin::testing::TempDir temp;
  EXPECT_EQ(paste_image_extension("image/jpeg"), "jpg");
  // The type is matched by exact case, and one that is not recognised falls back to png.
  EXPECT_EQ(paste_image_extension("IMAGE/JPEG"), "png");
  std::ofstream(temp / "quaverlin-paste-old.png") << "old";
  // Staleness goes by the modification time, so setting it back two hours is enough to have the
  // file swept. The file just written under the same prefix has to survive.
  fs::last_write_time(temp / "quaverlin-paste-old.png", fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::ofstream(temp / "quaverlin-paste-new.png") << "new";
  std::ofstream(temp / "other.png") << "other";
  auto path = pty_paste_image(temp.path(), "\x89PNG", "image/webp");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(path->ends_with(".webp"));
  EXPECT_EQ(read_file(*path), "\x89PNG");
  EXPECT_FALSE(fs::exists(temp / "quaverlin-paste-old.png"));
  EXPECT_TRUE(fs::exists(temp / "quaverlin-paste-new.png"));
  EXPECT_TRUE(fs::exists(temp / "other.png"));
}

TEST(PastedImages, ReadBackOnlyFromTheTemporaryOrThePastedImagesFolderUnderTheirOwnName) {
  quaverlin::testing::TempDir temp;
  const fs::path tmp = temp / "tmp";
  const fs::path data = temp / "data";
  fs::create_directories(tmp);
  auto path = pty_paste_image(tmp, "PNG", "image/png");
  ASSERT_TRUE(path);
  EXPECT_EQ(pty_read_paste_image_bytes(*path, tmp, data).value(), "PNG");
  const fs::path pasted = pasted_images_folder(data, "sess-1::guest:g1");
  auto pasted_path = pty_paste_image(pasted, "GIF", "image/gif");
  ASSERT_TRUE(pasted_path);
  EXPECT_EQ(pty_read_paste_image_bytes(*pasted_path, tmp, data).value(), "GIF");
  std::ofstream(tmp / "Quaverlin-paste-1.png") << "x";
  std::ofstream(temp / "quaverlin-paste-outside.png") << "x";
  fs::create_symlink(temp / "quaverlin-paste-outside.png", tmp / "quaverlin-paste-link.png");
  fs::create_symlink(temp / "quaverlin-paste-outside.png", pasted / "quaverlin-paste-link.png");
  // Here a folder on the way is the link, not the file: the path reads as one inside the pasted
  // images folder but leads out to the temporary directory.
  fs::create_symlink(temp.path(), data / "pasted-images" / "sess-2");
  // Larger than a paste ever writes there (sparse).
  std::ofstream(pasted / "quaverlin-paste-big.png").close();
  fs::resize_file(pasted / "quaverlin-paste-big.png", kPasteImageLimit + 1);
  const std::string outside = "paste image path is not under the system temp directory or the pasted images folder";
  struct Case {
    fs::path path;
    std::string error;
  };
  // The outside image exists and has the right prefix, so only its location can get it refused.
  // The paths with ".." or a link all begin with an allowed folder, so comparing their text would
  // let them through; they have to be resolved first. The first case shows that the prefix is
  // matched by exact case.
  for (const auto& c : {Case{tmp / "Quaverlin-paste-1.png", "paste image filename does not match expected prefix"},
                        Case{tmp / ".." / "quaverlin-paste-outside.png", outside},
                        Case{tmp / "quaverlin-paste-link.png", outside},
                        Case{pasted / ".." / ".." / ".." / "quaverlin-paste-outside.png", outside},
                        Case{pasted / "quaverlin-paste-link.png", outside},
                        Case{data / "pasted-images" / "sess-2" / "quaverlin-paste-outside.png", outside},
                        Case{pasted / "quaverlin-paste-big.png", "failed to read paste image: file too large"}}) {
    auto refused = pty_read_paste_image_bytes(c.path, tmp, data);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().text(), c.error) << c.path;
  }
  // Without a data folder only the temporary folder is read.
  EXPECT_EQ(pty_read_paste_image_bytes(*pasted_path, tmp, {}).error().text(), outside);
  // Name and folder are both acceptable here, so a missing file gets its own error and not the one
  // about the location.
  EXPECT_TRUE(pty_read_paste_image_bytes(tmp / "quaverlin-paste-missing.png", tmp, data)
                  .error()
                  .text()
                  .starts_with("paste image not found: "));
}

// The first paste of a run sweeps stale images from every terminal's folder,
// and a folder left with nothing goes with them.
TEST(PastedImages, TheFirstPasteSweepsEveryTerminalsFolder) {
  quaverlin::testing::TempDir temp;
  const fs::path data = temp / "data";
  const auto old_image = [](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "quaverlin-paste-old.png") << "old";
    fs::last_write_time(folder / "quaverlin-paste-old.png", fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  const fs::path idle = pasted_images_folder(data, "sess-idle");
  old_image(idle);
  std::ofstream(idle / "quaverlin-paste-new.png") << "new";
  const fs::path gone = pasted_images_folder(data, "sess-gone");
  old_image(gone);
  const fs::path busy = pasted_images_folder(data, "sess-busy");
  fs::create_directories(busy);
  ASSERT_TRUE(pty_paste_image(busy, "PNG", "image/png"));
  EXPECT_FALSE(fs::exists(idle / "quaverlin-paste-old.png"));
  EXPECT_TRUE(fs::exists(idle / "quaverlin-paste-new.png"));
  EXPECT_FALSE(fs::exists(gone)) << "a terminal's folder left empty stays behind";
  // Only the image just pasted is in the folder, so writing it left no second file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(busy), fs::directory_iterator()), 1);
}

// The sweep asks after each other terminal's folder by its terminal id: the
// folder of one that runs stays, even empty (its sandbox shows that very
// folder), while its stale images still go.
TEST(PastedImages, TheFirstPasteLeavesTheFolderOfARunningTerminal) {
  quaverlin::testing::TempDir temp;
  const fs::path data = temp / "data";
  const std::string running = "sess-live::guest:g1";
  const fs::path live = pasted_images_folder(data, running);
  fs::create_directories(live);
  std::ofstream(live / "quaverlin-paste-old.png") << "old";
  fs::last_write_time(live / "quaverlin-paste-old.png", fs::file_time_type::clock::now() - std::chrono::hours(2));
  const fs::path ended = pasted_images_folder(data, "sess-ended");
  fs::create_directories(ended);
  std::vector<std::string> asked;
  // The sweep does not remove a folder itself but hands over the removal, which happens only if
  // the callback calls it. The id is copied because the view need not outlive the call.
  const RemoveUnlessRunning unless_running = [&](std::string_view terminal_id, const std::function<void()>& remove) {
    asked.emplace_back(terminal_id);
    if (terminal_id != running) remove();
  };
  const fs::path busy = pasted_images_folder(data, "sess-busy");
  ASSERT_TRUE(pty_paste_image(busy, "PNG", "image/png", unless_running));
  EXPECT_TRUE(fs::is_directory(live)) << "a running terminal's folder was taken away";
  EXPECT_FALSE(fs::exists(live / "quaverlin-paste-old.png"));
  EXPECT_FALSE(fs::exists(ended));
  // Directories are listed in no fixed order, so the ids are sorted before comparing. The exact
  // match also shows that each folder is asked after once and that an id with colons is recovered
  // whole from its folder.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"sess-ended", running})) << "the paste's own folder is never asked after";
}

TEST(SystemTerminal, AProgramThatCannotStartIsReported) {
  auto failed = spawn_terminal_process({"/nonexistent/terminal", {}, "/"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to open terminal: ")) << failed.error().text();
  // Success means that the program could be started, not that it keeps running: /bin/true exits at
  // once.
  EXPECT_TRUE(spawn_terminal_process({"/bin/true", {}, "/"}));
}

}  // namespace
}  // namespace quaverlin::terminal
