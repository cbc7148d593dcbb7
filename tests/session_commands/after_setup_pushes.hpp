#pragma once
// A new session whose background set-up has pushed what it pushes (its known
// marker, then its refs) and let go of the push turns.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "meeting.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {

// The set-up reaches its init commands only after those pushes. A test that
// runs git over the whole repository (a ref deleted while git walks the refs
// is "bad object <ref>" to it), or that stalls origin for a later push of its
// own, waits for them first: a stalled set-up push holds its turn until its
// own limits end it.
inline std::string create_after_setup_pushes(SessionRemote& fx) {
  auto meeting = std::make_shared<Meeting>();
  set_launch_hook([meeting](LaunchPoint at, const std::string&) {
    if (at == LaunchPoint::setup_init) meeting->set(&Meeting::held);
  });
  Unhook unhook;
  std::string id = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  EXPECT_TRUE(meeting->wait([](const Meeting& m) { return m.held; })) << "the set-up never passed its pushes";
  return id;
}

}  // namespace quaverlin::session_commands::testing
