#pragma once
// Firefox's profiles on Linux, each with an NSS certificate database of its
// own (cert9.db in the profile's folder): besides its built-in roots, Firefox
// trusts only the authorities added there, and reads neither the system's
// trust anchors nor ~/.pki/nssdb.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quaverlin::domains {

// The folders under `home` whose profiles.ini lists Firefox's profiles: the
// one of Firefox as Debian installs it, and those of its snap and flatpak.
std::vector<std::filesystem::path> firefox_profile_roots(const std::filesystem::path& home);

// The profile folders a profiles.ini's text lists ([Profile…] sections:
// Path=, relative to `root` where IsRelative=1, else absolute), in order,
// unresolved; a section without a usable Path is passed over.
std::vector<std::filesystem::path> profiles_ini_paths(std::string_view text, const std::filesystem::path& root);

// The most profile folders taken from all the roots together.
inline constexpr std::size_t max_firefox_profiles = 64;

// The profile folders of every root's profiles.ini that hold a database to
// add to: each resolved (links followed, once however many entries name it)
// and kept only when its cert9.db is there, and it and the database's other
// files (key4.db, pkcs11.txt) are no links, so that what certutil writes
// stays in the profile. A root without a readable profiles.ini gives none.
std::vector<std::filesystem::path> firefox_profile_databases(const std::vector<std::filesystem::path>& roots);

}  // namespace quaverlin::domains
