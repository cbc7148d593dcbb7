#pragma once
// The user's own NSS certificate database, where Chrome and Chromium on
// Linux look for the authorities the user trusts (they do not read the
// system's trust anchors), and Firefox's profiles, each with a database of
// its own. Read and changed with NSS's certutil, as the user: no elevation.
// Without certutil nothing is read or changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::domains {

struct NssDatabase {
  std::filesystem::path dir;          // opened as "sql:<dir>"
  std::string certutil = "certutil";  // the program, found on PATH
  // Where Firefox's profiles.ini files are (firefox_profile_roots): the
  // databases of the profiles they list get the CA beside this one.
  std::vector<std::filesystem::path> firefox_roots;
};

// ~/.pki/nssdb, with Firefox's profiles under the home folder; none without
// a home folder.
std::optional<NssDatabase> user_nss_database();

// The database holds the CA certificate `ca_pem` (by the CA's name); false
// without certutil or without a database.
bool is_ca_in_nss(const NssDatabase& db, std::string_view ca_pem);

// Adds `ca_pem` under the CA's name, trusted to identify web sites, making
// the database (without a password) when there is none. False when certutil
// is not there, and nothing is done; an error when certutil fails.
Result<bool> add_ca_to_nss(const NssDatabase& db, std::string_view ca_pem);

}  // namespace quaverlin::domains
