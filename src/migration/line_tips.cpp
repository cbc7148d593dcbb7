/*
 * Records where the lines of a session point and tells later whether one has moved. The recorded
 * text maps each ref name to its hex tip id, and the later check builds the same map from the refs
 * as they are then. Both sides use one helper, so names and ids compare as plain strings.
 */
#include "migration/line_tips.hpp"

#include "environment/repository.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "migration/remote.hpp"
#include "migration/session_refs.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::migration {
namespace {

// Name to tip id of every line of the session.
Result<json::Object> line_tips(git_repository* repo, const std::string& sid) {
  auto names = list_refs_matching(repo, substrate::lines_glob(sid));
  if (!names) return fail(names.error());
  json::Object tips;
  for (const auto& name : *names) {
    const auto tip = resolve_ref(repo, name);
    // A name that no longer resolves is left out of the map instead of failing the whole read.
    if (!tip) continue;
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &*tip);
    tips.insert_or_assign(name, json::Value(std::string(hex)));
  }
  return tips;
}

}  // namespace

Result<std::string> read_line_tips(const std::filesystem::path& bare, const std::string& sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(AppError::git("open bare repo " + bare.string() + ": " + repo.error().text()));
  auto tips = line_tips(repo->get(), sid);
  if (!tips) return fail(tips.error());
  return json::to_string(json::Value(std::move(*tips)));
}

Result<std::optional<std::string>> line_moved_since_migration(const db::Pool& pool, git_repository* repo,
                                                              const std::string& sid) {
  auto row = pool.fetch_optional("SELECT row_data FROM migration_undo WHERE short_sid = ? AND source_table = ?",
                                 {sid, kLineTipsUndoTable}, [](db::Row& r) { return r.text("row_data"); });
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto recorded = json::parse(**row);
  // A record that cannot be read is an error, unlike a missing one: taken as "nothing moved", it
  // would let the undo go on.
  if (!recorded || !recorded->is_object()) {
    return fail(AppError::serialization("line tips of session " + sid + " in the undo log are not an object"));
  }
  auto now = line_tips(repo, sid);
  if (!now) return fail(now.error());
  // The walk goes over the present lines, so a recorded name that is gone is never looked up. With
  // a=1, b=2 on record and a=1, c=3 now, the answer is c.
  for (const auto& [name, tip] : *now) {
    const json::Value* was = recorded->find(name);
    if (was == nullptr || !was->is_string() || was->as_string() != tip.as_string()) return std::optional(name);
  }
  return std::optional<std::string>{};
}

}  // namespace quaverlin::migration
