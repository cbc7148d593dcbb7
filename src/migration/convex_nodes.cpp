/*
 * Asks the sync backend for a session's nodes and, for one node at a time, follows its manifest to
 * an artifact, a download URL, the encrypted bytes and at last the parsed delta. list_convex_nodes
 * yields the nodes that fetch_node_workspace_delta takes. A query that fails on the client side is
 * an environmental error, an error message from the backend a forge error, and a failure to
 * decrypt or parse an internal one. A node for which no delta is listed gives an empty optional,
 * which is a success.
 */
#include "migration/convex_nodes.hpp"

#include <cmath>
#include <limits>

#include "http_fetch/http_fetch.hpp"
#include "migration/artifacts.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

// A missing member and one of another type, JSON null included, both read as no value.
std::optional<std::string> text_member(const json::Value& value, const char* key) {
  const auto* field = value.find(key);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return field->as_string();
}

}  // namespace

std::string node_creation_time(double milliseconds) {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so those cases
  // are settled before the cast. NaN becomes the epoch, the two extremes are clamped and then fail
  // the limit below, and a fraction is cut off: 1500.9 becomes 1500.
  std::int64_t ms = 0;
  if (std::isnan(milliseconds)) ms = 0;
  else if (milliseconds >= 9.2e18) ms = std::numeric_limits<std::int64_t>::max();
  else if (milliseconds <= -9.2e18) ms = std::numeric_limits<std::int64_t>::min();
  else ms = static_cast<std::int64_t>(milliseconds);
  // The clock counts nanoseconds in 64 bits: from 1677-09-21 to 2262-04-11
  // (well inside the years 0000 to 9999 RFC 3339 can write). An instant
  // outside that has no time stamp here.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      time::TimePoint::duration::max()).count();
  // With nanoseconds in 64 bits the limit is 9223372036854 ms; a larger count would overflow when
  // scaled up to the clock's unit.
  if (ms > kLimit || ms < -kLimit) return {};
  return time::format_rfc3339(time::from_unix_millis(ms));
}

Result<std::vector<ConvexNode>> list_convex_nodes(const HydrationContext& context, const std::string& session_id) {
  auto outcome = run_convex_query(context, "nodes:listBySession", json::Object{{"sessionId", session_id}});
  using Kind = ConvexQueryOutcome::Kind;
  if (outcome.kind == Kind::client_failure) return fail(AppError::environmental("nodes:listBySession: " + outcome.text));
  if (outcome.kind == Kind::error_message) return fail(AppError::forge("nodes:listBySession error: " + outcome.text));
  std::vector<ConvexNode> nodes;
  // An application error or a value that is no array counts as a session without nodes, so the
  // caller gets an empty list and no failure.
  if (outcome.kind == Kind::app_error || !outcome.value.is_array()) return nodes;
  for (const auto& element : outcome.value.as_array()) {
    if (!element.is_object()) continue;
    ConvexNode node;
    auto id = text_member(element, "_id");
    // Elements that are not objects are skipped, but an object without an id fails the whole
    // listing; the nodes gathered so far are not returned.
    if (!id) return fail(AppError::forge("node row missing _id"));
    node.id = std::move(*id);
    // A node keeps one parent, the first: ["p1", "p2"] gives "p1". An empty list, or a first entry
    // that is no string, leaves the node without a parent.
    if (const auto* parents = element.find("parentNodeIds"); parents != nullptr && parents->is_array() &&
                                                             !parents->as_array().empty() &&
                                                             parents->as_array().front().is_string()) {
      node.parent_node_id = parents->as_array().front().as_string();
    }
    // Assigned only when present, so that the default kind of ConvexNode stays in place otherwise.
    if (auto kind = text_member(element, "kind")) node.kind = std::move(*kind);
    node.summary = text_member(element, "summary");
    node.description = text_member(element, "description");
    node.artifact_manifest_id = text_member(element, "artifactManifest");
    node.base_commit_oid = text_member(element, "baseCommitOid");
    node.created_by = text_member(element, "createdBy");
    node.created_by_display_name = text_member(element, "createdByDisplayName");
    if (const auto* time = element.find("_creationTime"); time != nullptr && time->is_number()) {
      node.created_at = node_creation_time(time->as_double());
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<std::optional<ParsedDelta>> fetch_node_workspace_delta(const HydrationContext& context,
                                                              const SessionContentCipher& cipher,
                                                              const std::string& session_id, const ConvexNode& node,
                                                              const DeltaReader& read_delta) {
  if (!node.artifact_manifest_id) return std::optional<ParsedDelta>{};
  using Kind = ConvexQueryOutcome::Kind;
  auto manifest = run_convex_query(context, "artifacts:getManifest",
                                   json::Object{{"sessionId", session_id}, {"id", *node.artifact_manifest_id}});
  if (manifest.kind == Kind::client_failure) {
    return fail(AppError::environmental("artifacts:getManifest: " + manifest.text));
  }
  if (manifest.kind == Kind::error_message) return fail(AppError::forge("artifacts:getManifest error: " + manifest.text));
  // An application error leaves `entries` null and so ends like a manifest without a list: no
  // delta, no failure.
  const auto* entries = manifest.kind == Kind::value ? manifest.value.find("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return std::optional<ParsedDelta>{};
  std::optional<std::string> artifact_id;
  for (const auto& entry : entries->as_array()) {
    // The first entry of this type decides. If it lacks an artifact id, the loop still stops and
    // the node counts as having no delta, even when a later entry would have one. An entry without
    // a type never matches.
    if (text_member(entry, "artifactType") != "workspace_delta") continue;
    artifact_id = text_member(entry, "artifactId");
    break;
  }
  if (!artifact_id) return std::optional<ParsedDelta>{};
  auto blob = run_convex_query(context, "artifacts:getBlobWithUrl",
                               json::Object{{"sessionId", session_id}, {"artifactId", *artifact_id}});
  if (blob.kind == Kind::client_failure) {
    return fail(AppError::environmental("artifacts:getBlobWithUrl: " + blob.text));
  }
  const auto url = blob.kind == Kind::value ? text_member(blob.value, "url") : std::nullopt;
  // Unlike at the manifest step, a missing value is an error here: the manifest has already named
  // the artifact, so its content is expected to exist.
  if (!url) return fail(AppError::forge("no url on blob row"));
  // The content goes where the backend says, but only over HTTPS and within
  // the size of any artifact the migration reads.
  if (!http_fetch::is_https_url(*url)) return fail(AppError::forge("artifact URL is not https: " + *url));
  http_fetch::FetchOptions options;
  options.max_bytes = kMaxArtifactBytes;
  // The scheme was checked for this one URL; a followed redirect could lead to an address that
  // never went through that check.
  options.follow_redirects = false;
  options.timeout = std::chrono::minutes(10);
  auto response = http_fetch::http_get(*url, options);
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(AppError::forge("artifact download HTTP " + response->status_text()));
  // The body is still encrypted, so the reader can work only on what this step returns. The HTTP
  // status is checked first, which keeps an error page from being taken for a blob.
  auto plain = decrypt_legacy_blob(cipher, response->body);
  if (!plain) return fail(AppError::internal("decrypt artifact: " + plain.error().text()));
  auto delta = read_delta(*plain);
  if (!delta) return fail(AppError::internal("deserialize WorkspaceDelta: Internal error: " + delta.error().text()));
  return std::optional<ParsedDelta>(std::move(*delta));
}

}  // namespace quaverlin::migration
