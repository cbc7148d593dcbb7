#pragma once
// The session metadata document, meta.json, kept as a one-document commit on
// refs/quaverlin/sessions/<sid>/meta: what another device learns about a
// session when it fetches the substrate refs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"

struct git_repository;

namespace quaverlin::substrate {

struct SessionMeta {
  std::uint32_t schema_version = 1;
  std::optional<std::string> session_id;
  std::string short_sid;
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::string> branch_strategy_name;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_url;
  std::optional<std::string> model;
  std::optional<std::string> cli_session_id;
  std::string source;
  std::optional<std::string> created_at;
  std::optional<std::string> migrated_at;
  std::optional<std::string> migrated_by;
};

constexpr auto describe(records::tag<SessionMeta>) {
  using R = SessionMeta;
  using records::field;
  return records::record<R>(
      "SessionMeta", field("schema_version", &R::schema_version), field("session_id", &R::session_id),
      field("short_sid", &R::short_sid), field("title", &R::title), field("agent_type", &R::agent_type),
      field("branch_name", &R::branch_name), field("base_branch", &R::base_branch),
      field("branch_strategy_name", &R::branch_strategy_name), field("pr_number", &R::pr_number),
      field("pr_url", &R::pr_url), field("issue_id", &R::issue_id), field("issue_url", &R::issue_url),
      field("model", &R::model), field("cli_session_id", &R::cli_session_id), field("source", &R::source),
      field("created_at", &R::created_at), field("migrated_at", &R::migrated_at),
      field("migrated_by", &R::migrated_by));
}

inline constexpr std::uint32_t kSessionMetaSchemaVersion = 1;

struct SessionMetaError {
  enum class Kind { not_found, open_bare_repo, malformed, unreadable_json };
  Kind kind;
  std::string message;
};

template <class T>
using MetaResult = std::expected<T, SessionMetaError>;

// The pretty form every substrate document is written in.
std::string session_meta_json(const SessionMeta& meta);

MetaResult<void> write_session_meta(git_repository* repo, std::string_view sid, const SessionMeta& meta,
                                    std::string_view message);
MetaResult<SessionMeta> load_session_meta(git_repository* repo, std::string_view sid);
MetaResult<SessionMeta> read_session_meta(const std::filesystem::path& bare, std::string_view sid);
MetaResult<bool> update_session_meta_title(const std::filesystem::path& bare, std::string_view sid,
                                           std::string_view title);
MetaResult<bool> update_session_meta_pull_request(const std::filesystem::path& bare, std::string_view sid,
                                                  std::optional<std::int64_t> pr_number,
                                                  std::optional<std::string> pr_url);
MetaResult<void> update_session_meta_branch_name(const std::filesystem::path& bare, std::string_view sid,
                                                 std::string_view branch_name);
// The short ids of the sessions whose meta ref exists and that no tombstone
// ends, in order, from the refs' names alone (no meta read).
MetaResult<std::vector<std::string>> live_session_sids(git_repository* repo);
MetaResult<std::vector<SessionMeta>> walk_session_metas(git_repository* repo, std::string_view label);
MetaResult<std::vector<SessionMeta>> list_session_metas(const std::filesystem::path& bare);

}  // namespace quaverlin::substrate
