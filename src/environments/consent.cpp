/*
 * Fingerprints the configuration files that a trust command would act on, and words the refusals
 * when consent is lacking. A file becomes a path relative to its folder plus a digest of its
 * content, and an unreadable one still gets an entry, with an empty digest. The consent check
 * itself asks only the virtual `granted`, so the answer comes from whichever ProjectConsent is
 * passed in.
 */
#include "environments/consent.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "environments/version_manager_files.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environments {

namespace fs = std::filesystem;

namespace {

// The files `mise trust` and `direnv allow` are run for.
constexpr std::array<std::string_view, 5> kTrustMarkers = {"mise.toml", ".mise.toml", ".mise/config.toml",
                                                           ".tool-versions", ".envrc"};

// SHA-256 of the file's content, or empty when it cannot be read whole.
std::string content_digest(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  const auto size = fs::file_size(file, ec);
  // A file of exactly 1048576 bytes is still digested; one byte more gives the empty digest.
  if (ec || size > kMaxTrustFileBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::array<char, 64 * 1024> buffer{};
  std::uintmax_t total = 0;
  while (in) {
    // The last read is usually short and sets the stream's fail state, yet its bytes count, so
    // gcount decides: 100000 bytes arrive as 65536 and then 34464. An empty file adds nothing and
    // still gets a real digest, not the empty string.
    in.read(buffer.data(), buffer.size());
    const auto got = in.gcount();
    if (got <= 0) break;
    total += static_cast<std::uintmax_t>(got);
    // The file grew past the limit while being read.
    if (total > kMaxTrustFileBytes) return {};
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return {};
  }
  // Tells a read error from the normal end of the file; without it, the digest of a partly read
  // file would pass for the whole.
  if (in.bad()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return {};
  std::string hex;
  hex.reserve(length * 2);
  // Two digits per byte keep leading zeros, so byte 10 becomes "0a" and the digest always has 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string_view consent_action_text(ConsentAction action) {
  switch (action) {
    case ConsentAction::direnv_allow:
      return "direnv allow";
    case ConsentAction::mise_trust:
      return "mise trust";
    case ConsentAction::startup_commands:
      return "the project's start-up commands";
  }
  return "this command";
}

TrustFile trust_file_of(const fs::path& folder, const fs::path& file) {
  // Compares the path text only, without resolving links. For folder /w/a, the file
  // /w/a/api/mise.toml gives "api/mise.toml", while /w/b/.envrc gives "../b/.envrc" and so keeps
  // its full path. The test for empty must come first, as an empty path has no first element to
  // read.
  fs::path relative = file.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") relative = file;
  return TrustFile{text::lossy_utf8(relative.generic_string()), content_digest(file)};
}

std::vector<TrustFile> trust_files_in(const fs::path& folder) {
  std::vector<TrustFile> files;
  const auto found = find_version_manager_files(folder);
  for (const auto marker : kTrustMarkers) {
    const auto entry = found.find(std::string(marker));
    if (entry == found.end()) continue;
    for (const auto& file : entry->second) files.push_back(trust_file_of(folder, file));
  }
  // Files were gathered marker by marker; sorting makes the list independent of that order, so
  // ".envrc" comes before "mise.toml".
  std::sort(files.begin(), files.end(), [](const TrustFile& a, const TrustFile& b) { return a.path < b.path; });
  return files;
}

Result<void> ProjectConsent::granted_for_files(const std::string& project_id, ConsentAction action,
                                               const std::vector<TrustFile>& /*files*/) const {
  // The file list plays no part here; a subclass that overrides only `granted` changes this answer
  // too.
  return require_consent(*this, project_id, action);
}

Result<void> require_consent(const ProjectConsent& consent, const std::string& project_id, ConsentAction action) {
  if (consent.granted(project_id, action)) return {};
  return std::unexpected(error::AppError::user_message(fmt::format(
      "Quaverlin does not run {} for this project without your consent: turn on the project setting \"{}\" "
      "after reviewing what the repository would run.",
      consent_action_text(action), consent_setting_name)));
}

error::AppError unapproved_trust_file(ConsentAction action, std::string_view path) {
  return error::AppError::user_message(fmt::format(
      "Quaverlin did not run {} for \"{}\": its content is not what you allowed for this project (it changed, or "
      "was not there when you allowed it). Review the file, then turn on the project setting \"{}\" again from "
      "this worktree.",
      consent_action_text(action), path, consent_setting_name));
}

}  // namespace quaverlin::environments
