#pragma once
// The transfer of a clone: the repository at a URL copied into a new folder
// as a bare repository, with the connected account's credentials, progress
// reports and cancellation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// The most a transfer may receive, and what it fails with past that.
struct TransferLimit {
  std::uint64_t bytes = 0;
  std::string text;
};

struct CloneTransfer {
  std::string url;
  // Must not exist yet; its parent does.
  std::filesystem::path target;
  // Offers the account's token to the remote's host (an empty lookup offers
  // none).
  environment::ForgeTokenLookup tokens;
  // The account's forge type, for the log line only.
  std::optional<std::string> forge_type;
  // Asked at every progress report: once it asks to stop, the transfer
  // stops.
  std::stop_token cancel;
  // Called with the downloaded share of the objects (0..100) whenever it
  // changed, on the thread that runs the transfer.
  std::function<void(std::uint32_t percent)> on_progress;
  // Counted as the pack arrives: past it the transfer stops and fails with
  // the limit's text. With a limit a repository on this machine is fetched
  // like any other, never copied. None: no limit.
  std::optional<TransferLimit> byte_limit;
};

// The answer to the library's progress report of a transfer that has
// received `received_bytes`: 0 within `limit`; past it the library's error
// is set to the limit's text and the answer is the code that stops the
// transfer.
int answer_past_limit(std::uint64_t received_bytes, const TransferLimit& limit);

// The downloaded share of the objects: received / total × 100, truncated,
// 0 while the total is unknown.
std::uint32_t clone_percent(std::uint64_t received, std::uint64_t total);

// Runs the transfer on the calling thread. On failure the error is the git
// library's (its text, class and code); a cancelled transfer fails too, and
// the caller tells the two apart by asking `cancel`. A failed or
// cancelled transfer may leave a partial folder at the target.
Result<void> clone_bare_with_progress(const CloneTransfer& transfer);

// The same transfer into a private folder beside the target, renamed to the
// target once complete: a clone that fails, is cancelled or whose program
// is killed never leaves a partial repository where the next clone of the
// same URL would find it. Folders such an interrupted clone left beside the
// target are removed first. The target's parent must exist.
Result<void> clone_bare_into_place(const CloneTransfer& transfer);

}  // namespace quaverlin::projects
