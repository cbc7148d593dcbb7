#pragma once
// Whether the user's NSS database holds the local CA, remembered between
// status reads: asking starts certutil, and the status is read often. The
// answer holds for one CA certificate and one database, while certutil and
// the database file stay as they were; a change to the file (a user removing
// the CA in the browser, say) has certutil asked again.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domains/nss_trust.hpp"
#include "error/app_error.hpp"

namespace quaverlin::domains {

class NssTrustMemo {
 public:
  // Without a database (no home folder) nothing is ever held.
  explicit NssTrustMemo(std::optional<NssDatabase> db) : db_(std::move(db)) {}

  [[nodiscard]] const std::optional<NssDatabase>& database() const { return db_; }

  // is_ca_in_nss, answered from memory while it still stands.
  [[nodiscard]] bool holds(std::string_view ca_pem) const;
  // Adds the CA unless the database holds it (add_ca_to_nss): true when it
  // holds it afterwards, false without certutil.
  Result<bool> add_if_missing(std::string_view ca_pem) const;
  // The next question asks certutil again.
  void forget() const;

 private:
  // What the answer depends on besides the CA: the certutil found and the
  // database file as it was then.
  struct Stamp {
    std::optional<std::filesystem::path> certutil;
    std::optional<std::filesystem::file_time_type> modified;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Answer {
    std::string ca_pem;
    Stamp stamp;
    bool holds = false;
  };

  [[nodiscard]] Stamp stamp_now() const;
  [[nodiscard]] bool holds_locked(std::string_view ca_pem) const;

  std::optional<NssDatabase> db_;
  // Held while certutil runs: reads at the same time wait for its answer
  // rather than each starting it.
  mutable std::mutex mutex_;
  mutable std::optional<Answer> answer_;
};

}  // namespace quaverlin::domains
