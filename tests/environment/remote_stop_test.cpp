// Remote work counts as ended by the program's stop only when the stop itself
// cut it: a remote that fell silent, or a total limit that passed, before the
// stop was asked stays the remote's fault, however soon the stop follows.

#include <gmock/gmock.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "git_test.hpp"
#include "list_remote.hpp"
#include "support/slow_remote.hpp"

namespace quaverlin::environment::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;


class RemoteStopTest : public GitTest {};

TEST_F(RemoteStopTest, OnlyTheStopsOwnCutIsQuaverlinClosing) {
  struct Case {
    const char* name;
    RemoteDeadline::Clock::duration total;
    RemoteDeadline::Clock::duration silence;
    bool stop_while_held;  // else asked once the work already failed
    const char* cut_says;
    bool closing;
  };
  const Case cases[] = {
      {"the stop cuts the wait", kNoRemoteTotalLimit, kRemoteSilenceLimit, true, "did not answer before the deadline",
       true},
      {"the remote fell silent, the stop came after", kNoRemoteTotalLimit, 300ms, false, "sent nothing for 0.3 s",
       false},
      // The total limit's cut says what the stop's does.
      {"the total limit passed, the stop came after", 300ms, kRemoteSilenceLimit, false,
       "did not answer before the deadline", false},
  };
  struct Scheme {
    const char* name;
    std::string (testing::SilentRemote::*url)(std::string_view) const;
  };
  // Over HTTP the socket's own waits cut; over SSH the watch cuts from outside.
  const Scheme schemes[] = {{"http", &testing::SilentRemote::url}, {"ssh", &testing::SilentRemote::ssh_url}};
  for (const auto& c : cases) {
    for (const auto& scheme : schemes) {
      SCOPED_TRACE(std::string(c.name) + " over " + scheme.name);
      std::stop_source stop;
      testing::SilentRemote silent([&] {
        if (c.stop_while_held) stop.request_stop();
      });
      const RemoteDeadline limits(c.total, stop.get_token(), c.silence);
      EXPECT_THAT(list_remote((silent.*scheme.url)("project.git")), HasSubstr(c.cut_says));
      stop.request_stop();
      ASSERT_TRUE(limits.cut().has_value());
      EXPECT_EQ(stopped_by(limits, stop.get_token()), c.closing);
    }
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
