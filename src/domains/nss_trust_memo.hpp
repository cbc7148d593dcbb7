#pragma once
// Whether the user's NSS databases hold the local CA, remembered between
// status reads: asking starts certutil, and the status is read often. Each
// database's answer holds for one CA certificate, while certutil and that
// database's file stay as they were; a change to the file (a user removing
// the CA in the browser, say) has certutil asked again. Firefox's profiles
// are looked up at each question (their profiles.ini is read, which starts
// nothing), each with an answer of its own.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domains/nss_trust.hpp"
#include "error/app_error.hpp"
#include "files/stamp_cache.hpp"

namespace quaverlin::domains {

class NssTrustMemo {
 public:
  // Without a database (no home folder) nothing is ever held.
  explicit NssTrustMemo(std::optional<NssDatabase> db) : db_(std::move(db)) {}

  [[nodiscard]] const std::optional<NssDatabase>& database() const { return db_; }

  // is_ca_in_nss for the user's database, answered from memory while it
  // still stands.
  [[nodiscard]] bool holds(std::string_view ca_pem) const;
  // The folders of Firefox's profiles whose database does not hold the CA
  // (all of them without certutil), in the order found.
  [[nodiscard]] std::vector<std::string> firefox_profiles_missing(std::string_view ca_pem) const;
  // Adds the CA to the user's database unless it holds it (add_ca_to_nss),
  // and to each Firefox profile's that does not: true when the user's
  // database holds it afterwards, false without certutil. A profile that
  // cannot take it is logged, and stays among those missing it.
  Result<bool> add_if_missing(std::string_view ca_pem) const;
  // The next question asks certutil again.
  void forget() const;

 private:
  // An answer holds for one CA certificate and the certutil found then,
  // while the database file stays as it was.
  struct Answer {
    std::string ca_pem;
    std::optional<std::filesystem::path> certutil;
    bool holds = false;
  };

  // `certutil`: the program found for this question (none: not there).
  [[nodiscard]] bool holds_locked(const NssDatabase& db, const std::optional<std::filesystem::path>& certutil,
                                  std::string_view ca_pem) const;
  Result<bool> add_locked(const NssDatabase& db, const std::optional<std::filesystem::path>& certutil,
                          std::string_view ca_pem) const;
  // The databases of Firefox's profiles found now.
  [[nodiscard]] std::vector<NssDatabase> firefox_databases() const;

  std::optional<NssDatabase> db_;
  // Held while certutil runs: reads at the same time wait for its answer
  // rather than each starting it.
  mutable std::mutex mutex_;
  // By database folder, watching its cert9.db.
  mutable files::StampCache<Answer> answers_{64};
};

}  // namespace quaverlin::domains
