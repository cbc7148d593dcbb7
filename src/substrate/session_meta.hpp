#pragma once
// The session metadata document, meta.json, kept as a one-document commit on
// refs/quaverlin/sessions/<sid>/meta: what another device learns about a
// session when it fetches the substrate refs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_stamp.hpp"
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
// The session's agent kind and that agent's conversation id (none when empty).
MetaResult<bool> update_session_meta_agent(const std::filesystem::path& bare, std::string_view sid,
                                           std::string_view agent_type, std::string_view cli_session_id);
// The issue the session is linked to: its id and address, both replaced.
MetaResult<bool> update_session_meta_issue(const std::filesystem::path& bare, std::string_view sid,
                                           std::string_view issue_id, std::string_view issue_url);
MetaResult<void> update_session_meta_branch_name(const std::filesystem::path& bare, std::string_view sid,
                                                 std::string_view branch_name);
// A session is live while its meta ref exists and no tombstone ends it. A
// loose ref exists when its file is a regular file long enough for an object
// id and not one being written (".lock"): refs are only ever written whole,
// to a lock file renamed into place, so no file needs reading (a file that
// holds no object id counts too; its session's metadata is then unreadable).
// Every reader of the session names goes by this one rule.
// The stamp of `name` inside the open folder `folder` when it is such a
// loose ref, else none.
std::optional<files::FileStamp> loose_ref_at(int folder, const std::string& name);
// The entries of `path` (a folder of refs) for which `entry + suffix` is a
// loose ref, and, when `stamps` is given, the stamp of every entry's
// `entry + suffix` (none where it is no ref).
std::vector<std::string> loose_refs_in(const std::filesystem::path& path, const std::string& suffix,
                                       std::vector<std::pair<std::string, files::FileStamp>>* stamps);
// Whether the ref `name` exists, loose by the rule above or else packed.
bool session_ref_exists(git_repository* repo, const std::string& name);
// Whether one session is live (its refs asked one by one).
bool is_live_session(git_repository* repo, std::string_view sid);
// The short ids of the live sessions, in order, from the refs' names alone
// (no meta read), loose and packed.
MetaResult<std::vector<std::string>> live_session_sids(git_repository* repo);
// The same from the refs under `common` (a repository's common folder);
// with `meta_stamps`, each session folder's name and its loose meta ref's
// stamp (none where it has none).
MetaResult<std::vector<std::string>> live_session_sids_in(
    const std::filesystem::path& common, std::vector<std::pair<std::string, files::FileStamp>>* meta_stamps);
MetaResult<std::vector<SessionMeta>> walk_session_metas(git_repository* repo, std::string_view label);
MetaResult<std::vector<SessionMeta>> list_session_metas(const std::filesystem::path& bare);

}  // namespace quaverlin::substrate
