#include "domains/nss_trust_memo.hpp"

#include "platform/executables.hpp"

namespace quaverlin::domains {

namespace fs = std::filesystem;

NssTrustMemo::Stamp NssTrustMemo::stamp_now() const {
  Stamp stamp;
  stamp.certutil = platform::find_executable(db_->certutil);
  const fs::path file = db_->dir / "cert9.db";
  std::error_code ec;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return stamp;
  stamp.modified = modified;
  const auto size = fs::file_size(file, ec);
  if (!ec) stamp.size = size;
  return stamp;
}

bool NssTrustMemo::holds_locked(std::string_view ca_pem) const {
  Stamp stamp = stamp_now();
  if (answer_ && answer_->ca_pem == ca_pem && answer_->stamp == stamp) return answer_->holds;
  const bool holds = is_ca_in_nss(*db_, ca_pem);
  // The stamp taken before asking: a change while certutil ran is seen at
  // the next question.
  answer_ = Answer{std::string(ca_pem), std::move(stamp), holds};
  return holds;
}

bool NssTrustMemo::holds(std::string_view ca_pem) const {
  if (!db_) return false;
  std::lock_guard lock(mutex_);
  return holds_locked(ca_pem);
}

Result<bool> NssTrustMemo::add_if_missing(std::string_view ca_pem) const {
  if (!db_) return false;
  std::lock_guard lock(mutex_);
  if (holds_locked(ca_pem)) return true;
  answer_.reset();
  auto added = add_ca_to_nss(*db_, ca_pem);
  // What certutil wrote is the database as now known to hold the CA.
  if (added && *added) answer_ = Answer{std::string(ca_pem), stamp_now(), true};
  return added;
}

void NssTrustMemo::forget() const {
  std::lock_guard lock(mutex_);
  answer_.reset();
}

}  // namespace quaverlin::domains
