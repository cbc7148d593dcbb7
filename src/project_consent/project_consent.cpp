#include "project_consent/project_consent.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "text/hex.hpp"
#include "time/clock.hpp"

namespace quaverlin::project_consent {

namespace {

Result<void> ensure_table(const db::DbHandle& db) {
  auto created = db::execute_write(db,
                                   "CREATE TABLE IF NOT EXISTS project_consents (project_id TEXT NOT NULL, "
                                   "action TEXT NOT NULL, content_digest TEXT, allowed INTEGER NOT NULL, "
                                   "decided_at TEXT NOT NULL, PRIMARY KEY (project_id, action))",
                                   {});
  if (!created) return fail(created.error());
  return {};
}

struct Decision {
  bool allowed = false;
  std::optional<std::string> digest;
};

Result<std::optional<Decision>> stored_decision(const db::DbHandle& db, std::string_view project_id,
                                                std::string_view action) {
  if (auto table = ensure_table(db); !table) return fail(table.error());
  return db.pool->fetch_optional(
      "SELECT allowed, content_digest FROM project_consents WHERE project_id = ? AND action = ?", {project_id, action},
      [](db::Row& r) { return Decision{r.flag("allowed"), r.optional_text("content_digest")}; });
}

Result<void> store(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                   std::optional<std::string_view> digest, bool allowed) {
  if (auto table = ensure_table(db); !table) return fail(table.error());
  auto stored = db::execute_write(
      db,
      "INSERT INTO project_consents (project_id, action, content_digest, allowed, decided_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (project_id, action) DO UPDATE SET content_digest = excluded.content_digest, "
      "allowed = excluded.allowed, decided_at = excluded.decided_at",
      {project_id, action, digest, allowed ? 1 : 0, time::now_rfc3339()});
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace

std::string consent_digest(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  return text::hex_digest(std::span<const std::uint8_t>(digest, sizeof digest));
}

Result<bool> consent_granted(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                             std::string_view digest) {
  auto decision = stored_decision(db, project_id, action);
  if (!decision) return fail(decision.error());
  if (*decision) return (*decision)->allowed && (*decision)->digest == digest;
  // Never decided: a project made here is the user's own code.
  auto project = db::fetch_project(*db.pool, project_id);
  if (!project) return fail(project.error());
  return project->source.value_or("local") == "local" && !project->clone_url;
}

Result<void> grant_consent(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                           std::string_view digest) {
  return store(db, project_id, action, digest, true);
}

Result<void> revoke_consent(const db::DbHandle& db, std::string_view project_id, std::string_view action) {
  return store(db, project_id, action, std::nullopt, false);
}

Result<void> require_consent(const db::DbHandle& db, std::string_view project_id, std::string_view action,
                             std::string_view digest, std::string_view what, std::string_view setting) {
  auto granted = consent_granted(db, project_id, action, digest);
  if (!granted) return fail(granted.error());
  if (*granted) return {};
  return fail(AppError::user_message(fmt::format(
      "{} runs code that comes with this project's repository and needs your consent first (or again, since what "
      "it runs has changed): allow it with the project setting \"{}\"",
      what, setting)));
}

}  // namespace quaverlin::project_consent
