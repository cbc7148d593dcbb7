/*
 * Keeps the connected accounts and the project links to them, sealing secrets before they are
 * bound to a statement and opening them as rows are read. The folder for both comes from the path
 * of the database file. Account lists go through read_accounts, which marks a row whose secrets do
 * not open, while get_forge_token asks it to fail instead. Writes of one statement use
 * execute_write; those that must check something first hold the write lock and a transaction, and
 * a return before the commit leaves the tables as they were.
 */
#include "db/forge_tokens.hpp"

#include <algorithm>

#include "db/transaction.hpp"
#include "secrets/secrets.hpp"
#include "time/clock.hpp"

namespace quaverlin::db {
namespace {

// An absent secret stays absent, which an insert stores as NULL and a change takes as "keep the
// column". An empty string is a value and goes to seal like any other.
Result<std::optional<std::string>> seal_optional(const std::optional<std::string>& secret,
                                                 const std::filesystem::path& data_dir) {
  if (!secret) return std::optional<std::string>();
  auto sealed = secrets::seal(*secret, data_dir);
  if (!sealed) return fail(sealed.error());
  return std::optional<std::string>(std::move(*sealed));
}

// The row reader returns a Result of its own for each row, and every_row turns these into one
// Result for the list. Under mark_row a secret that does not open is no row error, so the other
// accounts still come through.
Result<std::vector<ForgeToken>> read_accounts(const Pool& pool, std::string_view sql, Params params,
                                              SecretFailure on_failure = SecretFailure::mark_row) {
  const auto data_dir = pool.file().parent_path();
  return every_row(
      pool.fetch_all(sql, params, [&](Row& r) { return forge_token_from_row(r, data_dir, on_failure); }));
}

// The accounts whose saved host begins with `start` (in any ASCII letter
// case), by host name, then label.
Result<std::vector<ForgeToken>> read_accounts_saved_from(const Pool& pool, const std::string& start) {
  // Compares a prefix of fixed length instead of using LIKE, where a % or _ in the host would act
  // as a wildcard. For "forge/" the length is 6: "Forge/team" matches by its first six characters,
  // "forge:8080" does not.
  const Param params[] = {static_cast<std::int64_t>(start.size()), std::string_view(start)};
  return read_accounts(pool,
                       "SELECT * FROM forge_tokens WHERE substr(hostname, 1, ?) = ? COLLATE NOCASE "
                       "ORDER BY hostname, label",
                       params);
}

// The UPDATE of `change` for the row `id`, its secrets sealed, handed to
// `run` (the sealed texts live only as long as this call).
template <class Run>
Result<std::int64_t> with_change_statement(const DbHandle& db, std::string_view id, const ForgeTokenChange& change,
                                           Run&& run) {
  // All sealing is done before `run`, which is where the callers take the write lock, so other
  // writers do not wait for it. The first secret that cannot be sealed ends the call with nothing
  // written.
  const auto data_dir = db.pool->file().parent_path();
  auto token = seal_optional(change.token, data_dir);
  if (!token) return fail(token.error());
  auto refresh_token = seal_optional(change.refresh_token, data_dir);
  if (!refresh_token) return fail(refresh_token.error());
  auto password = seal_optional(change.password, data_dir);
  if (!password) return fail(password.error());

  const std::string now = time::now_rfc3339();
  // Starting with updated_at lets each further column begin with a comma and keeps the statement
  // valid when no field is given; such a change only touches the time. The parameters must be
  // added in the order of their placeholders: a change of the label alone gives "SET updated_at =
  // ?, label = ? WHERE id = ?" with the time, the label and the id.
  std::string sql = "UPDATE forge_tokens SET updated_at = ?";
  std::vector<Param> params{now};
  // Only these fixed names are put into the SQL text; the values are bound. The entries point at
  // the optionals, so no secret is copied for the loop.
  const std::pair<std::string_view, const std::optional<std::string>*> columns[] = {
      {"token", &*token},
      {"label", &change.label},
      {"username", &change.username},
      {"refresh_token", &*refresh_token},
      {"password", &*password},
  };
  for (const auto& [column, value] : columns) {
    if (!*value) continue;
    sql += ", ";
    sql += column;
    sql += " = ?";
    params.emplace_back(**value);
  }
  sql += " WHERE id = ?";
  params.emplace_back(id);
  return run(std::string_view(sql), Params(params));
}

}  // namespace

// The stored secrets stay in local variables until they are opened, so a sealed text does not end
// up in a field meant for clear text.
Result<ForgeToken> forge_token_from_row(Row& r, const std::filesystem::path& data_dir, SecretFailure on_failure) {
  ForgeToken t;
  t.id = r.text("id");
  t.hostname = r.text("hostname");
  t.forge_type = r.text("forge_type");
  const std::string token = r.text("token");
  t.label = r.optional_text("label", defaulted);
  t.username = r.optional_text("username", defaulted);
  const auto refresh_token = r.optional_text("refresh_token", defaulted);
  const auto password = r.optional_text("password", defaulted);
  t.storage_provider_id = r.optional_text("storage_provider_id", defaulted);
  t.created_at = r.text("created_at");
  t.updated_at = r.text("updated_at");
  // Must come before the unsealing, since after a failed read the local texts need not be what the
  // row holds.
  if (r.failure()) return t;  // the query reports the row's failure

  auto opened = secrets::unseal(token, data_dir);
  if (!opened) {
    if (on_failure == SecretFailure::fail_row) return fail(opened.error());
    // No secret has been put into the record yet, so the marked row has none to clear.
    t.secret_error = opened.error();
    return t;
  }
  t.token = std::move(*opened);
  // Pairs each optional stored secret with the field that takes its opened text; an absent one
  // leaves its field absent.
  for (auto [stored, field] : {std::pair{&refresh_token, &t.refresh_token}, std::pair{&password, &t.password}}) {
    if (!*stored) continue;
    auto secret = secrets::unseal(**stored, data_dir);
    if (!secret) {
      if (on_failure == SecretFailure::fail_row) return fail(secret.error());
      // The token, and perhaps the refresh token, are already open here. They are cleared so that
      // a marked account has no secrets at all: if only the password fails to open, the other two
      // go as well.
      t.token.clear();
      t.refresh_token.reset();
      t.password.reset();
      t.secret_error = secret.error();
      return t;
    }
    *field = std::move(*secret);
  }
  return t;
}

// Seals before execute_write takes the lock. The storage provider is not among the columns, so a
// new account gets the table's default for it. Both times are the same value, which marks a row as
// not changed since it was created.
Result<void> insert_forge_token(const DbHandle& db, const NewForgeToken& account) {
  const auto data_dir = db.pool->file().parent_path();
  auto token = secrets::seal(account.token, data_dir);
  if (!token) return fail(token.error());
  auto refresh_token = seal_optional(account.refresh_token, data_dir);
  if (!refresh_token) return fail(refresh_token.error());
  auto password = seal_optional(account.password, data_dir);
  if (!password) return fail(password.error());
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(
      db,
      "INSERT INTO forge_tokens (id, hostname, forge_type, token, label, username, refresh_token, password, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {account.id, account.hostname, account.forge_type, *token, account.label, account.username, *refresh_token,
       *password, now, now}));
}

// An unknown id is an empty optional and not an error. A secret that does not open is an error, so
// a caller does not go on with an account whose token is blank.
Result<std::optional<ForgeToken>> get_forge_token(const Pool& pool, std::string_view id) {
  const Param params[] = {id};
  auto rows = read_accounts(pool, "SELECT * FROM forge_tokens WHERE id = ?", params, SecretFailure::fail_row);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<ForgeToken>();
  return std::optional<ForgeToken>(std::move(rows->front()));
}

// The count of changed rows is dropped, so an id without a row also ends in success.
Result<void> update_forge_token_fields(const DbHandle& db, std::string_view id, const ForgeTokenChange& change) {
  return ignore_count(with_change_statement(
      db, id, change, [&](std::string_view sql, Params params) { return execute_write(db, sql, params); }));
}

// Compares and writes under one hold of the lock. If `read` holds token A, the user stores B, and
// a renewal then brings C, the row no longer equals `read`: B stays and the result is false.
Result<bool> update_forge_token_fields_if_unchanged(const DbHandle& db, const ForgeToken& read,
                                                    const ForgeTokenChange& change) {
  const auto data_dir = db.pool->file().parent_path();
  auto changed = with_change_statement(
      db, read.id, change, [&](std::string_view sql, Params params) -> Result<std::int64_t> {
        // Taken inside the callback, after the new secrets are sealed, and held from the read of
        // the row to the commit.
        WriteGuard guard = lock_db_writes(db);
        auto tx = Transaction::begin(*db.pool);
        if (!tx) return fail(tx.error());
        auto row = fetch_optional(tx->connection(), "SELECT * FROM forge_tokens WHERE id = ?", {read.id},
                                  [&](Row& r) { return forge_token_from_row(r, data_dir); });
        if (!row) return fail(row.error());
        if (!*row) return 0;
        // The third layer of the result: the query worked and the row is there, but its secrets
        // did not open. That is reported as an error, as they cannot be compared.
        if (!**row) return fail((**row).error());
        const ForgeToken& now = ***row;
        // The comparison is between opened texts, since `read` holds them in the clear. Label and
        // username are left out: an edit of these alone does not stop the write, which replaces
        // them only if the change carries them.
        if (now.token != read.token || now.refresh_token != read.refresh_token || now.password != read.password) {
          return 0;
        }
        auto done = tx->connection().execute(sql, params);
        if (!done) return fail(done.error());
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
        return *done;
      });
  if (!changed) return fail(changed.error());
  return *changed > 0;
}

// Both kinds of project link are looked up before the delete, and one user of either kind is
// enough to keep the account. An empty `used_by` with `deleted` false tells the caller that there
// was no such account.
Result<ForgeTokenRemoval> delete_forge_token_row(const DbHandle& db, std::string_view id) {
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  ForgeTokenRemoval removal;
  for (std::string_view sql : {"SELECT name FROM projects WHERE forge_token_id = ?",
                               "SELECT name FROM projects WHERE issue_tracker_token_id = ?"}) {
    auto names = fetch_all(tx->connection(), sql, {id}, [](Row& r) { return r.text("name"); });
    if (!names) return fail(names.error());
    for (auto& name : *names) {
      // A project linked both ways is named once, and so are two projects of the same name. The
      // linear search keeps the order of the queries, forge users first.
      if (std::find(removal.used_by.begin(), removal.used_by.end(), name) == removal.used_by.end()) {
        removal.used_by.push_back(std::move(name));
      }
    }
  }
  if (!removal.used_by.empty()) return removal;
  auto deleted = tx->connection().execute("DELETE FROM forge_tokens WHERE id = ?", {id});
  if (!deleted) return fail(deleted.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  removal.deleted = *deleted > 0;
  return removal;
}

// The order matters: read what the old account passes on, note its projects, move their links,
// copy label and storage link, then delete. Each return before the commit gives up all of these
// steps together.
Result<ForgeTokenReplaced> replace_forge_token_rows(const DbHandle& db, std::string_view old_id,
                                                     std::string_view new_id) {
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  auto& conn = tx->connection();
  struct Kept {
    std::optional<std::string> label;
    std::optional<std::string> storage_provider_id;
  };
  auto old_account = fetch_optional(conn, "SELECT label, storage_provider_id FROM forge_tokens WHERE id = ?", {old_id},
                                    [](Row& r) {
                                      return Kept{r.optional_text("label", defaulted),
                                                  r.optional_text("storage_provider_id", defaulted)};
                                    });
  if (!old_account) return fail(old_account.error());
  if (!*old_account) return ForgeTokenReplaced{ForgeTokenReplacement::old_gone, {}};
  auto new_account =
      fetch_optional(conn, "SELECT id FROM forge_tokens WHERE id = ?", {new_id}, [](Row& r) { return r.text("id"); });
  if (!new_account) return fail(new_account.error());
  if (!*new_account) return ForgeTokenReplaced{ForgeTokenReplacement::new_gone, {}};

  ForgeTokenReplaced done;
  // Read before the updates, because afterwards no project carries the old id any more. One query
  // with OR lists a project once even if both of its links use the old account.
  auto moved = fetch_all(conn, "SELECT id FROM projects WHERE forge_token_id = ? OR issue_tracker_token_id = ?",
                         {old_id, old_id}, [](Row& r) { return r.text("id"); });
  if (!moved) return fail(moved.error());
  done.moved_projects = std::move(*moved);
  const std::string now = time::now_rfc3339();
  // Each link has its own statement so that only a link to the old account moves. A project with
  // the old account as forge and a third one as tracker keeps the third as tracker.
  for (std::string_view sql : {"UPDATE projects SET forge_token_id = ?, updated_at = ? WHERE forge_token_id = ?",
                               "UPDATE projects SET issue_tracker_token_id = ?, updated_at = ? WHERE "
                               "issue_tracker_token_id = ?"}) {
    if (auto changed = conn.execute(sql, {new_id, now, old_id}); !changed) return fail(changed.error());
  }
  // The label and the storage link (while its provider is there) go with the
  // projects; an old account without them leaves the new one's.
  const Kept& kept = **old_account;
  // The inner SELECT gives NULL when the provider has no row, and COALESCE then keeps the new
  // account's own link. In the same way a label "work" of the old account replaces the new one's,
  // while a NULL label leaves it.
  auto copied = conn.execute(
      "UPDATE forge_tokens SET label = COALESCE(?, label), storage_provider_id = COALESCE((SELECT id FROM "
      "storage_providers WHERE id = ?), storage_provider_id), updated_at = ? WHERE id = ?",
      {kept.label, kept.storage_provider_id, now, new_id});
  if (!copied) return fail(copied.error());
  if (*copied == 0) return ForgeTokenReplaced{ForgeTokenReplacement::new_gone, {}};
  // Comes last, when no project link points at the old account any more.
  auto deleted = conn.execute("DELETE FROM forge_tokens WHERE id = ?", {old_id});
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return ForgeTokenReplaced{ForgeTokenReplacement::old_gone, {}};
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return done;
}

// Matches the whole saved host; accounts saved with a path or a port are found by the two
// functions below.
Result<std::vector<ForgeToken>> fetch_forge_tokens_by_hostname(const Pool& pool, std::string_view hostname) {
  const Param params[] = {hostname};
  return read_accounts(pool, "SELECT * FROM forge_tokens WHERE hostname = ? COLLATE NOCASE ORDER BY label", params);
}

Result<std::vector<ForgeToken>> fetch_forge_tokens_under_host(const Pool& pool, std::string_view hostname) {
  // The added slash ends the host name, so "forge" finds "forge/team" but not "forge2/team".
  return read_accounts_saved_from(pool, std::string(hostname) + "/");
}

Result<std::vector<ForgeToken>> fetch_forge_tokens_on_host_ports(const Pool& pool, std::string_view hostname) {
  // The colon ends the host name here, so "forge" finds "forge:8080" and "forge:8080/team", but
  // not "forge/team".
  return read_accounts_saved_from(pool, std::string(hostname) + ":");
}

Result<std::vector<ForgeToken>> fetch_forge_tokens(const Pool& pool) {
  return read_accounts(pool, "SELECT * FROM forge_tokens ORDER BY hostname, label", {});
}

// The query gives no order, so callers cannot rely on one.
Result<std::vector<ForgeToken>> fetch_forge_tokens_by_storage_provider(const Pool& pool, std::string_view provider_id) {
  const Param params[] = {provider_id};
  return read_accounts(pool, "SELECT * FROM forge_tokens WHERE storage_provider_id = ?", params);
}

// Takes an account in every case, so it cannot clear the link. An unknown project id changes
// nothing and is still a success.
Result<void> set_project_forge_token(const DbHandle& db, std::string_view project_id, std::string_view account_id) {
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(db, "UPDATE projects SET forge_token_id = ?, updated_at = ? WHERE id = ?",
                                    {account_id, now, project_id}));
}

// The value is set directly, without COALESCE, so an absent account writes NULL.
Result<void> set_project_issue_tracker_token(const DbHandle& db, std::string_view project_id,
                                             std::optional<std::string_view> account_id) {
  const std::string now = time::now_rfc3339();
  return ignore_count(execute_write(db, "UPDATE projects SET issue_tracker_token_id = ?, updated_at = ? WHERE id = ?",
                                    {account_id, now, project_id}));
}

// Looks at the forge link alone; a project that uses the account only as its tracker is found by
// the next function.
Result<std::vector<Project>> fetch_projects_by_forge_token(const Pool& pool, std::string_view account_id) {
  return pool.fetch_all("SELECT * FROM projects WHERE forge_token_id = ?", {account_id}, project_from_row);
}

Result<std::vector<Project>> fetch_projects_by_issue_tracker_token(const Pool& pool, std::string_view account_id) {
  return pool.fetch_all("SELECT * FROM projects WHERE issue_tracker_token_id = ?", {account_id}, project_from_row);
}

}  // namespace quaverlin::db
