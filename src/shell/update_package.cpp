/*
 * Reads a fixed set of programs from a zip archive in memory and installs them as one set around
 * the main program's path. Reading draws on one byte budget for the whole set and returns programs
 * only if every one was read. Installing writes all new files under temporary names first and
 * moves them into place afterwards, so a failed write leaves the installed files untouched. When a
 * move fails, files already swapped or added are undone before the error is returned.
 */
#include "shell/update_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quaverlin::shell {
namespace {

namespace fs = std::filesystem;

// The message is made from errno, so this must be called before another call can change it.
Result<void> io_failure(std::string_view step) {
  return std::unexpected(AppError::io("Failed to " + std::string(step) + " the update: " + std::strerror(errno)));
}

// The budget is shared between calls and shrinks with each entry read: with 100 bytes left, an
// entry of 60 leaves 40, and a following one of 50 is refused.
Result<std::string> read_entry(zip_t* zip, std::string_view name, std::size_t& budget) {
  const std::string entry(name);
  const zip_int64_t index = zip_name_locate(zip, entry.c_str(), 0);
  if (index < 0) return std::unexpected(AppError::invalid_operation("The update package holds no " + entry));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::unexpected(AppError::invalid_operation("Failed to read " + entry + " from the update package: " +
                                                       zip_strerror(zip)));
  }
  // Compared before the buffer is allocated, so the announced size cannot ask for more memory than
  // the budget allows.
  if (stat.size > budget) {
    return std::unexpected(AppError::invalid_operation("The update download is larger than allowed"));
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0),
                                                          zip_fclose);
  if (!file) {
    return std::unexpected(AppError::invalid_operation("Failed to read " + entry + " from the update package: " +
                                                       zip_strerror(zip)));
  }
  std::string bytes(stat.size, '\0');
  char extra = 0;
  // One byte more than announced, to notice an entry longer than its header
  // says; reading to the end checks the entry's checksum.
  const zip_int64_t got = zip_fread(file.get(), bytes.data(), bytes.size());
  // The second read must return 0, the end of the data. A 1 means there are more bytes than
  // announced and a negative value an error such as a wrong checksum, and both are refused.
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size || zip_fread(file.get(), &extra, 1) != 0) {
    return std::unexpected(AppError::invalid_operation("Failed to read " + entry + " from the update package: " +
                                                       zip_file_strerror(file.get())));
  }
  budget -= bytes.size();
  return bytes;
}

// One program of the set on its way into place.
struct Staged {
  fs::path target;
  // Empty when there is no temporary file to delete, which is how remove_temporaries knows to pass
  // over it.
  std::string temporary;
  // Tells roll_back what to undo: swapped has the old file at the temporary name, and added had no
  // file before. With replaced, the new file was renamed over the old one and no copy is held.
  enum class Placed { no, swapped, added, replaced } placed = Placed::no;
};

Result<void> write_file(int fd, std::string_view bytes) {
  std::size_t written = 0;
  // A write may take fewer bytes than offered, so each round goes on from what was written; a call
  // interrupted by a signal is simply repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return io_failure("write");
    written += static_cast<std::size_t>(n);
  }
  // mkstemp makes a file without execute permission. The mode is set and the data flushed to disk
  // here, before a rename can make this the installed program.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return io_failure("write");
  return {};
}

Result<void> stage(Staged& staged, std::string_view bytes) {
  // Placed in the target's own folder because renames and swaps work only within one file system.
  staged.temporary = staged.target.string() + ".update-XXXXXX";
  const int fd = ::mkstemp(staged.temporary.data());
  if (fd < 0) {
    staged.temporary.clear();
    return io_failure("write");
  }
  // A failure has its errno text fixed before close can change it. The temporary name stays set
  // then, so the caller can delete the partial file.
  auto written = write_file(fd, bytes);
  ::close(fd);
  return written;
}

// Swaps the new file into place, so that the old one stays at the temporary
// name until the whole set is in; where the file system cannot swap, or
// nothing is installed there yet, it is renamed over.
Result<void> place(Staged& staged) {
  struct stat info {};
  // lstat looks at a link itself, so a symbolic link at the target is accepted and is itself
  // swapped or replaced, not the file it points to.
  const bool exists = ::lstat(staged.target.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return std::unexpected(AppError::io("Failed to install the update: " + staged.target.string() + " is not a file"));
  }
  if (exists && ::renameat2(AT_FDCWD, staged.temporary.c_str(), AT_FDCWD, staged.target.c_str(), RENAME_EXCHANGE) == 0) {
    staged.placed = Staged::Placed::swapped;
    return {};
  }
  // With an existing target, errno comes from the swap just tried. EINVAL and ENOSYS are taken to
  // mean that swapping is not supported, and lead on to the plain rename; other errors end the
  // placement.
  if (exists && errno != EINVAL && errno != ENOSYS) return io_failure("install");
  if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0) return io_failure("install");
  staged.placed = exists ? Staged::Placed::replaced : Staged::Placed::added;
  staged.temporary.clear();
  return {};
}

// Puts back what a failed installation had placed, latest first.
void roll_back(std::vector<Staged>& set) {
  // Entries marked no, such as the one whose placement failed, need no undoing and are passed
  // over.
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    if (it->placed == Staged::Placed::swapped) {
      ::renameat2(AT_FDCWD, it->temporary.c_str(), AT_FDCWD, it->target.c_str(), RENAME_EXCHANGE);
    } else if (it->placed == Staged::Placed::added) {
      ::unlink(it->target.c_str());
    }
  }
}

void remove_temporaries(const std::vector<Staged>& set) {
  for (const auto& staged : set) {
    if (!staged.temporary.empty()) ::unlink(staged.temporary.c_str());
  }
}

}  // namespace

Result<std::vector<PackagedProgram>> read_update_programs(std::string_view package, std::size_t max_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the package's bytes without copying or freeing them, so they must stay in
  // place until the archive is discarded on return.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* opened = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (opened == nullptr) {
    // Opening takes over the source only when it succeeds, so after a failure it is still freed
    // here.
    if (source != nullptr) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(AppError::invalid_operation("The update package is not a valid archive: " + text));
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(opened, zip_discard);
  if (zip_get_num_entries(zip.get(), 0) > static_cast<zip_int64_t>(kMaxPackageEntries)) {
    return std::unexpected(AppError::invalid_operation("The update package holds too many entries"));
  }
  std::vector<PackagedProgram> programs;
  std::size_t budget = max_bytes;
  std::vector<std::string_view> names(kHelperProgramEntries.begin(), kHelperProgramEntries.end());
  // The main program comes last, and installing keeps the order of the list, so the helpers are in
  // place before it.
  names.push_back(kMainProgramEntry);
  for (std::string_view name : names) {
    auto bytes = read_entry(zip.get(), name, budget);
    if (!bytes) return std::unexpected(bytes.error());
    programs.push_back({std::string(name), std::move(*bytes)});
  }
  return programs;
}

Result<void> install_update_programs(const fs::path& main_path, const std::vector<PackagedProgram>& programs) {
  std::vector<Staged> set;
  set.reserve(programs.size());
  for (const auto& program : programs) {
    Staged staged;
    // With the main program at /opt/q/app, an entry named helper goes to /opt/q/helper, while the
    // main entry takes main_path whatever its file name is.
    staged.target = program.name == kMainProgramEntry ? main_path : main_path.parent_path() / program.name;
    // Added to the set before staging, so that the cleanup also finds the temporary file of a
    // stage that failed halfway.
    set.push_back(std::move(staged));
    if (auto staged_now = stage(set.back(), program.bytes); !staged_now) {
      remove_temporaries(set);
      return staged_now;
    }
  }
  for (auto& staged : set) {
    if (auto placed = place(staged); !placed) {
      // The order matters: the temporary names hold the old files after a swap, and removing them
      // first would leave nothing to put back.
      roll_back(set);
      remove_temporaries(set);
      return placed;
    }
  }
  // The temporary names now hold the old files.
  remove_temporaries(set);
  return {};
}

}  // namespace quaverlin::shell
