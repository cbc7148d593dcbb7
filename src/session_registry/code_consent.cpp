/*
 * Keeps, for each project, whether its code may run: a row with the mode "none", "content" or
 * "any", and a list of approved files by path and digest. A "content" grant holds a hash of the
 * configured commands, compared on each read with the hash of the current ones, so a changed
 * command ends the grant without any write. Changes go through store, and DbProjectConsent looks
 * everything up again for each question. Under "content", files must also be on the approved list.
 */
#include "session_registry/code_consent.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "db/transaction.hpp"
#include "db/write_lock.hpp"
#include "projects/config_branch.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

namespace {

// The fields "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; without the lengths
// both would read "abc".
void add_field(std::string& out, std::string_view text) {
  // Length-prefixed, so no choice of texts can make two lists hash alike.
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Lowercase hex, two digits a byte, so 32 bytes give 64 characters. Stored hashes are compared as
// text: another format here would end every "content" grant.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct StoredConsent {
  std::string mode;
  std::optional<std::string> content_hash;
};

// The outer Result carries a failed query, the inner optional a project that has no consent row
// yet.
Result<std::optional<StoredConsent>> stored_consent(const db::Pool& pool, std::string_view project_id) {
  return pool.fetch_optional("SELECT mode, content_hash FROM project_code_consent WHERE project_id = ?",
                             {project_id}, [](db::Row& r) {
                               return StoredConsent{r.text("mode"), r.optional_text("content_hash")};
                             });
}

// Replaces the project's whole consent row, so a hash of nullopt also wipes the one from an
// earlier grant. One timestamp serves the row and the files approved with it.
Result<void> store(const db::DbHandle& db, std::string_view project_id, std::string_view mode,
                   std::optional<std::string> hash, const std::vector<environments::TrustFile>& approve = {}) {
  const std::string now = time::now_rfc3339();
  db::WriteGuard guard = db::lock_db_writes(db);
  // The consent and its approved files change together: a grant never shows
  // without its files, a withdrawal never leaves files approved.
  auto tx = db::Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  auto done = tx->connection().execute(
      "INSERT INTO project_code_consent (project_id, mode, content_hash, updated_at) "
      "VALUES (?, ?, ?, ?) ON CONFLICT(project_id) DO UPDATE SET mode = excluded.mode, "
      "content_hash = excluded.content_hash, updated_at = excluded.updated_at",
      {project_id, mode, hash, now});
  if (!done) return fail(done.error());
  // Only a withdrawal clears the file list; a later grant leaves the rows already there and adds
  // its own.
  if (mode == "none") {
    if (auto cleared = tx->connection().execute("DELETE FROM project_code_consent_files WHERE project_id = ?",
                                                {project_id});
        !cleared) {
      return fail(cleared.error());
    }
  }
  for (const auto& file : approve) {
    // An unreadable file has no content to approve.
    if (file.digest.empty()) continue;
    // A row that clashes with a unique key is passed over instead of failing the whole grant.
    auto added = tx->connection().execute(
        "INSERT OR IGNORE INTO project_code_consent_files (project_id, path, digest, approved_at) VALUES (?, ?, ?, ?)",
        {project_id, file.path, file.digest, now});
    if (!added) return fail(added.error());
  }
  return tx->commit();
}

}  // namespace

// The order of the commands counts, as does each shared flag: a shared command with type "run",
// name "a" and text "ls" adds "3:run1:a2:ls1" and a newline. Any change to the first line or to
// the fields hashed changes every result, and with it ends the stored "content" grants.
std::string project_code_content_hash(const project_config::ProjectConfig& config) {
  std::string data = "quaverlin-code-consent-v1\n";
  for (const auto& command : config.commands) {
    add_field(data, command.type);
    add_field(data, command.name);
    add_field(data, command.command);
    data += command.shared ? '1' : '0';
    data += '\n';
  }
  return sha256_hex(data);
}

Result<ProjectCodeConsent> read_project_code_consent(const db::Pool& pool, std::string_view project_id,
                                                     const project_config::ProjectConfig& config) {
  auto stored = stored_consent(pool, project_id);
  if (!stored) return fail(stored.error());
  ProjectCodeConsent consent;
  consent.project_id = std::string(project_id);
  consent.current_hash = project_code_content_hash(config);
  consent.setting = std::string(kCodeConsentSetting);
  consent.commands = config.commands;
  // Holds when there is no row: a project nobody has decided on counts as refused.
  consent.mode = "none";
  if (*stored) {
    consent.mode = (*stored)->mode;
    consent.granted_hash = (*stored)->content_hash;
  }
  // "any" needs no hash. "content" without a stored hash is not granted, since an empty optional
  // never equals a string, and a mode other than these two is refused as well.
  consent.granted = consent.mode == "any" || (consent.mode == "content" && consent.granted_hash == consent.current_hash);
  return consent;
}

Result<void> set_project_code_consent(const db::DbHandle& db, std::string_view project_id,
                                      const project_config::ProjectConfig& config, bool allowed,
                                      const std::vector<std::filesystem::path>& approve_from) {
  // A withdrawal needs neither the config nor the folders, so it goes through before either is
  // read.
  if (!allowed) return store(db, project_id, "none", std::nullopt);
  std::vector<environments::TrustFile> approve;
  for (const auto& folder : approve_from) {
    auto files = environments::trust_files_in(folder);
    approve.insert(approve.end(), files.begin(), files.end());
  }
  // Allowing again never narrows a project created here to its commands of today.
  auto stored = stored_consent(*db.pool, project_id);
  if (!stored) return fail(stored.error());
  if (*stored && (*stored)->mode == "any") return store(db, project_id, "any", std::nullopt, approve);
  // A project that had "any" and was then withdrawn stands at "none", so allowing it again leads
  // here and ties the grant to the current commands.
  return store(db, project_id, "content", project_code_content_hash(config), approve);
}

Result<std::vector<environments::TrustFile>> approved_trust_files(const db::Pool& pool, std::string_view project_id) {
  return pool.fetch_all(
      "SELECT path, digest FROM project_code_consent_files WHERE project_id = ? ORDER BY path, digest", {project_id},
      [](db::Row& r) { return environments::TrustFile{r.text("path"), r.text("digest")}; });
}

// Needs no config, as "any" is not tied to a hash. It overwrites whatever mode the project had.
Result<void> allow_project_code_for_created_project(const db::DbHandle& db, std::string_view project_id) {
  return store(db, project_id, "any", std::nullopt);
}

std::string code_consent_refusal(std::string_view what) {
  return fmt::format(
      "{} did not run: this project's code is not allowed on this device yet. Allow it with the project setting "
      "'{}'.",
      what, kCodeConsentSetting);
}

namespace {

// Loads the project and its config on every call, so the hash compared is that of the commands as
// they are now. A missing database, project or config comes back as an error.
Result<ProjectCodeConsent> current_consent(const db::DbSlot& slot, const std::string& project_id) {
  auto db = slot.try_get();
  if (!db) return fail(AppError::internal("The database is not ready"));
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto config = projects::load_project_config_or_default(project->path);
  if (!config) return fail(config.error());
  return read_project_code_consent(*db->pool, project_id, *config);
}

}  // namespace

// The action plays no part: one grant covers them all. A lookup that fails counts as not granted.
bool DbProjectConsent::granted(const std::string& project_id, environments::ConsentAction /*action*/) const {
  auto consent = current_consent(*db_, project_id);
  return consent && consent->granted;
}

// Without a grant, require_consent gives the answer. With "any" the files are not looked at; with
// "content" each one must be approved, and an empty list passes.
Result<void> DbProjectConsent::granted_for_files(const std::string& project_id, environments::ConsentAction action,
                                                 const std::vector<environments::TrustFile>& files) const {
  auto consent = current_consent(*db_, project_id);
  if (!consent || !consent->granted) return environments::require_consent(*this, project_id, action);
  if (consent->mode == "any") return {};
  auto db = db_->try_get();
  if (!db) return environments::require_consent(*this, project_id, action);
  auto approved = approved_trust_files(*db->pool, project_id);
  if (!approved) return fail(approved.error());
  for (const auto& file : files) {
    // Searches for the whole entry, not just the path. A file without a digest is never covered,
    // in line with store, which does not record such files. The first uncovered file ends the
    // check and is the one named in the error.
    const bool covered = !file.digest.empty() && std::find(approved->begin(), approved->end(), file) != approved->end();
    if (!covered) return fail(environments::unapproved_trust_file(action, file.path));
  }
  return {};
}

}  // namespace quaverlin::session_registry
