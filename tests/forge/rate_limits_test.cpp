// The table of rate limits the forges stated: which later requests a limit
// holds up, and how much of it is kept.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "forge/forge_http.hpp"
#include "forge/rate_limits.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {
namespace {

HttpRequest request_to(std::string url, std::string header, std::string credential) {
  return HttpRequest{"GET", std::move(url), {{"User-Agent", "Quaverlin"}, {std::move(header), std::move(credential)}},
                     std::nullopt};
}

HttpResponse refusal(long status, std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse response;
  response.status = status;
  response.body = R"({"message":"API rate limit exceeded"})";
  response.headers = std::move(headers);
  return response;
}

// A limit holds up what the same credential spends of the same bucket on the
// same origin, and nothing else.
TEST(RateLimits, ALimitHoldsUpTheSameTokensBucketOnItsOriginOnly) {
  struct Case {
    const char* name;
    // The answer that met the limit, to a request with "Bearer tok-a".
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    // What is asked afterwards: the request's header and credential, another
    // origin or the same, and the bucket.
    std::string header;
    std::string credential;
    bool other_origin;
    std::string resource;
    bool held_up;
  };
  const std::string reset = std::to_string(time::to_unix_seconds(time::now()) + 3600);
  const std::vector<std::pair<std::string, std::string>> spent{{"x-ratelimit-remaining", "0"},
                                                               {"x-ratelimit-reset", reset}};
  auto with = [](std::vector<std::pair<std::string, std::string>> headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  const std::vector<Case> cases{
      {"the same token's REST reads", 403, spent, "Authorization", "Bearer tok-a", false, "core", true},
      {"a bucket named core", 403, with(spent, "x-ratelimit-resource", "core"), "Authorization", "Bearer tok-a", false,
       "core", true},
      {"another token", 403, spent, "Authorization", "Bearer tok-b", false, "core", false},
      {"another origin", 403, spent, "Authorization", "Bearer tok-a", true, "core", false},
      {"a GraphQL limit, REST asked", 403, with(spent, "x-ratelimit-resource", "graphql"), "Authorization",
       "Bearer tok-a", false, "core", false},
      {"a GraphQL limit, GraphQL asked", 403, with(spent, "X-RateLimit-Resource", "graphql"), "authorization",
       "Bearer tok-a", false, "graphql", true},
      {"a search limit, REST asked", 403, with(spent, "x-ratelimit-resource", "search"), "Authorization",
       "Bearer tok-a", false, "core", false},
      {"a secondary limit counts for REST", 403, {{"retry-after", "600"}}, "Authorization", "Bearer tok-a", false,
       "core", true},
      {"a secondary limit, another token", 403, {{"retry-after", "600"}}, "Authorization", "Bearer tok-b", false,
       "core", false},
      {"too many requests", 429, {{"ratelimit-reset", reset}}, "Authorization", "Bearer tok-a", false, "", true},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    // An origin of each case's own: the table is the process's.
    const std::string origin = "https://api-" + std::to_string(n) + ".limits.zorv";
    note_rate_limit(request_to(origin + "/repos/acme/widget/pulls/1", "Authorization", "Bearer tok-a"),
                    refusal(c.status, c.headers));
    const auto asked = request_to((c.other_origin ? "https://other.limits.zorv" : origin) + "/user", c.header,
                                  c.credential);
    EXPECT_EQ(rate_limit_ahead(asked, c.resource).has_value(), c.held_up);
  }
  // A GitLab token is held up under its own header's name in any letter case.
  const std::string gitlab = "https://gitlab.limits.zorv";
  note_rate_limit(request_to(gitlab + "/api/v4/projects/1", "PRIVATE-TOKEN", "glpat-1"),
                  refusal(429, {{"ratelimit-reset", reset}}));
  EXPECT_TRUE(rate_limit_ahead(request_to(gitlab + "/api/v4/user", "private-token", "glpat-1")));
  EXPECT_FALSE(rate_limit_ahead(request_to(gitlab + "/api/v4/user", "private-token", "glpat-2")));
}

// The table tells credentials apart by a digest: the token is not kept.
TEST(RateLimits, TheKeyOfALimitHoldsNoToken) {
  const auto key = [](std::string credential, std::string_view resource) {
    return rate_limit_key(request_to("https://api.limits.zorv/user", "Authorization", std::move(credential)),
                          resource);
  };
  const auto first = key("Bearer ghp_secret0123456789", "core");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("ghp_secret0123456789"), std::string::npos);
  EXPECT_EQ(first, key("Bearer ghp_secret0123456789", ""));
  EXPECT_NE(first, key("Bearer ghp_secret0123456788", "core"));
  EXPECT_NE(first, key("Bearer ghp_secret0123456789", "graphql"));
  EXPECT_FALSE(rate_limit_key(HttpRequest{"GET", "not an address", {}, std::nullopt}, "core"));
}

// At most 64 limits are kept; a full table forgets the one that ends first.
TEST(RateLimits, AFullTableForgetsTheLimitThatEndsFirst) {
  // Far enough ahead that every limit noted elsewhere in this program ends
  // before these do, and goes first.
  const auto later = time::now() + std::chrono::hours(24 * 365);
  time::set_now_for_testing(later);
  const auto request = [](int i) {
    return request_to("https://api.limits.zorv/user", "Authorization", "Bearer tok-" + std::to_string(i));
  };
  for (int i = 0; i < 64; ++i) {
    note_rate_limit(request(i), refusal(429, {{"retry-after", std::to_string(10 + i)}}));
  }
  note_rate_limit(request(64), refusal(429, {{"retry-after", "100"}}));
  EXPECT_FALSE(rate_limit_ahead(request(0)));
  for (int i = 1; i <= 64; ++i) EXPECT_TRUE(rate_limit_ahead(request(i))) << i;
  time::set_now_for_testing(std::nullopt);
}

}  // namespace
}  // namespace quaverlin::forge
