#include "domains/nss_trust_memo.hpp"

#include <algorithm>

#include "domains/firefox_profiles.hpp"
#include "logging/logger.hpp"
#include "platform/executables.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;

NssTrustMemo::Stamp NssTrustMemo::stamp_now(const NssDatabase& db) const {
  Stamp stamp;
  stamp.certutil = platform::find_executable(db.certutil);
  const fs::path file = db.dir / "cert9.db";
  std::error_code ec;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return stamp;
  stamp.modified = modified;
  const auto size = fs::file_size(file, ec);
  if (!ec) stamp.size = size;
  return stamp;
}

bool NssTrustMemo::holds_locked(const NssDatabase& db, std::string_view ca_pem) const {
  Stamp stamp = stamp_now(db);
  if (auto known = answers_.find(db.dir);
      known != answers_.end() && known->second.ca_pem == ca_pem && known->second.stamp == stamp) {
    return known->second.holds;
  }
  const bool holds = is_ca_in_nss(db, ca_pem);
  // The stamp taken before asking: a change while certutil ran is seen at
  // the next question.
  answers_.insert_or_assign(db.dir, Answer{std::string(ca_pem), std::move(stamp), holds});
  return holds;
}

Result<bool> NssTrustMemo::add_locked(const NssDatabase& db, std::string_view ca_pem) const {
  if (holds_locked(db, ca_pem)) return true;
  answers_.erase(db.dir);
  auto added = add_ca_to_nss(db, ca_pem);
  // What certutil wrote is the database as now known to hold the CA.
  if (added && *added) answers_.insert_or_assign(db.dir, Answer{std::string(ca_pem), stamp_now(db), true});
  return added;
}

std::vector<NssDatabase> NssTrustMemo::firefox_databases_locked() const {
  std::vector<NssDatabase> found;
  for (auto& profile : firefox_profile_databases(db_->firefox_roots)) {
    found.push_back(NssDatabase{.dir = std::move(profile), .certutil = db_->certutil});
  }
  std::erase_if(answers_, [&](const auto& known) {
    return known.first != db_->dir &&
           std::ranges::none_of(found, [&](const NssDatabase& db) { return db.dir == known.first; });
  });
  return found;
}

bool NssTrustMemo::holds(std::string_view ca_pem) const {
  if (!db_) return false;
  std::lock_guard lock(mutex_);
  return holds_locked(*db_, ca_pem);
}

std::vector<std::string> NssTrustMemo::firefox_profiles_missing(std::string_view ca_pem) const {
  std::vector<std::string> missing;
  if (!db_) return missing;
  std::lock_guard lock(mutex_);
  for (const auto& db : firefox_databases_locked()) {
    if (!holds_locked(db, ca_pem)) missing.push_back(db.dir.string());
  }
  return missing;
}

Result<bool> NssTrustMemo::add_if_missing(std::string_view ca_pem) const {
  if (!db_) return false;
  std::lock_guard lock(mutex_);
  auto added = add_locked(*db_, ca_pem);
  for (const auto& db : firefox_databases_locked()) {
    if (auto done = add_locked(db, ca_pem); !done) {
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
