#pragma once
// The size of a work-tree file and whether it looks binary, for the file views.

#include <cstdint>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct FileInfo {
  std::uint64_t size = 0;
  bool is_binary = false;  // a NUL byte among the first 8192 bytes of a regular file
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};
constexpr auto describe(records::tag<FileInfo>) {
  using R = FileInfo;
  return records::record<R>("FileInfo", records::field("size", &R::size), records::field("is_binary", &R::is_binary));
}

Result<FileInfo> get_file_info(git_repository* repo, const std::string& path);

}  // namespace quaverlin::environment
