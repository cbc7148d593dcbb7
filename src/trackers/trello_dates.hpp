#pragma once
// When a card was made, and its due date.
//
// Trello keeps a due date (and a custom date field) as an instant, where the
// form holds a day. The day is the user's own: a picked day is sent as noon
// of that day in the local time zone, which Trello shows on that same day
// (its own pages read it in the viewer's zone, and noon stays on the day for
// anyone within twelve hours of the user), and an instant is shown as its
// local day, however it was set.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::trackers {

// "2027-03-05" as the instant of 12:00 that day in the local time zone, in
// UTC ("2027-03-05T17:00:00.000Z" in New York). Any other text (a full time
// stamp, a day that does not exist) is sent as it stands.
[[nodiscard]] std::string trello_due_of_day(std::string_view value);

// The local day ("2027-03-05") of a time stamp with a time and an offset;
// nothing when `value` is no such time stamp.
[[nodiscard]] std::optional<std::string> trello_local_day(std::string_view value);

// When the card of id `card_id` was made: Trello's ids begin with their
// creation time, eight hex digits of Unix seconds, as "2026-01-02T00:00:00.000Z".
// Nothing when the id does not begin so.
[[nodiscard]] std::optional<std::string> trello_created_at(std::string_view card_id);

}  // namespace quaverlin::trackers
