#pragma once
// When a forge said its rate limit ends, per API origin: an answer that
// refuses for the limit says when it lifts ("retry-after" seconds, or the
// "x-ratelimit-reset" instant), and background work waits for that instant
// instead of asking again and again, which only prolongs the limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_fetch/http_fetch.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {

// A refusal for the rate limit: 429, or 403 with no requests left
// ("x-ratelimit-remaining: 0") or a "retry-after" (GitHub's secondary limit).
[[nodiscard]] bool rate_limited(const http_fetch::FetchResponse& response);

// The whole seconds of the answer's "retry-after", when it holds a number.
[[nodiscard]] std::optional<std::int64_t> retry_after_seconds(const http_fetch::FetchResponse& response);

// When the limit of a refused answer ends: "retry-after" seconds from now,
// else the "x-ratelimit-reset" (or "ratelimit-reset") second since the
// epoch; nothing when the answer says neither.
[[nodiscard]] std::optional<time::TimePoint> rate_limit_reset(const http_fetch::FetchResponse& response);

// Keeps, for the origin of `url`, the end of the limit its answer states
// (a later answer's end replaces an earlier one); other answers are passed over.
void note_rate_limit(std::string_view url, const http_fetch::FetchResponse& response);

// The end of the limit last noted for the origin of `url`, while it lies
// ahead; nothing once it passed or when none was noted.
[[nodiscard]] std::optional<time::TimePoint> rate_limit_ahead(std::string_view url);

}  // namespace quaverlin::forge
