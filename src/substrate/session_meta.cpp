#include "substrate/session_meta.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::session_meta";

SessionMetaError malformed(std::string_view sid, std::string reason) {
  return {SessionMetaError::Kind::malformed, fmt::format("substrate meta for {} is malformed: {}", sid, reason)};
}

MetaResult<environment::Repository> open_bare(const fs::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) {
    return std::unexpected(SessionMetaError{SessionMetaError::Kind::open_bare_repo,
                                            fmt::format("failed to open bare repo {}: {}", bare.string(),
                                                        repo.error().text())});
  }
  return std::move(*repo);
}

// Updates read the document and write the next version under the session's
// lock, so two updates never build on the same parent.
template <class Change>
MetaResult<bool> update_meta(const fs::path& bare, std::string_view sid, std::string_view message, Change change) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
  if (!lock) return std::unexpected(malformed(sid, lock.error().text()));
  auto meta = load_session_meta(repo->get(), sid);
  if (!meta) return std::unexpected(meta.error());
  if (!change(*meta)) return false;
  if (auto w = write_session_meta(repo->get(), sid, *meta, message); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace

std::string session_meta_json(const SessionMeta& meta) { return records::to_json_pretty(meta); }

MetaResult<void> write_session_meta(git_repository* repo, std::string_view sid, const SessionMeta& meta,
                                    std::string_view message) {
  const std::string text = session_meta_json(meta);
  auto signature = repository_signature(repo);
  if (!signature) return std::unexpected(malformed(sid, "create meta signature failed"));
  const std::string ref_name = meta_ref_name(sid);
  GitPtr<git_commit> parent;
  if (auto previous = peel_ref_name(repo, ref_name)) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &*previous) == 0) parent.reset(c);
  }
  DocumentCommit doc{signature.get(), message, {parent.get(), nullptr}, parent ? 1u : 0u};
  git_oid commit{};
  std::string_view step;
  if (write_document_commit(repo, "meta.json", text, doc, commit, step) != 0) {
    static const std::pair<std::string_view, std::string_view> kLabels[] = {
        {"blob", "write meta.json blob failed"}, {"treebuilder", "create meta treebuilder failed"},
        {"insert", "insert meta.json failed"},   {"write tree", "write meta tree failed"},
        {"find tree", "find meta tree failed"},  {"commit", "write meta commit failed"}};
    for (const auto& [key, label] : kLabels) {
      if (key == step) return std::unexpected(malformed(sid, std::string(label)));
    }
    return std::unexpected(malformed(sid, "write meta commit failed"));
  }
  // Moves only from the tip the parent was read from: a concurrent writer
  // that got there first is not overwritten.
  git_reference* ref = nullptr;
  int rc = parent ? git_reference_create_matching(&ref, repo, ref_name.c_str(), &commit, 1,
                                                  git_commit_id(parent.get()), "substrate meta update")
                  : git_reference_create(&ref, repo, ref_name.c_str(), &commit, 0, "substrate meta update");
  git_reference_free(ref);
  if (rc != 0) return std::unexpected(malformed(sid, "update meta ref failed"));
  return {};
}

MetaResult<SessionMeta> load_session_meta(git_repository* repo, std::string_view sid) {
  if (sid.size() != 13) {
    return std::unexpected(malformed(sid, fmt::format("short_sid must be {} chars (got {})", 13, sid.size())));
  }
  const std::string ref_name = meta_ref_name(sid);
  git_reference* ref = nullptr;
  int rc = git_reference_lookup(&ref, repo, ref_name.c_str());
  if (rc == GIT_ENOTFOUND) {
    return std::unexpected(SessionMetaError{SessionMetaError::Kind::not_found,
                                            fmt::format("session {} has no substrate meta ref", sid)});
  }
  if (rc != 0) return std::unexpected(malformed(sid, fmt::format("find_reference({}) failed", ref_name)));
  GitPtr<git_reference> owned_ref(ref);
  git_object* obj = nullptr;
  if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) {
    return std::unexpected(malformed(sid, "meta ref does not peel to a commit"));
  }
  GitPtr<git_commit> commit(reinterpret_cast<git_commit*>(obj));
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit.get()) != 0) return std::unexpected(malformed(sid, "meta commit has no tree"));
  GitPtr<git_tree> owned_tree(tree);
  const git_tree_entry* entry = git_tree_entry_byname(tree, "meta.json");
  if (entry == nullptr) return std::unexpected(malformed(sid, "meta commit tree has no `meta.json` entry"));
  git_object* blob_obj = nullptr;
  if (git_tree_entry_to_object(&blob_obj, repo, entry) != 0) {
    return std::unexpected(malformed(sid, "meta.json entry could not be resolved to an object"));
  }
  GitPtr<git_object> owned_blob(blob_obj);
  if (git_object_type(blob_obj) != GIT_OBJECT_BLOB) return std::unexpected(malformed(sid, "meta.json entry is not a blob"));
  auto* blob = reinterpret_cast<git_blob*>(blob_obj);
  if (static_cast<std::size_t>(git_blob_rawsize(blob)) > kMaxDocumentBytes) {
    return std::unexpected(malformed(sid, "meta.json is too large"));
  }
  const std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob)),
                              static_cast<std::size_t>(git_blob_rawsize(blob)));
  auto meta = records::from_json<SessionMeta>(text);
  if (!meta) {
    return std::unexpected(SessionMetaError{SessionMetaError::Kind::unreadable_json,
                                            fmt::format("substrate meta for {} failed to parse: {}", sid,
                                                        meta.error().to_string())});
  }
  if (meta->schema_version != kSessionMetaSchemaVersion) {
    return std::unexpected(malformed(sid, fmt::format("schema_version {} unsupported (this build understands {})",
                                                      meta->schema_version, kSessionMetaSchemaVersion)));
  }
  return std::move(*meta);
}

MetaResult<SessionMeta> read_session_meta(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return load_session_meta(repo->get(), sid);
}

MetaResult<bool> update_session_meta_title(const fs::path& bare, std::string_view sid, std::string_view title) {
  return update_meta(bare, sid, "session meta: update title", [&](SessionMeta& meta) {
    if (meta.title && *meta.title == title) return false;
    meta.title = std::string(title);
    return true;
  });
}

MetaResult<bool> update_session_meta_pull_request(const fs::path& bare, std::string_view sid,
                                                  std::optional<std::int64_t> pr_number,
                                                  std::optional<std::string> pr_url) {
  if (pr_url) {
    const auto first = pr_url->find_first_not_of(" \t\r\n\f\v");
    const auto last = pr_url->find_last_not_of(" \t\r\n\f\v");
    pr_url = first == std::string::npos ? std::optional<std::string>{} : pr_url->substr(first, last - first + 1);
  }
  return update_meta(bare, sid, "session meta: update pull request", [&](SessionMeta& meta) {
    if (meta.pr_number == pr_number && meta.pr_url == pr_url) return false;
    meta.pr_number = pr_number;
    meta.pr_url = pr_url;
    return true;
  });
}

MetaResult<void> update_session_meta_branch_name(const fs::path& bare, std::string_view sid,
                                                 std::string_view branch_name) {
  auto r = update_meta(bare, sid, "session meta: update branch_name", [&](SessionMeta& meta) {
    if (meta.branch_name && *meta.branch_name == branch_name) return false;
    meta.branch_name = std::string(branch_name);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// The names of the refs `glob` matches, each passed to `take`.
template <class Take>
MetaResult<void> each_ref_name(git_repository* repo, std::string_view glob, Take take) {
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, std::string(glob).c_str()) != 0) {
    return std::unexpected(malformed("", fmt::format("references_glob({}) failed", glob)));
  }
  GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  int rc = 0;
  while ((rc = git_reference_next_name(&name, it.get())) != GIT_ITEROVER) {
    if (rc == 0) take(std::string_view(name));
  }
  return {};
}

}  // namespace

MetaResult<std::vector<std::string>> live_session_sids(git_repository* repo) {
  std::vector<std::string> sids;
  auto listed = each_ref_name(repo, "refs/quaverlin/sessions/*/meta", [&sids](std::string_view n) {
    if (n.size() == 42 && n.starts_with(kSessionsPrefix) && n.ends_with("/meta")) sids.emplace_back(n.substr(24, 13));
  });
  if (!listed) return std::unexpected(listed.error());
  std::sort(sids.begin(), sids.end());
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  // The tombstones in one listing rather than one look-up per session.
  const std::string tomb_prefix = tombstone_ref_name("");
  std::vector<std::string> tombstones;
  auto buried = each_ref_name(repo, tomb_prefix + "*", [&](std::string_view n) {
    if (n.starts_with(tomb_prefix)) tombstones.emplace_back(n.substr(tomb_prefix.size()));
  });
  if (!buried) return std::unexpected(buried.error());
  std::sort(tombstones.begin(), tombstones.end());
  std::erase_if(sids, [&](const std::string& sid) { return std::binary_search(tombstones.begin(), tombstones.end(), sid); });
  return sids;
}

MetaResult<std::vector<SessionMeta>> walk_session_metas(git_repository* repo, std::string_view label) {
  auto sids = live_session_sids(repo);
  if (!sids) return std::unexpected(sids.error());
  std::vector<SessionMeta> out;
  for (const auto& sid : *sids) {
    auto meta = load_session_meta(repo, sid);
    if (!meta) {
      logging::logger(kLogTarget)->warn("substrate session meta {} unreadable during {}; skipping: {}", sid, label,
                                        meta.error().message);
      continue;
    }
    out.push_back(std::move(*meta));
  }
  return out;
}

MetaResult<std::vector<SessionMeta>> list_session_metas(const fs::path& bare) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return walk_session_metas(repo->get(), "ref-walk");
}

}  // namespace quaverlin::substrate
