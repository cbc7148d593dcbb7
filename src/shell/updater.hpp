#pragma once
// The updater: fetches the signed update description, and downloads,
// verifies and installs the package: the program and its helper programs
// (update_package.hpp). The description is refused unless
// its signature (served beside it, "<address>.sig") verifies with the public
// key built into the program; the package is refused unless its signature in
// the description verifies too. Nothing is written before that.
//
// The description: {"version": "2.4.0", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 minisign>"},
//                 "linux-x86_64-programs": {"url": "https://...", "signature": "..."}}}
// The "-programs" entry is the whole set, taken where it is offered; the
// plain entry is the main program alone, kept for the builds before the set.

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
  // The program file the update replaces; the helper programs lie beside it.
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
  // The package is the whole set of programs (the "<target>-<arch>-programs"
  // entry, a zip); otherwise it is the main program alone (the
  // "<target>-<arch>" entry, which the builds before the set read too).
  bool whole_set = false;
};

inline constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;

// Whether `version` is newer than `current` (semantic versions; a
// pre-release orders before its release, and pre-release tags compare by
// their dot-separated identifiers, "rc.10" after "rc.9"; build metadata
// after "+" is left out).
bool is_newer_version(std::string_view version, std::string_view current);

// The newer version's update, or none when the running version is current.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config);

// Downloads the package, verifies it and replaces the program and its
// helpers; a package that lacks any of them is refused with nothing written.
Result<void> download_and_install(const UpdaterConfig& config, const UpdateInfo& update);

}  // namespace quaverlin::shell
