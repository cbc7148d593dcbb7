#pragma once
// The local time zone set to `zone` ("America/New_York", "UTC") for the life
// of the object, and the earlier one put back afterwards. Not thread-safe:
// use it before the code under test starts threads.

#include <ctime>
#include <optional>
#include <string_view>

#include "support/scoped_env.hpp"

namespace quaverlin::trackers::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string_view zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<quaverlin::testing::ScopedEnv> env_;
};

}  // namespace quaverlin::trackers::testing
