// A Trello due day as the instant sent and the day shown, from the local
// time zone of the user.

#include <gtest/gtest.h>

#include "trackers/scoped_time_zone.hpp"
#include "trackers/trello_dates.hpp"

namespace quaverlin::trackers {
namespace {

using testing::ScopedTimeZone;

TEST(TrelloDates, APickedDayIsSentAsLocalNoonAndReadBackAsThatDay) {
  struct Case {
    std::string zone;
    std::string sent;  // for 2027-03-05
  };
  const std::vector<Case> cases{
      {"Pacific/Pago_Pago", "2027-03-05T23:00:00.000Z"},   // UTC-11
      {"America/New_York", "2027-03-05T17:00:00.000Z"},    // UTC-5
      {"UTC", "2027-03-05T12:00:00.000Z"},
      {"Europe/Berlin", "2027-03-05T11:00:00.000Z"},       // UTC+1
      {"Pacific/Auckland", "2027-03-04T23:00:00.000Z"},    // UTC+13 in summer
      {"Pacific/Kiritimati", "2027-03-04T22:00:00.000Z"},  // UTC+14
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    const std::string sent = trello_due_of_day("2027-03-05");
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(trello_local_day(sent), "2027-03-05");
  }
  // Summer time counts on the day itself: New York is at UTC-4 from 14 March.
  ScopedTimeZone new_york("America/New_York");
  EXPECT_EQ(trello_due_of_day("2027-03-15"), "2027-03-15T16:00:00.000Z");
}

// A due date set in Trello's own pages is an instant at any time of the day:
// it shows as the day it falls on where the user is.
TEST(TrelloDates, AnInstantShowsAsItsLocalDay) {
  struct Case {
    std::string zone;
    std::string instant;
    std::optional<std::string> day;
  };
  const std::vector<Case> cases{
      {"Europe/Berlin", "2027-03-04T23:30:00.000Z", "2027-03-05"},
      {"America/New_York", "2027-03-04T23:30:00.000Z", "2027-03-04"},
      {"America/New_York", "2027-03-05T00:00:00.000Z", "2027-03-04"},
      {"UTC", "2027-03-05T00:00:00.000Z", "2027-03-05"},
      {"Europe/Berlin", "2027-03-05T01:30:00+02:00", "2027-03-05"},
      {"UTC", "2027-03-05", std::nullopt},
      {"UTC", "2027-03-05Tsoon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.instant);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(trello_local_day(c.instant), c.day);
  }
}

TEST(TrelloDates, AnythingButAnExistingDayIsSentAsItStands) {
  ScopedTimeZone zone("America/New_York");
  for (const std::string value : {"2027-03-05T08:00:00.000Z", "2027-02-30", "2027-13-01", "2027-3-5", "next week", ""}) {
    EXPECT_EQ(trello_due_of_day(value), value);
  }
}

}  // namespace
}  // namespace quaverlin::trackers
