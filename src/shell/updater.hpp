#pragma once
// The updater: fetches the signed update description, and downloads,
// verifies and installs the program file. The description is refused unless
// its signature (served beside it, "<address>.sig") verifies with the public
// key built into the program; the package is refused unless its signature in
// the description verifies too. Nothing is written before that.
//
// The description: {"version": "2.4.0", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 minisign>"}}}

#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace quaverlin::shell {

struct UpdaterConfig {
  // "{{target}}", "{{arch}}" and "{{current_version}}" are filled in.
  std::string endpoint;
  std::string public_key;  // base64 of the minisign public key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The program file the update replaces.
  std::filesystem::path install_path;
};

// The updater of this program: the built-in key and address, this program's file.
UpdaterConfig program_updater_config();

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

inline constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;

// Whether `version` is newer than `current` (semantic versions; a
// pre-release orders before its release).
bool is_newer_version(std::string_view version, std::string_view current);

// The newer version's update, or none when the running version is current.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config);

// Downloads the package, verifies it and replaces the program file.
Result<void> download_and_install(const UpdaterConfig& config, const UpdateInfo& update);

}  // namespace quaverlin::shell
