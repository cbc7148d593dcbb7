/*
 * Checks how a session response is put together from a database record, optional substrate
 * metadata (null when there is none), extra inputs and the home folder. Each test starts from the
 * same base record and metadata and changes only the fields it is about. The proxy port is the
 * exception: it is not an argument but state noted in the domains module, which outlasts a test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/cli_session_ids.hpp"
#include "domains/session_address.hpp"
#include "records/record.hpp"
#include "session_registry/session_response.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_registry {
namespace {

// The values differ from those the tests put in the metadata (pull request 9 against 7, for one),
// so an assertion shows which source won.
db::SessionRecord base_record() {
  db::SessionRecord r;
  r.id = "0123abcd-0000-4000-8000-000000000001";
  r.cli_session_id = "record-cli";
  r.agent_config_id = "cfg";
  r.agent_type = "codex";
  r.project_id = "p";
  r.title = "record title";
  r.pr_number = 9;
  r.created_at = "2026-01-01T00:00:00+00:00";
  return r;
}

substrate::SessionMeta base_meta() {
  substrate::SessionMeta m;
  m.short_sid = "0123abcd00000";
  return m;
}

TEST(SessionResponseBuild, MetadataWinsOnlyWithAValue) {
  auto record = base_record();
  auto meta = base_meta();
  // An empty title counts as no value, and pr_number is still unset here, so both come from the
  // record.
  meta.title = "";
  auto r = build_session_response(record, &meta, {}, {});
  EXPECT_EQ(r.title, "record title");
  EXPECT_EQ(r.pr_number, 9);
  meta.title = "meta title";
  meta.pr_number = 7;
  r = build_session_response(record, &meta, {}, {});
  EXPECT_EQ(r.title, "meta title");
  EXPECT_EQ(r.pr_number, 7);
  EXPECT_FALSE(r.is_pr_only);
}

TEST(SessionResponseBuild, CliSessionIds) {
  auto record = base_record();
  auto meta = base_meta();
  // Derived with the database's own function, so the cases check which id is chosen and not how it
  // is computed.
  const std::string derived_codex = *db::agent_cli_session_uuid("codex", meta.short_sid);
  struct Case {
    const char* name;
    const char* agent_type;
    std::optional<std::string> meta_cli;
    bool with_meta;
    std::string expected;
  } cases[] = {
      {"no meta keeps the record's", "codex", std::nullopt, false, "record-cli"},
      {"codex uuid is trimmed", "codex", "  123e4567-e89b-42d3-a456-426614174000 \n", true,
       "123e4567-e89b-42d3-a456-426614174000"},
      {"codex non-uuid falls back", "codex", "not a uuid", true, derived_codex},
      {"codex blank falls back", "codex", "   ", true, derived_codex},
      {"claude always derived", "claude-code", "123e4567-e89b-42d3-a456-426614174000", true,
       *db::agent_cli_session_uuid("claude-code", meta.short_sid)},
      {"other agents keep the record's", "gemini", "x", true, "record-cli"},
  };
  for (const auto& c : cases) {
    // The record and metadata are reused, so both fields are set on each pass and nothing carries
    // over from the case before.
    record.agent_type = c.agent_type;
    meta.cli_session_id = c.meta_cli;
    auto r = build_session_response(record, c.with_meta ? &meta : nullptr, {}, {});
    EXPECT_EQ(r.cli_session_id, c.expected) << c.name;
  }
}

TEST(SessionResponseBuild, DomainWorktreeAndJsonShape) {
  quaverlin::testing::TempDir home;
  auto record = base_record();
  record.subdomain = "login.my-app";
  SessionResponseInputs inputs;
  // With no metadata this status passes through unchanged; further down the same input gives way
  // to "isolated" once there is metadata and the folder exists.
  inputs.worktree_status = "missing";
  auto r = build_session_response(record, nullptr, inputs, home.path());
  EXPECT_EQ(r.domain_url, "https://login.my-app.zorv");
  EXPECT_EQ(r.worktree_path, std::nullopt);
  EXPECT_EQ(r.worktree_status, "missing");
  const std::string json = records::to_json(r);
  // Unset fields are written as null, not left out.
  EXPECT_NE(json.find("\"pty_state\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"assigned_port\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"pr_number\":9"), std::string::npos) << json;
  // Searching backwards from position 0 can match only at the very start, so this pins id as the
  // first key.
  EXPECT_EQ(json.rfind("{\"id\":", 0), 0u) << json;

  // The worktree's place is the home folder, then "w", then the metadata's short_sid.
  const auto folder = home.path() / "w" / "0123abcd00000";
  std::filesystem::create_directories(folder);
  auto meta = base_meta();
  r = build_session_response(record, &meta, inputs, home.path());
  EXPECT_EQ(r.worktree_path, folder.string());
  EXPECT_EQ(r.working_directory, folder.string());
  EXPECT_EQ(r.worktree_status, "isolated");
  record.subdomain.reset();
  EXPECT_EQ(build_session_response(record, nullptr, inputs, home.path()).domain_url, std::nullopt);
  // A value outside the enumeration falls back to "idle".
  EXPECT_EQ(agent_status_name(static_cast<AgentState>(42)), "idle");
  EXPECT_EQ(agent_status_name(AgentState::permission), "permission");
}

// The address a session's record is listed with is the proxy's: the port it
// took is named unless it is the standard one.
TEST(SessionResponseBuild, DomainUrlCarriesTheProxysPort) {
  auto record = base_record();
  record.subdomain = "login.my-app";
  const struct {
    std::uint16_t proxy_port;
    std::string url;
  } cases[] = {{8443, "https://login.my-app.zorv:8443"}, {40123, "https://login.my-app.zorv:40123"},
               {443, "https://login.my-app.zorv"}};
  for (const auto& c : cases) {
    // The port has to be noted before the build, which reads it while forming the address.
    domains::note_serving_proxy_port(c.proxy_port);
    EXPECT_EQ(build_session_response(record, nullptr, {}, {}).domain_url, c.url) << c.proxy_port;
  }
  // Clears the noted port, so that tests run later in this process do not inherit it.
  domains::note_serving_proxy_port(0);
}

}  // namespace
}  // namespace quaverlin::session_registry
