// Processes found by the tag in their environment: exactly the tag or a tag
// below it ("<tag>:<n>"), never a longer tag that merely begins alike, never
// an untagged process.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/process_tag.hpp"

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

ChildProcess sleeper(std::optional<std::string> tag) {
  ProcessSpec spec{.program = "sleep", .args = {"100"}};
  // A long variable first: the tag is found past the reader's first buffer.
  spec.env["QUAVERLIN_TEST_PADDING"] = std::string(10000, 'p');
  if (tag) spec.env[kProcessTagVariable] = *tag;
  auto child = ChildProcess::spawn(spec, {.in = Stdio::null(), .out = Stdio::null(), .err = Stdio::null()});
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

bool ended_within(ChildProcess& child, std::chrono::milliseconds limit) {
  auto status = child.wait_for(limit);
  return status && *status;
}

TEST(ProcessTag, SignalsOnlyTheProcessesCarryingTheTag) {
  const std::string app = application_process_tag();
  EXPECT_EQ(app.size(), 16U);
  const std::string first = next_process_tag();
  EXPECT_TRUE(first.starts_with(app + ":"));
  EXPECT_NE(next_process_tag(), first);

  auto one = sleeper(app + ":1");
  auto ten = sleeper(app + ":10");
  auto other_application = sleeper(app + "0:1");
  auto untagged = sleeper(std::nullopt);
  // Give the children the moment to exec with their environment.
  std::this_thread::sleep_for(100ms);

  EXPECT_EQ(signal_tagged_processes((app + ":1").c_str(), SIGKILL), 1);
  EXPECT_TRUE(ended_within(one, 2s));
  EXPECT_FALSE(ended_within(ten, 100ms));

  EXPECT_EQ(signal_tagged_processes(app.c_str(), SIGKILL), 1);
  EXPECT_TRUE(ended_within(ten, 2s));
  EXPECT_FALSE(ended_within(other_application, 100ms));
  EXPECT_FALSE(ended_within(untagged, 100ms));
  EXPECT_EQ(signal_tagged_processes("", SIGKILL), 0);

  for (auto* child : {&other_application, &untagged}) {
    child->signal(SIGKILL);
    EXPECT_TRUE(ended_within(*child, 2s));
  }
}

}  // namespace
}  // namespace quaverlin::platform
