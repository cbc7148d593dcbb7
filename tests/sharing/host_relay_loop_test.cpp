// The host's relay loop when the relay keeps refusing its registration: each
// refusal waits twice as long as the one before, up to the longest wait, and
// the waits start over once a registration is taken. The waits are read from
// the loop's own warnings, never measured.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_capture.hpp"
#include "sharing/share_fixture.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

// The wait each refused registration announced, in order.
std::vector<std::string> refusal_waits(const events::testing::LogCapture& log) {
  std::vector<std::string> waits;
  for (const auto& line : log.lines()) {
    if (line.message.find("re-register rejected") == std::string::npos) continue;
    const auto at = line.message.rfind("(retrying in ");
    if (at == std::string::npos) {
      waits.emplace_back("?");
      continue;
    }
    const auto from = at + std::string_view("(retrying in ").size();
    waits.push_back(line.message.substr(from, line.message.find(')', from) - from));
  }
  return waits;
}

std::vector<std::string> wait_for_refusals(const events::testing::LogCapture& log, std::size_t count) {
  for (int i = 0; i < 2000 && refusal_waits(log).size() < count; ++i) std::this_thread::sleep_for(10ms);
  return refusal_waits(log);
}

TEST(HostRelayLoop, RefusedRegistrationsWaitLongerEachTimeAndStartOverOnceOneIsTaken) {
  events::testing::LogCapture log;
  RelayStub relay(relay_authority_dir());
  SharingTimings quick;
  quick.first_retry = 20ms;
  quick.max_retry = 80ms;
  ShareEnd host(relay.url(), quick);
  const auto shared = host.invoke("share_session", R"({"sessionId":"s-b","jwt":"j"})");
  ASSERT_TRUE(shared.ok) << shared.json;
  ASSERT_EQ(relay.registrations(), 1u);

  relay.refuse_registrations(true);
  relay.drop_hosts();
  auto waits = wait_for_refusals(log, 5);
  ASSERT_GE(waits.size(), 5u);
  waits.resize(5);
  EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms", "80ms"}));

  relay.refuse_registrations(false);
  for (int i = 0; i < 2000 && relay.registrations() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay.registrations(), 2u);
  // Each refusal is logged before the next registration is sent.
  const std::size_t refused = refusal_waits(log).size();

  relay.refuse_registrations(true);
  relay.drop_hosts();
  waits = wait_for_refusals(log, refused + 1);
  ASSERT_GT(waits.size(), refused);
  EXPECT_EQ(waits[refused], "20ms") << "the waits did not start over after the registration was taken";
}

}  // namespace
}  // namespace quaverlin::sharing::testing
