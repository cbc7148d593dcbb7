/*
 * Reads and changes one NSS database by running certutil with a time limit. Both the lookup and
 * the adding first check that the program can be found, then go through one helper that names the
 * database. A lookup turns every failure into false, while adding passes certutil's failures on as
 * errors.
 */
#include "domains/nss_trust.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domains/certificates.hpp"
#include "domains/firefox_profiles.hpp"
#include "platform/executables.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;
using error::AppError;

namespace {

constexpr std::chrono::seconds certutil_timeout{20};

bool database_exists(const NssDatabase& db) {
  std::error_code ec;
  return fs::exists(db.dir / "cert9.db", ec);
}

Result<platform::ProcessOutput> certutil(const NssDatabase& db, std::vector<std::string> args,
                                         std::optional<std::string> input = std::nullopt) {
  // `args` must start with the command: {"-L", "-n", …} becomes {"-L", "-d", "sql:<dir>", "-n",
  // …}.
  args.insert(args.begin() + 1, {"-d", "sql:" + db.dir.string()});
  return platform::run_process(
      {.program = db.certutil, .args = std::move(args), .stdin_text = std::move(input), .timeout = certutil_timeout});
}

// Joins two kinds of failure: certutil could not be run, or it ran and reported failure, in which
// case its stderr goes into the message.
Result<void> succeeded(const Result<platform::ProcessOutput>& out, std::string_view what) {
  if (!out) return std::unexpected(out.error());
  if (!out->success()) {
    return std::unexpected(AppError::internal(
        fmt::format("certutil could not {} ({}): {}", what, out->status_text(), out->stderr_text)));
  }
  return {};
}

}  // namespace

std::optional<NssDatabase> user_nss_database() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return NssDatabase{.dir = *home / ".pki" / "nssdb", .firefox_roots = firefox_profile_roots(*home)};
}

bool is_ca_in_nss(const NssDatabase& db, std::string_view ca_pem) {
  if (!platform::find_executable(db.certutil) || !database_exists(db)) return false;
  auto ours = parse_certificates_pem(ca_pem);
  if (!ours || ours->size() != 1) return false;
  auto out = certutil(db, {"-L", "-n", std::string(ca_common_name), "-a"});
  // The name alone is not enough: another certificate kept under the same name gives false.
  return out && out->success() && pem_holds_certificate(out->stdout_text, ours->front().get());
}

Result<bool> add_ca_to_nss(const NssDatabase& db, std::string_view ca_pem) {
  if (!platform::find_executable(db.certutil)) return false;
  if (!database_exists(db)) {
    std::error_code ec;
    fs::create_directories(db.dir, ec);
    if (ec) return std::unexpected(AppError::io(fmt::format("Failed to create {}: {}", db.dir.string(), ec.message())));
    fs::permissions(db.dir, fs::perms::owner_all, ec);
    // -A needs a database to add to, so a new one is made first.
    if (auto made = succeeded(certutil(db, {"-N", "--empty-password"}), "make the database"); !made) {
      return std::unexpected(made.error());
    }
  }
  auto added = succeeded(
      certutil(db, {"-A", "-n", std::string(ca_common_name), "-t", "C,,", "-a"}, std::string(ca_pem)),
      "add the certificate authority");
  if (!added) return std::unexpected(added.error());
  return true;
}

}  // namespace quaverlin::domains
