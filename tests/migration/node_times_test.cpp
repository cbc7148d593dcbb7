// A backend node's creation time (milliseconds since the epoch, a float) as
// its RFC 3339 time stamp, over the whole range of numbers the backend may send.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "migration/convex_nodes.hpp"

namespace quaverlin::migration {
namespace {

TEST(NodeCreationTime, IsTheInstantTheClockHoldsOrNothing) {
  struct Case {
    double milliseconds;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1767312000123.75, "2026-01-02T00:00:00.123+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {9223372036854.0, "2262-04-11T23:47:16.854+00:00"},
      {-9223372036854.0, "1677-09-21T00:12:43.146+00:00"},
      // Beyond what the clock holds: the years 0000 and 9999 among them.
      {9223372036855.0, ""},
      {-9223372036855.0, ""},
      {-62167219200000.0, ""},
      {253402300799999.0, ""},
      {1e300, ""},
      {-1e300, ""},
      {std::numeric_limits<double>::infinity(), ""},
      {-std::numeric_limits<double>::infinity(), ""},
      {std::numeric_limits<double>::quiet_NaN(), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_creation_time(c.milliseconds), c.text) << c.milliseconds;
}

}  // namespace
}  // namespace quaverlin::migration
