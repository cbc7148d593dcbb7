#pragma once
// Shared by the fuzz targets: an input cut into parts, and a scratch folder
// of the fuzzing process for the readers that take files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quaverlin::fuzz {

// The bytes that separate the parts of an input (seeds join their parts
// with it).
inline constexpr std::string_view kPartSeparator{"\0\x01\x02\x03", 4};

// Exactly `count` parts: missing ones are empty, the last takes the rest.
inline std::vector<std::string_view> split_parts(std::string_view input, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const auto at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(input);
  while (parts.size() < count) parts.emplace_back();
  return parts;
}

// A new folder under the temporary folder (in memory where the machine has
// one: the readers write files atomically, and a disk's syncs would slow
// every input), removed when the process ends.
inline std::filesystem::path scratch_folder(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string pattern = base + "/quaverlin-fuzz-" + std::string(name) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  static std::vector<std::filesystem::path> folders;
  if (folders.empty()) {
    std::atexit([] {
      for (const auto& folder : folders) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
    });
  }
  folders.emplace_back(pattern);
  return pattern;
}

}  // namespace quaverlin::fuzz
