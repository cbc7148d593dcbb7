#pragma once
// When a forge said a rate limit ends: an answer that refuses for the limit
// says when it lifts ("retry-after" seconds, or the "x-ratelimit-reset"
// instant), and background work waits for that instant instead of asking
// again and again, which only prolongs the limit.
//
// Forges count their limits per token, and GitHub per bucket of its API as
// well ("x-ratelimit-resource": core, graphql, search, ...): a limit is kept
// for the API origin, the credential and the bucket of the request that met
// it, so one account's spent budget holds up no other account's requests,
// and a spent GraphQL budget no REST reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "forge/forge_http.hpp"
#include "http_fetch/http_fetch.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {

// The bucket of GitHub's REST API; an answer that names no bucket (every
// other forge's, and GitHub's secondary limit) counts against it.
inline constexpr std::string_view kCoreRateLimit = "core";

// A refusal for the rate limit: 429, or 403 with no requests left
// ("x-ratelimit-remaining: 0") or a "retry-after" (GitHub's secondary limit).
[[nodiscard]] bool rate_limited(const http_fetch::FetchResponse& response);

// The whole seconds of the answer's "retry-after", when it holds a number.
[[nodiscard]] std::optional<std::int64_t> retry_after_seconds(const http_fetch::FetchResponse& response);

// When the limit of a refused answer ends: "retry-after" seconds from now,
// else the "x-ratelimit-reset" (or "ratelimit-reset") second since the
// epoch; nothing when the answer says neither.
[[nodiscard]] std::optional<time::TimePoint> rate_limit_reset(const http_fetch::FetchResponse& response);

// The limit `request` spends in `resource` (an empty one is "core"): the
// origin of its address, a digest of the credential its headers carry
// ("Authorization", "PRIVATE-TOKEN"; the credential itself is never kept)
// and the bucket. Nothing for an address without an origin.
[[nodiscard]] std::optional<std::string> rate_limit_key(const HttpRequest& request, std::string_view resource);

// Keeps, for the limit of `request` in the bucket its answer names, the end
// the answer states (a later answer's end replaces an earlier one); other
// answers are passed over.
void note_rate_limit(const HttpRequest& request, const http_fetch::FetchResponse& response);

// The end of the limit last noted for what `request` would spend in
// `resource`, while it lies ahead; nothing once it passed or when none was
// noted.
[[nodiscard]] std::optional<time::TimePoint> rate_limit_ahead(const HttpRequest& request,
                                                              std::string_view resource = kCoreRateLimit);

}  // namespace quaverlin::forge
