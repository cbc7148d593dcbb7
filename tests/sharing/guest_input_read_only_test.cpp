// A guest allowed to write types into the shared terminal as the owner
// does: not while the session is closed (read-only), like the owner.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/sessions.hpp"
#include "session_registry/session_manager.hpp"
#include "sharing/share_fixture.hpp"
#include "json/parse.hpp"

namespace quaverlin::sharing::testing {
namespace {

std::string input_of(const std::string& local_id, std::string_view text) {
  std::string data = "[";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0) data += ',';
    data += std::to_string(static_cast<unsigned char>(text[i]));
  }
  return R"({"localId":")" + local_id + R"(","data":)" + data + "]}";
}

std::string field(const commands::CommandAnswer& answer, std::string_view key) {
  EXPECT_TRUE(answer.ok) << answer.json;
  auto parsed = json::parse(answer.json);
  const json::Value* value = parsed ? parsed->find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

TEST(GuestInput, AClosedSessionTakesNoInputFromAGuestEither) {
  RelayStub relay(relay_authority_dir());
  ShareEnd host(relay.url());
  ShareEnd guest(relay.url());
  // A session with a pull request whose branch is gone everywhere: closed.
  auto sessions = std::make_shared<session_registry::SessionManager>(host.app.env().data_dir(),
                                                                     host.app.state().shared_db());
  db::SessionRecord record;
  record.id = "s-closed";
  record.agent_config_id = "cfg";
  record.agent_type = "claude-code";
  record.project_id = host.app.project_id();
  record.branch_name = "feature/merged";
  record.pr_number = 7;
  record.created_at = "2026-01-01T00:00:00Z";
  sessions->put_session(record);
  host.app.state().publish_sessions(sessions);
  host.start_shell(record.id);
  const auto owner = host.invoke("pty_write", R"({"sessionId":"s-closed","data":[120]})");
  ASSERT_FALSE(owner.ok);
  ASSERT_NE(owner.json.find("is read-only"), std::string::npos) << owner.json;

  const auto invite = host.invoke("share_session", R"({"sessionId":"s-closed","jwt":"j"})");
  const auto joined = guest.invoke("join_shared_session", R"({"inviteCode":")" + field(invite, "invite_code") +
                                                              R"(","token":")" + field(invite, "invite_token") +
                                                              R"(","displayName":"Ada","jwt":"j"})");
  const std::string local_id = field(joined, "local_id");
  ASSERT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) { return s.event == "sharing:guest_joined"; }));
  ASSERT_TRUE(host.invoke("set_guest_permission", R"({"sessionId":"s-closed","guestId":")" +
                                                      field(joined, "guest_id") + R"(","canWrite":true})")
                  .ok);
  ASSERT_TRUE(guest.view->wait_for([](const RecordingView::Seen& seen) {
    return seen.event == "sharing:permission_changed" && seen.payload.find("true") != std::string::npos;
  }));
  ASSERT_TRUE(guest.invoke("sharing_pty_write", input_of(local_id, "echo closed-$((1+1))\n")).ok);
  // The host handles a guest's frames in order: once it has passed on a
  // write request, the input sent before it has been handled.
  ASSERT_TRUE(guest.invoke("request_shared_write", R"({"localId":")" + local_id + R"("})").ok);
  ASSERT_TRUE(host.view->wait_for([](const RecordingView::Seen& s) { return s.event == "sharing:write_requested"; }));

  // Without its pull request the session is open again.
  record.pr_number.reset();
  sessions->put_session(record);
  ASSERT_TRUE(guest.invoke("sharing_pty_write", input_of(local_id, "echo open-$((1+1))\n")).ok);
  ASSERT_TRUE(host.wait_for_live(record.id, "open-2"));
  EXPECT_EQ(host.live(record.id).find("closed-2"), std::string::npos) << host.live(record.id);
}

}  // namespace
}  // namespace quaverlin::sharing::testing
