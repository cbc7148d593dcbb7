/*
 * Stores, loads and lists the metadata documents that sessions keep as commits behind refs in a
 * bare repository. Each field update goes through update_meta, which loads, changes and writes
 * under the session's lock, while readers take no lock: a ref moves only once its commit is fully
 * written. A load follows the ref to its commit, tree, blob and JSON, and reports the first step
 * that fails. Listings go by ref names, loose and packed, and take away the sessions that have a
 * tombstone; that outcome has to agree with what is_live_session says of a single session.
 */
#include "substrate/session_meta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "files/read_file.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "substrate/ids.hpp"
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
  // The lock is held until this function returns, so it spans the load, the change and the write.
  // It is keyed by the common folder, which every handle on the repository shares.
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
  // A lock failure comes back under Kind::malformed, with the lock's own text as the reason.
  if (!lock) return std::unexpected(malformed(sid, lock.error().text()));
  auto meta = load_session_meta(repo->get(), sid);
  if (!meta) return std::unexpected(meta.error());
  // The callback returns false when the document already holds the new values; no commit is then
  // added, and the caller gets false rather than an error.
  if (!change(*meta)) return false;
  if (auto w = write_session_meta(repo->get(), sid, *meta, message); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace

std::string session_meta_json(const SessionMeta& meta) { return records::to_json_pretty(meta); }

// Takes no lock itself: a caller that changes a document it loaded earlier must hold the session's
// lock across both steps, as update_meta does. The whole document is replaced, not merged.
MetaResult<void> write_session_meta(git_repository* repo, std::string_view sid, const SessionMeta& meta,
                                    std::string_view message) {
  const std::string text = session_meta_json(meta);
  auto signature = repository_signature(repo);
  if (!signature) return std::unexpected(malformed(sid, "create meta signature failed"));
  const std::string ref_name = meta_ref_name(sid);
  GitPtr<git_commit> parent;
  // A missing ref is no error here; the commit then has no parent and starts the history.
  // Otherwise the previous version becomes its one parent, so earlier documents stay reachable
  // from the ref.
  if (auto previous = peel_ref_name(repo, ref_name)) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &*previous) == 0) parent.reset(c);
  }
  DocumentCommit doc{signature.get(), message, {parent.get(), nullptr}, parent ? 1u : 0u};
  git_oid commit{};
  std::string_view step;
  // On failure `step` names the stage that broke, which the table below turns into a message; a
  // stage the table lacks falls through to the general commit message.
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
  // Without a parent, force is 0, so the creation fails if the ref exists after all, be it made
  // meanwhile or unreadable above. A refused move leaves the new commit in the object store with
  // no ref to it.
  int rc = parent ? git_reference_create_matching(&ref, repo, ref_name.c_str(), &commit, 1,
                                                  git_commit_id(parent.get()), "substrate meta update")
                  : git_reference_create(&ref, repo, ref_name.c_str(), &commit, 0, "substrate meta update");
  git_reference_free(ref);
  if (rc != 0) return std::unexpected(malformed(sid, "update meta ref failed"));
  return {};
}

MetaResult<SessionMeta> load_session_meta(git_repository* repo, std::string_view sid) {
  // Checked before the id becomes part of a ref name, so an id of the wrong length is reported as
  // malformed and not as a missing session.
  if (sid.size() != 13) {
    return std::unexpected(malformed(sid, fmt::format("short_sid must be {} chars (got {})", 13, sid.size())));
  }
  const std::string ref_name = meta_ref_name(sid);
  git_reference* ref = nullptr;
  int rc = git_reference_lookup(&ref, repo, ref_name.c_str());
  // Kept apart from the other failures, so that callers can tell a session without metadata from
  // one whose metadata is broken.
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
  // The cast holds because the peel asked for a commit and succeeded; the pointer takes ownership
  // of the peeled object.
  GitPtr<git_commit> commit(reinterpret_cast<git_commit*>(obj));
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit.get()) != 0) return std::unexpected(malformed(sid, "meta commit has no tree"));
  GitPtr<git_tree> owned_tree(tree);
  // The entry belongs to the tree and is valid only while owned_tree lives.
  const git_tree_entry* entry = git_tree_entry_byname(tree, "meta.json");
  if (entry == nullptr) return std::unexpected(malformed(sid, "meta commit tree has no `meta.json` entry"));
  git_object* blob_obj = nullptr;
  if (git_tree_entry_to_object(&blob_obj, repo, entry) != 0) {
    return std::unexpected(malformed(sid, "meta.json entry could not be resolved to an object"));
  }
  GitPtr<git_object> owned_blob(blob_obj);
  if (git_object_type(blob_obj) != GIT_OBJECT_BLOB) return std::unexpected(malformed(sid, "meta.json entry is not a blob"));
  auto* blob = reinterpret_cast<git_blob*>(blob_obj);
  // The size is tested before the text is parsed, so an oversized document fetched from elsewhere
  // never reaches the JSON reader.
  if (static_cast<std::size_t>(git_blob_rawsize(blob)) > kMaxDocumentBytes) {
    return std::unexpected(malformed(sid, "meta.json is too large"));
  }
  // A view into the blob's own memory, not a copy: owned_blob has to outlive the parse.
  const std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob)),
                              static_cast<std::size_t>(git_blob_rawsize(blob)));
  auto meta = records::from_json<SessionMeta>(text);
  if (!meta) {
    return std::unexpected(SessionMetaError{SessionMetaError::Kind::unreadable_json,
                                            fmt::format("substrate meta for {} failed to parse: {}", sid,
                                                        meta.error().to_string())});
  }
  // Only an exact match is accepted: with version 1 understood here, a document marked 2 is
  // refused, so an update cannot rewrite it and lose what this build does not know.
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
    // An unset title differs from an empty one: setting "" on a document without a title still
    // writes a commit.
    if (meta.title && *meta.title == title) return false;
    meta.title = std::string(title);
    return true;
  });
}

MetaResult<bool> update_session_meta_pull_request(const fs::path& bare, std::string_view sid,
                                                  std::optional<std::int64_t> pr_number,
                                                  std::optional<std::string> pr_url) {
  // Trimmed before the comparison, so that stray whitespace alone makes no new commit. For "
  // pr/7\n", first is 2 and last is 5, and substr(2, 4) gives "pr/7"; a text of whitespace only
  // becomes none.
  if (pr_url) {
    const auto first = pr_url->find_first_not_of(" \t\r\n\f\v");
    const auto last = pr_url->find_last_not_of(" \t\r\n\f\v");
    pr_url = first == std::string::npos ? std::optional<std::string>{} : pr_url->substr(first, last - first + 1);
  }
  return update_meta(bare, sid, "session meta: update pull request", [&](SessionMeta& meta) {
    // Number and address are replaced as a pair. Passing none for either clears the stored value
    // rather than keeping it.
    if (meta.pr_number == pr_number && meta.pr_url == pr_url) return false;
    meta.pr_number = pr_number;
    meta.pr_url = pr_url;
    return true;
  });
}

MetaResult<bool> update_session_meta_agent(const fs::path& bare, std::string_view sid, std::string_view agent_type,
                                           std::string_view cli_session_id) {
  return update_meta(bare, sid, "session meta: update agent", [&](SessionMeta& meta) {
    std::optional<std::string> cli;
    // An empty id is stored as none, so repeating an update without a conversation id compares
    // equal and writes nothing.
    if (!cli_session_id.empty()) cli = std::string(cli_session_id);
    if (meta.agent_type == agent_type && meta.cli_session_id == cli) return false;
    meta.agent_type = std::string(agent_type);
    meta.cli_session_id = std::move(cli);
    return true;
  });
}

MetaResult<bool> update_session_meta_issue(const fs::path& bare, std::string_view sid, std::string_view issue_id,
                                           std::string_view issue_url) {
  return update_meta(bare, sid, "session meta: update issue", [&](SessionMeta& meta) {
    // An unset field equals no string, not even an empty one, so the first link is always written.
    if (meta.issue_id == issue_id && meta.issue_url == issue_url) return false;
    meta.issue_id = std::string(issue_id);
    meta.issue_url = std::string(issue_url);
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
  // Whether anything changed is dropped: a name already in place counts as success.
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// Whether a file `name` with the status `st` is a loose ref: a regular file
// long enough to hold an object id, not a lock.
bool is_loose_ref(const struct stat& st, std::string_view name) {
  // A SHA-1 object id takes 40 hex digits, so an empty or cut-off file does not count as a ref.
  constexpr off_t kObjectIdLength = 40;
  return !name.ends_with(".lock") && S_ISREG(st.st_mode) && st.st_size >= kObjectIdLength;
}

}  // namespace

// The name is resolved against the open folder and may itself hold a slash, as in an entry
// followed by "/meta". The lock suffix is tested first, which spares such files the stat.
std::optional<files::FileStamp> loose_ref_at(int folder, const std::string& name) {
  struct stat st {};
  if (name.ends_with(".lock") || ::fstatat(folder, name.c_str(), &st, 0) != 0) return std::nullopt;
  if (!is_loose_ref(st, name)) return std::nullopt;
  return files::stamp_of(st);
}

// A folder that is missing or cannot be opened gives an empty list, not an error. The names come
// in the order the file system returns them, so callers that need an order must sort.
std::vector<std::string> loose_refs_in(const fs::path& path, const std::string& suffix,
                                       std::vector<std::pair<std::string, files::FileStamp>>* stamps) {
  std::vector<std::string> refs;
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return refs;
  // fdopendir takes over the descriptor it is given and closedir closes it; the duplicate leaves
  // `folder` free for the stat calls and for its own close.
  const int listing_fd = ::dup(folder);
  DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
  if (listing == nullptr) {
    if (listing_fd >= 0) ::close(listing_fd);
    ::close(folder);
    return refs;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto ref = loose_ref_at(folder, name + suffix);
    // Must run before the next line, which moves the name away. Entries that are no ref get a
    // default stamp, so a caller can still see that they were there.
    if (stamps != nullptr) stamps->emplace_back(name, ref.value_or(files::FileStamp{}));
    if (ref) refs.push_back(std::move(name));
  }
  ::closedir(listing);
  ::close(folder);
  return refs;
}

bool session_ref_exists(git_repository* repo, const std::string& name) {
  if (const char* common = git_repository_commondir(repo)) {
    struct stat st {};
    const fs::path loose = fs::path(common) / name;
    // Whatever sits at the loose path decides alone: something there that is no ref answers false,
    // even if the packed refs hold the name. live_session_sids_in applies the same shadowing.
    if (::stat(loose.c_str(), &st) == 0) return is_loose_ref(st, loose.filename().native());
  }
  // No loose file: the packed refs tell.
  git_oid oid{};
  return git_reference_name_to_id(&oid, repo, name.c_str()) == 0;
}

bool is_live_session(git_repository* repo, std::string_view sid) {
  return session_ref_exists(repo, meta_ref_name(sid)) && !session_ref_exists(repo, tombstone_ref_name(sid));
}

namespace {

// The session and tombstone refs the packed refs hold, by the names of
// their sessions; none when the packed refs cannot be read.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> packed_session_refs(const fs::path& common) {
  // 256 shifted by 20 is 268,435,456 bytes, or 256 MiB; a larger file counts as unreadable.
  constexpr std::size_t kMaxPackedRefs = std::size_t{256} << 20;
  std::pair<std::vector<std::string>, std::vector<std::string>> found;
  const fs::path packed = common / "packed-refs";
  std::error_code ec;
  // No packed-refs file is normal and means no packed refs. If the check itself fails, the read
  // below is tried, and its failure is what gets reported.
  if (!fs::exists(packed, ec) && !ec) return found;
  auto text = files::read_file(packed, kMaxPackedRefs);
  if (!text) return std::nullopt;
  const std::string tomb_prefix = tombstone_ref_name("");
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves `rest` empty, which ends the loop after that line is
    // handled.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Lines starting with '#' are the file's header, and those with '^' give the object a tag
    // above them points to; neither names a ref.
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view n = line.substr(space + 1);
    // The prefix "refs/quaverlin/sessions/" is 24 characters, the short id 13 and "/meta" 5, which
    // makes 42. Other refs of a session, or ids of another length, fail the test; substr(24, 13)
    // then cuts out the id.
    if (n.size() == 42 && n.starts_with(kSessionsPrefix) && n.ends_with("/meta")) {
      found.first.emplace_back(n.substr(24, 13));
    } else if (n.starts_with(tomb_prefix)) {
      found.second.emplace_back(n.substr(tomb_prefix.size()));
    }
  }
  return found;
}

}  // namespace

MetaResult<std::vector<std::string>> live_session_sids(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (common == nullptr) return std::unexpected(malformed("", "repository without a common folder"));
  return live_session_sids_in(common, nullptr);
}

MetaResult<std::vector<std::string>> live_session_sids_in(const fs::path& root,
                                                          std::vector<std::pair<std::string, files::FileStamp>>* meta_stamps) {
  // Both loose folders are listed before the packed refs are read: a
  // packing writes the packed refs before it prunes the loose ones, so a ref
  // pruned between the listings is found packed.
  std::vector<std::string> sids;
  for (auto& sid : loose_refs_in(root / "refs" / "quaverlin" / "sessions", "/meta", meta_stamps)) {
    // Folders whose name is not of the id's length are dropped from the result, though meta_stamps
    // still receives them.
    if (sid.size() == kShortSidLength) sids.push_back(std::move(sid));
  }
  std::vector<std::string> tombstones = loose_refs_in(root / "refs" / "quaverlin" / "deleted", "", nullptr);
  auto packed = packed_session_refs(root);
  // A partial answer would be wrong in both directions: packed sessions would be missing, and a
  // deleted session whose tombstone is packed would look live.
  if (!packed) return std::unexpected(malformed("", "packed refs unreadable"));
  // A loose file shadows the packed ref of its name, ref or not.
  auto loose = [&root](const std::string& name) {
    struct stat st {};
    return ::stat((root / name).c_str(), &st) == 0;
  };
  for (auto& sid : packed->first) {
    // A loose ref was normally listed above already, and a loose file that is no ref hides the
    // packed one, so either way the packed name is not added.
    if (!loose(meta_ref_name(sid))) sids.push_back(std::move(sid));
  }
  for (auto& sid : packed->second) {
    if (!loose(tombstone_ref_name(sid))) tombstones.push_back(std::move(sid));
  }
  std::sort(sids.begin(), sids.end());
  // A packing that runs between the listing and the read can yield one id twice: seen loose at
  // first, then found packed with its loose file pruned.
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  // binary_search below needs this order. Repeated tombstones do no harm there, so they are not
  // removed.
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
    // One unreadable document does not fail the listing. A session whose meta ref goes away after
    // the names were listed is skipped the same way, so the result may be shorter than the list of
    // ids.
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
  // The label appears only in the warning for a skipped session, to tell which walk met it.
  return walk_session_metas(repo->get(), "ref-walk");
}

}  // namespace quaverlin::substrate
