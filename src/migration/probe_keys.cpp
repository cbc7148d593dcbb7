/*
 * Prints, for up to 50 sessions that carry a backend id, what the local database says about their
 * keys next to what the backend answers. One hydration context is opened first and serves all
 * queries; a failure there or in the database read ends the probe. A failed backend query does
 * not: it becomes text in that session's lines, and the loop goes on.
 */
#include "migration/probe_keys.hpp"

#include "json/write.hpp"
#include "migration/hydration.hpp"

namespace quaverlin::migration {
namespace {

// Names the kind of answer along with its content, so an unexpected answer can be told from a
// plain value in the output.
std::string debug_rendering(const ConvexQueryOutcome& outcome) {
  switch (outcome.kind) {
    case ConvexQueryOutcome::Kind::value:
      return "Value(" + json::to_string(outcome.value) + ")";
    case ConvexQueryOutcome::Kind::error_message:
      return "ErrorMessage(" + outcome.text + ")";
    case ConvexQueryOutcome::Kind::app_error:
      return "ConvexError(" + outcome.text + ", " + json::to_string(outcome.value) + ")";
    case ConvexQueryOutcome::Kind::client_failure:
      return "ClientFailure(" + outcome.text + ")";
  }
  return {};
}

struct ProbeRow {
  std::string id;
  std::optional<std::string> title;
  std::string convex_session_id;
  std::int64_t keys_published = 0;
  bool deleted = false;
};

}  // namespace

Result<void> run_probe_keys(const db::Pool& pool, const MigrateArgs& args, const MigrationEnv& env, Console console) {
  auto context = init_hydration(args.convex_url, pool, env.data_dir, env.io, console.err);
  if (!context) return fail(context.error());
  console.out << "this device_id: " << context->device_id << "\n\n";
  std::string sql =
      "SELECT s.id, s.title, s.convex_session_id, s.convex_keys_published, s.deleted_at FROM sessions s "
      "WHERE s.convex_session_id IS NOT NULL";
  std::vector<db::Param> params;
  // The filter compares the local session id, not the backend's, and is bound as a parameter. It
  // adds to the first condition, so a session without a backend id yields no row.
  if (args.session) {
    sql += " AND s.id = ?";
    params.emplace_back(*args.session);
  }
  sql += " LIMIT 50";
  auto rows = pool.fetch_all(sql, db::Params(params.data(), params.size()), [](db::Row& r) {
    return ProbeRow{r.text("id"), r.optional_text("title"), r.text("convex_session_id"),
                    r.optional_int64("convex_keys_published").value_or(0), r.optional_text("deleted_at").has_value()};
  });
  if (!rows) return fail(rows.error());
  console.out << "inspecting " << rows->size() << " session(s)\n";
  for (const auto& row : *rows) {
    auto any = run_convex_query(*context, "sessionKeys:hasAnyWrappedKey",
                                json::Object{{"sessionId", row.convex_session_id}});
    std::string has_any;
    if (any.kind == ConvexQueryOutcome::Kind::value && any.value.is_bool()) {
      has_any = any.value.as_bool() ? "true" : "false";
    } else if (any.kind == ConvexQueryOutcome::Kind::error_message) {
      // A validator mismatch on the id is shown as STALE-SESSION; other error messages keep their
      // text. Application errors, client failures and non-boolean values fall to the UNEXPECTED
      // case.
      has_any = any.text.find("Value does not match validator") != std::string::npos ? "STALE-SESSION"
                                                                                      : "ERR:" + any.text;
    } else {
      has_any = "UNEXPECTED:" + debug_rendering(any);
    }
    // Asks about key epoch 0 alone, so devices holding wraps of other epochs do not show in this
    // list.
    auto listed = run_convex_query(*context, "sessionKeys:listWrappedKeysForEpoch",
                                   json::Object{{"sessionId", row.convex_session_id}, {"keyEpoch", 0.0}});
    std::string devices;
    if (listed.kind == ConvexQueryOutcome::Kind::value && listed.value.is_array()) {
      devices = "[";
      bool first = true;
      for (const auto& element : listed.value.as_array()) {
        const auto* device = element.find("deviceId");
        // Entries without a text deviceId are passed over. A list with none left prints "[]",
        // which differs from "(no array)", the mark of an answer that was not a list.
        if (device == nullptr || !device->is_string()) continue;
        if (!first) devices += ", ";
        first = false;
        json::write_quoted(devices, device->as_string());
      }
      devices += "]";
    } else if (listed.kind == ConvexQueryOutcome::Kind::client_failure) {
      devices = "ERR:" + listed.text;
    } else {
      devices = "(no array)";
    }
    console.out << row.id << " pub_flag=" << row.keys_published << " deleted=" << (row.deleted ? "true" : "false")
                << " convex=" << row.convex_session_id << " title=" << row.title.value_or("") << "\n";
    console.out << "  hasAnyWrap=" << has_any << "\n  devicesWithWrap=" << devices << "\n\n";
  }
  console.out.flush();
  return {};
}

}  // namespace quaverlin::migration
