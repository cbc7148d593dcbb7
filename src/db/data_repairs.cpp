/*
 * Repairs rows in guest_agents, agent_configs and sessions_v2 one at a time, without returning an
 * error. Each repair reads its candidate rows first and then writes through execute_write; a
 * failed write is logged as a warning and the loop goes on. The session id repairs choose rows by
 * their content, so rows already repaired are passed over and failed ones are tried again on the
 * next run.
 */
#include "db/data_repairs.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/cli_session_ids.hpp"
#include "ids/random_ids.hpp"
#include "logging/logger.hpp"

namespace quaverlin::db {
namespace {

auto log() { return logging::logger("quaverlin_lib::db::migrations"); }

struct IdAndText {
  std::string id;
  std::optional<std::string> text;
};

}  // namespace

void backfill_guest_cli_session_ids(const DbHandle& db) {
  struct Guest {
    std::string id, agent_type, pty_key;
  };
  auto rows = db.pool->fetch_all(
      "SELECT id, agent_type, pty_key FROM guest_agents WHERE cli_session_id IS NULL OR trim(cli_session_id) = ''",
      {}, [](Row& r) { return Guest{r.text("id"), r.text("agent_type"), r.text("pty_key")}; });
  if (!rows) return;
  for (const Guest& g : *rows) {
    std::optional<std::string> cli_id;
    if (g.agent_type == "codex") cli_id = agent_cli_session_uuid("codex", g.pty_key);
    // Only codex has a derived id here; another agent type gets a random one, which stays because
    // the row then no longer matches the query.
    if (!cli_id) cli_id = ids::new_uuid_v4();
    if (auto done = execute_write(db, "UPDATE guest_agents SET cli_session_id = ? WHERE id = ?", {*cli_id, g.id});
        !done) {
      log()->warn("Failed to set the CLI session id of guest agent {}: {}", g.id, done.error().text());
    }
  }
}

// Keeps one configuration per agent type and moves the references of the others to it. The query's
// order makes the survivor the earliest created, with the id deciding ties.
void merge_duplicate_agent_configs(const DbHandle& db) {
  auto rows = db.pool->fetch_all("SELECT id, agent_type FROM agent_configs ORDER BY agent_type, created_at, id", {},
                                 [](Row& r) { return std::pair(r.text("id"), r.text("agent_type")); });
  if (!rows) {
    log()->warn("Skipping agent_configs dedupe: {}", rows.error().text());
    return;
  }
  std::map<std::string, std::string> survivor_of_type;
  std::vector<std::pair<std::string, std::string>> duplicates;  // (duplicate, survivor)
  for (auto& [id, agent_type] : *rows) {
    // try_emplace keeps the first id of a type. Rows a, b and c, all codex, map codex to a and
    // give the pairs (b, a) and (c, a).
    auto [found, inserted] = survivor_of_type.try_emplace(agent_type, id);
    if (!inserted) duplicates.emplace_back(id, found->second);
  }
  for (const auto& [duplicate, survivor] : duplicates) {
    log()->warn("Merging duplicate agent_configs row {} into {}", duplicate, survivor);
    // References move before the row is deleted: in the base schema a project's default becomes
    // NULL when its configuration goes, so the choice would be lost.
    for (std::string_view repoint : {
             "UPDATE sessions_v2 SET agent_config_id = ? WHERE agent_config_id = ?",
             "UPDATE guest_agents SET agent_config_id = ? WHERE agent_config_id = ?",
             "UPDATE projects SET default_agent_config_id = ? WHERE default_agent_config_id = ?",
         }) {
      if (auto done = execute_write(db, repoint, {survivor, duplicate}); !done) {
        log()->warn("Failed to repoint FKs during agent_configs dedupe: {}", done.error().text());
      }
    }
    if (auto done = execute_write(db, "DELETE FROM agent_configs WHERE id = ?", {duplicate}); !done) {
      log()->warn("Failed to delete duplicate agent_configs row {}: {}", duplicate, done.error().text());
    }
  }
}

void repair_codex_cli_session_ids(const DbHandle& db) {
  auto sessions = db.pool->fetch_all("SELECT id, cli_session_id FROM sessions_v2 WHERE agent_type = 'codex'", {},
                                     [](Row& r) { return IdAndText{r.text("id"), r.optional_text("cli_session_id")}; });
  if (sessions) {
    for (const IdAndText& s : *sessions) {
      if (s.text && parses_as_uuid(*s.text)) continue;
      // The derivation takes the short id, so a long session id is shortened first; hashing the
      // long form would give another UUID.
      const std::string short_sid = is_short_sid(s.id) ? s.id : derive_short_sid(s.id);
      if (auto cli_id = agent_cli_session_uuid("codex", short_sid)) {
        if (auto done = execute_write(db, "UPDATE sessions_v2 SET cli_session_id = ? WHERE id = ?", {*cli_id, s.id});
            !done) {
          log()->warn("Failed to repair the CLI session id of session {}: {}", s.id, done.error().text());
        }
      }
    }
  }
  struct Guest {
    std::string id, pty_key, cli_session_id;
  };
  auto guests = db.pool->fetch_all(
      "SELECT id, pty_key, cli_session_id FROM guest_agents WHERE agent_type = 'codex'", {},
      [](Row& r) { return Guest{r.text("id"), r.text("pty_key"), r.text("cli_session_id")}; });
  if (!guests) return;
  for (const Guest& g : *guests) {
    if (parses_as_uuid(g.cli_session_id)) continue;
    // The input is pty_key, as in the backfill, so both steps give a codex guest the same id.
    if (auto cli_id = agent_cli_session_uuid("codex", g.pty_key)) {
      if (auto done = execute_write(db, "UPDATE guest_agents SET cli_session_id = ? WHERE id = ?", {*cli_id, g.id});
          !done) {
        log()->warn("Failed to repair the CLI session id of guest agent {}: {}", g.id, done.error().text());
      }
    }
  }
}

}  // namespace quaverlin::db
