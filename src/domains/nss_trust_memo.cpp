/*
 * Keeps certutil's answers per database folder, so that repeated questions start no process. The
 * public methods that use the answers take the mutex and look certutil up once per call, then hand
 * both to the _locked methods, which expect the mutex to be held. Adding asks the same memory
 * first, so a database known to hold the CA is left alone.
 */
#include "domains/nss_trust_memo.hpp"

#include <utility>

#include "domains/firefox_profiles.hpp"
#include "logging/logger.hpp"
#include "platform/executables.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;

namespace {

// The database `db` as certutil, found at `program`, opens it.
NssDatabase with_certutil(const NssDatabase& db, const fs::path& program) {
  // Carries the path already found, so that the program asked is the one the answer is kept under.
  // The Firefox roots stay empty, as a single database is meant.
  return NssDatabase{.dir = db.dir, .certutil = program.string()};
}

// The database file as it is now, whatever the time it changed: the answer
// read next is kept against it.
files::StampedPaths file_stamp(const NssDatabase& db) {
  files::WatchedPath file{.path = db.dir / "cert9.db"};
  files::FileStamp stamp = files::compared_stamp_of(file.path);
  return files::StampedPaths{{std::move(file)}, {stamp}};
}

}  // namespace

bool NssTrustMemo::holds_locked(const NssDatabase& db, const std::optional<fs::path>& certutil,
                                std::string_view ca_pem) const {
  std::string key = db.dir.string();
  // The key is the folder alone, so the CA and the program are compared here.
  if (auto known = answers_.find_current(key);
      known && known->value.ca_pem == ca_pem && known->value.certutil == certutil) {
    return known->value.holds;
  }
  // The stamp taken before asking: a change while certutil ran is seen at
  // the next question.
  files::StampedPaths stamped = file_stamp(db);
  // Without certutil the answer is false and is kept too; once certutil is found, the comparison
  // above fails and it is asked.
  const bool holds = certutil && is_ca_in_nss(with_certutil(db, *certutil), ca_pem);
  answers_.keep(std::move(key), std::move(stamped), Answer{std::string(ca_pem), certutil, holds});
  return holds;
}

Result<bool> NssTrustMemo::add_locked(const NssDatabase& db, const std::optional<fs::path>& certutil,
                                      std::string_view ca_pem) const {
  if (holds_locked(db, certutil, ca_pem)) return true;
  // The old answer goes before the database is changed: if adding fails, none is left and the next
  // question asks certutil.
  answers_.forget(db.dir.string());
  if (!certutil) return false;
  auto added = add_ca_to_nss(with_certutil(db, *certutil), ca_pem);
  // What certutil wrote is the database as now known to hold the CA.
  if (added && *added) answers_.keep(db.dir.string(), file_stamp(db), Answer{std::string(ca_pem), certutil, true});
  return added;
}

std::vector<NssDatabase> NssTrustMemo::firefox_databases() const {
  std::vector<NssDatabase> found;
  for (auto& profile : firefox_profile_databases(db_->firefox_roots)) {
    found.push_back(NssDatabase{.dir = std::move(profile), .certutil = db_->certutil});
  }
  return found;
}

bool NssTrustMemo::holds(std::string_view ca_pem) const {
  if (!db_) return false;
  std::lock_guard lock(mutex_);
  return holds_locked(*db_, platform::find_executable(db_->certutil), ca_pem);
}

std::vector<std::string> NssTrustMemo::firefox_profiles_missing(std::string_view ca_pem) const {
  std::vector<std::string> missing;
  // `db_` is set at construction and not changed after, so it is tested without the lock.
  if (!db_) return missing;
  std::lock_guard lock(mutex_);
  const auto certutil = platform::find_executable(db_->certutil);
  for (const auto& db : firefox_databases()) {
    if (!holds_locked(db, certutil, ca_pem)) missing.push_back(db.dir.string());
  }
  return missing;
}

Result<bool> NssTrustMemo::add_if_missing(std::string_view ca_pem) const {
  if (!db_) return false;
  std::lock_guard lock(mutex_);
  const auto certutil = platform::find_executable(db_->certutil);
  auto added = add_locked(*db_, certutil, ca_pem);
  // Runs even when the user's own database failed, and leaves `added` as it is: the result speaks
  // for that database alone.
  for (const auto& db : firefox_databases()) {
    if (auto done = add_locked(db, certutil, ca_pem); !done) {
      logging::logger("quaverlin_lib::domain::trust")
          ->warn("Could not add the local CA to the Firefox profile {}: {}", db.dir.string(), done.error().display());
    }
  }
  return added;
}

void NssTrustMemo::forget() const {
  std::lock_guard lock(mutex_);
  answers_.clear();
}

}  // namespace quaverlin::domains
