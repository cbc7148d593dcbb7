#pragma once
// Whole-file reads and writes that report the system's error code, for the
// substrate's file steps whose messages name the path and the cause.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quaverlin::substrate {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);
// Creates or truncates `path` and writes `bytes`; never follows a symbolic
// link at `path` itself.
std::error_code write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// Writes to `temporary`, flushes it and renames it over `path`.
std::error_code replace_file_bytes(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                   std::string_view bytes);

}  // namespace quaverlin::substrate
