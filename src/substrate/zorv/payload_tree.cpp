/*
 * Combines payload trees inside the git object store and moves them between git and a folder on
 * disk. Laying a folder or a second tree over a base works the same way in both cases: a tree
 * builder seeded with the base takes the new entries, while history folders start again from
 * nothing. The complete payload of a commit comes from replaying its first-parent chain through
 * that overlay. Two process-wide maps, each under its own mutex, save repeated work: finished
 * trees by payload commit, and stored blobs by file identity. Chunk readers pick and order chunks
 * by ordinal and leave them encoded; the join functions decode them.
 */
#include "substrate/zorv/payload_tree.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "substrate/file_bytes.hpp"
#include "substrate/refs.hpp"
#include "substrate/tree_names.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "text/utf8.hpp"

namespace quaverlin::substrate::zorv {

namespace fs = std::filesystem;

namespace {

// These folders are replaced whole in every combination here. Merging them name by name would
// leave chunks of an older, longer history behind the chunks of the new one.
bool is_history_folder(std::string_view name) { return name == "agent-history" || name == "terminal-history"; }

// The outcome goes into rc and the pointer is null on failure, so callers test rc before they
// touch the object.
GitPtr<git_object> lookup_object(git_repository* repo, const git_oid* id, git_object_t type, int& rc) {
  git_object* obj = nullptr;
  rc = git_object_lookup(&obj, repo, id, type);
  return GitPtr<git_object>(obj);
}

// Picks the blobs whose names parse as a chunk ordinal with this extension and returns them in
// ordinal order, still in their stored encoding. Other names and folders are passed over; an
// object that cannot be loaded fails the whole call under the caller's label.
PayloadResult<std::vector<ChunkFile>> chunks_of_tree(git_repository* repo, const git_tree* folder,
                                                     std::string_view extension, std::string_view label,
                                                     const git_tree* exclude = nullptr) {
  std::vector<ChunkFile> chunks;
  const std::size_t count = git_tree_entrycount(folder);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(folder, i);
    const std::string_view name = git_tree_entry_name(entry);
    if (!text::is_valid_utf8(name)) continue;
    const auto ordinal = parse_chunk_ordinal(name, extension);
    if (!ordinal) continue;
    if (exclude != nullptr && git_tree_entry_byname(exclude, std::string(name).c_str()) != nullptr) continue;
    int rc = 0;
    auto obj = lookup_object(repo, git_tree_entry_id(entry), GIT_OBJECT_ANY, rc);
    if (rc != 0) return payload_fail(PayloadError::git(label, rc));
    if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) continue;
    auto* blob = reinterpret_cast<git_blob*>(obj.get());
    // The bytes are copied because the blob's buffer belongs to obj, which is freed at the end of
    // this pass.
    chunks.push_back({*ordinal, std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                                            static_cast<std::size_t>(git_blob_rawsize(blob)))});
  }
  // Git orders entries by bytes, which puts "10000.cast" before "9999.cast", so the numeric sort
  // is needed once names outgrow four digits. Names with the same value, such as "0001" and
  // "00001", keep their tree order.
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  return chunks;
}

// Completed payload trees by repository and payload commit: payload commits
// never change, so a session's later checkpoints reuse the earlier work.
std::mutex complete_cache_mutex;
// Keyed by repository key and commit id in hex; read and written only with complete_cache_mutex
// held.
std::map<std::pair<std::string, std::string>, git_oid> complete_cache;

// The common directory is the same for all linked worktrees of a repository, so they share cache
// entries. Two separate repositories get different keys, which matters because a remembered id is
// of use only where its object is stored.
std::string repository_key(git_repository* repo) { return std::string(environment::git_text(git_repository_commondir(repo))); }

// Blobs already stored for unchanged files of a session-state folder, known
// by the file's identity on disk, so a long session's earlier recording
// chunks are not read and encoded again for every checkpoint. Chunk files are
// replaced by rename, so a rewritten file never keeps its inode and time.
struct StoredFile {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  git_oid blob{};
};
std::mutex stored_files_mutex;
// Keyed by repository key and file path. The blob id is that of the encoded content, and the path
// also fixes the folder name from which the encoding was chosen.
std::map<std::pair<std::string, std::string>, StoredFile> stored_files;

// Uses lstat, so a link would be described itself and not its target. Seconds and nanoseconds are
// joined into one number: 5 s and 20 ns give 5000000020. The blob id stays zeroed until
// remember_blob fills it in.
std::optional<StoredFile> identity_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return StoredFile{static_cast<std::uintmax_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<std::uint64_t>(st.st_ino), {}};
}

std::optional<git_oid> known_blob(const std::string& repo_key, const fs::path& file, const StoredFile& now) {
  std::lock_guard lock(stored_files_mutex);
  auto it = stored_files.find({repo_key, file.string()});
  if (it == stored_files.end()) return std::nullopt;
  const auto& was = it->second;
  // Size, time and inode must all agree. Any difference counts as a new file, which costs one more
  // read and encoding but never brings back an old blob for it.
  if (was.size != now.size || was.mtime_ns != now.mtime_ns || was.inode != now.inode) return std::nullopt;
  return was.blob;
}

void remember_blob(const std::string& repo_key, const fs::path& file, StoredFile identity, const git_oid& blob) {
  identity.blob = blob;
  std::lock_guard lock(stored_files_mutex);
  stored_files[{repo_key, file.string()}] = identity;
}

}  // namespace

bool is_plain_entry_name(std::string_view name) {
  if (!is_safe_tree_entry_name(name)) return false;
  // Git accepts both characters in an entry name, but on Windows a backslash parts folders and a
  // colon can name a drive, so such a name could not stand for one plain item there.
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  return text::is_valid_utf8(name);
}

PayloadResult<GitPtr<git_commit>> find_payload_commit(git_repository* repo, std::string_view sid,
                                                      std::string_view checkpoint_hex) {
  git_reference* ref = nullptr;
  // A null commit inside a successful result means there is no payload to find; callers have to
  // test for it separately from the error case.
  if (git_reference_lookup(&ref, repo, payload_ref_name(sid, checkpoint_hex).c_str()) != 0) {
    return GitPtr<git_commit>{};
  }
  GitPtr<git_reference> owned(ref);
  git_object* obj = nullptr;
  if (int rc = git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT); rc != 0) {
    return payload_fail(PayloadError::git("peel payload ref", rc));
  }
  // Peeling hands out an object of its own, so the commit stays valid after the reference is freed
  // on return.
  return GitPtr<git_commit>(reinterpret_cast<git_commit*>(obj));
}

// A missing path and a path that leads to something other than a blob both give none; only git
// failures become errors. An empty blob gives an empty string, which is not the same as none.
PayloadResult<std::optional<std::string>> read_blob_at_path(git_repository* repo, const git_tree* tree,
                                                            const std::string& path) {
  git_tree_entry* entry = nullptr;
  int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>{};
  if (rc != 0) return payload_fail(PayloadError::git("lookup blob path", rc));
  // An entry found by path is a copy the caller must free, unlike entries found by name or index,
  // which belong to their tree.
  GitPtr<git_tree_entry> owned(entry);
  auto obj = lookup_object(repo, git_tree_entry_id(entry), GIT_OBJECT_ANY, rc);
  if (rc != 0) return payload_fail(PayloadError::git("load blob path object", rc));
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) return std::optional<std::string>{};
  auto* blob = reinterpret_cast<git_blob*>(obj.get());
  return std::optional<std::string>(std::in_place, static_cast<const char*>(git_blob_rawcontent(blob)),
                                    static_cast<std::size_t>(git_blob_rawsize(blob)));
}

PayloadResult<GitPtr<git_tree>> find_tree_at_path(git_repository* repo, const git_tree* tree,
                                                  const std::string& path) {
  git_tree_entry* entry = nullptr;
  int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) return GitPtr<git_tree>{};
  if (rc != 0) return payload_fail(PayloadError::git("lookup tree path", rc));
  GitPtr<git_tree_entry> owned(entry);
  auto obj = lookup_object(repo, git_tree_entry_id(entry), GIT_OBJECT_ANY, rc);
  if (rc != 0) return payload_fail(PayloadError::git("load tree path object", rc));
  git_object* peeled = nullptr;
  // A file at this path cannot be peeled to a tree and is reported like a missing folder, with a
  // null tree.
  if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_TREE) != 0) return GitPtr<git_tree>{};
  return GitPtr<git_tree>(reinterpret_cast<git_tree*>(peeled));
}

// Goes from path to folder to ordered chunks to one decoded text. None means either that the
// folder is missing or that its chunks hold no text.
PayloadResult<std::optional<std::string>> read_history_chunks_at_path(git_repository* repo, const git_tree* tree,
                                                                      const std::string& path,
                                                                      std::string_view label) {
  auto folder = find_tree_at_path(repo, tree, path);
  if (!folder) return payload_fail(folder.error());
  if (!*folder) return std::optional<std::string>{};
  auto chunks = chunks_of_tree(repo, folder->get(), "jsonl", label);
  if (!chunks) return payload_fail(chunks.error());
  return join_history_chunks(*chunks);
}

// Returns the chunks undecoded, in the form join_recording_chunks takes; a missing folder is an
// empty list.
PayloadResult<std::vector<ChunkFile>> collect_recording_chunks(git_repository* repo, const git_tree* tree,
                                                               const std::string& path) {
  auto folder = find_tree_at_path(repo, tree, path);
  if (!folder) return payload_fail(folder.error());
  if (!*folder) return std::vector<ChunkFile>{};
  return chunks_of_tree(repo, folder->get(), "cast", "load recording chunk object");
}

// The counterpart of chunks_of_tree for a folder on disk, with the same name rule and the same
// order, so both results can go to the same join functions. A folder that does not exist yet is an
// empty list, while any other failure to open it is an error.
PayloadResult<std::vector<ChunkFile>> list_chunk_files(const fs::path& folder, std::string_view extension) {
  std::vector<ChunkFile> chunks;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return chunks;
  if (ec) return payload_fail(payload_io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The entry itself is examined and not what it points to, so a link to a regular file is
    // skipped.
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    const auto ordinal = parse_chunk_ordinal(name, extension);
    if (!ordinal) continue;
    auto bytes = read_file_bytes(it->path());
    if (!bytes) return payload_fail(payload_io_error(it->path(), bytes.error()));
    chunks.push_back({*ordinal, std::move(*bytes)});
  }
  if (ec) return payload_fail(payload_io_error(folder, ec));
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  return chunks;
}

// Keeps every chunk on lines of its own, so the last line of one cannot run into the first of the
// next. With out "a" and chunk "b" the result is "a\nb\n". An empty chunk adds nothing, not even a
// line feed.
void append_jsonl_chunk(std::string& out, std::string_view chunk) {
  if (chunk.empty()) return;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(chunk);
  if (out.back() != '\n') out.push_back('\n');
}

// Chunks are joined in the order given, so the caller has to pass them sorted. One chunk that
// fails to decode fails the whole join, and an empty result is none.
PayloadResult<std::optional<std::string>> join_history_chunks(const std::vector<ChunkFile>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) {
    auto text = decode_payload_blob(chunk.bytes);
    if (!text) return payload_fail(PayloadError::codec(text.error()));
    append_jsonl_chunk(out, *text);
  }
  if (out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(out));
}

// Rebuilds one recording from chunks that each carry the header. The first text is kept whole and
// later ones lose their header line: "{h}\nA\n" and "{h}\nB\n" become "{h}\nA\nB\n". The tail is
// already plain text and follows the same rule without decoding.
PayloadResult<std::optional<std::string>> join_recording_chunks(const std::vector<ChunkFile>& chunks,
                                                                std::string_view tail) {
  std::string out;
  auto append = [&](std::string_view text) {
    if (text.empty()) return;
    if (out.empty()) {
      out.append(text);
    } else if (text.front() == '{') {
      const auto nl = text.find('\n');
      if (nl != std::string_view::npos) out.append(text.substr(nl + 1));
    } else {
      out.append(text);
    }
  };
  for (const auto& chunk : chunks) {
    auto text = decode_recording_plan(chunk.bytes);
    if (!text) return payload_fail(PayloadError::codec(text.error()));
    append(*text);
  }
  append(tail);
  if (out.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(out));
}

namespace {

// A builder made over a base starts with all of its entries, which is how untouched names survive;
// a null base gives an empty builder.
PayloadResult<GitPtr<git_treebuilder>> builder_over(git_repository* repo, const git_tree* base) {
  git_treebuilder* tb = nullptr;
  if (int rc = git_treebuilder_new(&tb, repo, base); rc != 0) {
    return payload_fail(PayloadError::git("create payload treebuilder", rc));
  }
  return GitPtr<git_treebuilder>(tb);
}

PayloadResult<std::optional<git_oid>> finish(git_treebuilder* tb) {
  // An empty folder is reported as none and not written as an empty tree, so the caller can leave
  // its name out.
  if (git_treebuilder_entrycount(tb) == 0) return std::optional<git_oid>{};
  git_oid id{};
  if (int rc = git_treebuilder_write(&id, tb); rc != 0) return payload_fail(PayloadError::git("write payload tree", rc));
  return std::optional<git_oid>(id);
}

// Null stands for "nothing to merge with", which covers a missing base, a missing name and a name
// that is not a folder. Passing it on makes the next level start from an empty builder.
GitPtr<git_tree> subtree_of(git_repository* repo, const git_tree* base, const std::string& name) {
  if (base == nullptr) return nullptr;
  const git_tree_entry* entry = git_tree_entry_byname(base, name.c_str());
  if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_TREE) return nullptr;
  git_tree* tree = nullptr;
  if (git_tree_lookup(&tree, repo, git_tree_entry_id(entry)) != 0) return nullptr;
  return GitPtr<git_tree>(tree);
}

PayloadResult<void> put_tree(git_treebuilder* tb, const std::string& name, const std::optional<git_oid>& tree) {
  if (!tree) {
    // Removing a name the builder does not hold is an error in libgit2, so its presence is checked
    // first.
    if (git_treebuilder_get(tb, name.c_str()) != nullptr) git_treebuilder_remove(tb, name.c_str());
    return {};
  }
  if (int rc = git_treebuilder_insert(nullptr, tb, name.c_str(), &*tree, GIT_FILEMODE_TREE); rc != 0) {
    return payload_fail(PayloadError::git("insert payload tree", rc));
  }
  return {};
}

}  // namespace

namespace {

// Asks the object database without loading the object. The database handle is a counted reference
// and has to be released. A false answer only makes build_payload_tree read and store the file
// again.
bool blob_exists(git_repository* repo, const git_oid& id) {
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) return false;
  GitPtr<git_odb> owned(odb);
  return git_odb_exists(odb, &id) == 1;
}

}  // namespace

PayloadResult<std::optional<git_oid>> build_payload_tree(git_repository* repo, const git_tree* base,
                                                         const fs::path& folder) {
  auto tb = builder_over(repo, base);
  if (!tb) return payload_fail(tb.error());
  // Taken from this folder's own name, so each level of the recursion chooses the encoding for the
  // files directly inside it.
  const auto kind = payload_blob_kind_of_folder(folder.filename().string());
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return payload_fail(payload_io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    const auto status = it->symlink_status(ec);
    if (ec) return payload_fail(payload_io_error(it->path(), ec));
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // With agent-history 0001 to 0003 in the base and only 0001 on disk, the result holds just
      // 0001. An empty history folder on disk removes the base's, whereas one absent from disk is
      // never visited here and the base's stays.
      auto sub_base = is_history_folder(name) ? nullptr : subtree_of(repo, base, name);
      auto sub = build_payload_tree(repo, sub_base.get(), it->path());
      if (!sub) return payload_fail(sub.error());
      if (auto r = put_tree(tb->get(), name, *sub); !r) return payload_fail(r.error());
      continue;
    }
    // The identity is taken before the bytes are read. If the file is replaced in between, the new
    // blob is remembered under the old identity, which the next run will not match.
    const auto identity = identity_of(it->path());
    std::optional<git_oid> known;
    if (identity) known = known_blob(repository_key(repo), it->path(), *identity);
    git_oid blob{};
    // A blob the base already holds under this name exists for sure; any
    // other remembered blob is checked in the object store first.
    const git_tree_entry* in_base = base != nullptr ? git_tree_entry_byname(base, name.c_str()) : nullptr;
    const bool known_in_base = known && in_base != nullptr && git_oid_equal(git_tree_entry_id(in_base), &*known);
    if (known && (known_in_base || blob_exists(repo, *known))) {
      blob = *known;
    } else {
      auto bytes = read_file_bytes(it->path());
      if (!bytes) return payload_fail(payload_io_error(it->path(), bytes.error()));
      auto encoded = recompact_payload_blob(kind, *bytes);
      if (!encoded) return payload_fail(encoded.error());
      // No value from the encoder means the file's bytes are stored unchanged.
      const std::string& stored = *encoded ? **encoded : *bytes;
      if (int rc = git_blob_create_from_buffer(&blob, repo, stored.data(), stored.size()); rc != 0) {
        return payload_fail(PayloadError::git("write payload blob", rc));
      }
      if (identity) remember_blob(repository_key(repo), it->path(), *identity, blob);
    }
    // Inserting under an existing name replaces the base's entry.
    if (int rc = git_treebuilder_insert(nullptr, tb->get(), name.c_str(), &blob, GIT_FILEMODE_BLOB); rc != 0) {
      return payload_fail(PayloadError::git("insert payload blob", rc));
    }
  }
  if (ec) return payload_fail(payload_io_error(folder, ec));
  return finish(tb->get());
}

// Walks only the entries of own; names found only in the base are already in the builder. Entries
// that are neither trees nor blobs, such as submodule links, are left out, and blobs are written
// with the plain file mode whatever mode they had.
PayloadResult<std::optional<git_oid>> overlay_payload_tree(git_repository* repo, const git_tree* base,
                                                           const git_tree* own) {
  auto tb = builder_over(repo, base);
  if (!tb) return payload_fail(tb.error());
  const std::size_t count = git_tree_entrycount(own);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(own, i);
    const std::string name = git_tree_entry_name(entry);
    if (!is_plain_entry_name(name)) continue;
    const auto type = git_tree_entry_type(entry);
    if (type == GIT_OBJECT_TREE) {
      git_tree* sub_own = nullptr;
      if (int rc = git_tree_lookup(&sub_own, repo, git_tree_entry_id(entry)); rc != 0) {
        return payload_fail(PayloadError::git("load payload overlay object", rc));
      }
      GitPtr<git_tree> owned(sub_own);
      auto sub_base = is_history_folder(name) ? nullptr : subtree_of(repo, base, name);
      std::optional<git_oid> merged;
      if (sub_base == nullptr) {
        // Nothing under it to merge with: the tree is taken as it is.
        merged = *git_tree_entry_id(entry);
        // An empty tree counts as nothing, so put_tree drops the name. For a history folder this
        // also clears the chunks the base brought in.
        if (git_tree_entrycount(sub_own) == 0) merged.reset();
      } else {
        auto sub = overlay_payload_tree(repo, sub_base.get(), sub_own);
        if (!sub) return payload_fail(sub.error());
        merged = *sub;
      }
      if (auto r = put_tree(tb->get(), name, merged); !r) return payload_fail(r.error());
    } else if (type == GIT_OBJECT_BLOB) {
      if (int rc = git_treebuilder_insert(nullptr, tb->get(), name.c_str(), git_tree_entry_id(entry),
                                          GIT_FILEMODE_BLOB);
          rc != 0) {
        return payload_fail(PayloadError::git("insert payload blob", rc));
      }
    }
  }
  return finish(tb->get());
}

// Collects commits from the payload back to a cached ancestor or the root, then overlays their
// trees from oldest to newest. For C3 over C2 over C1 with C1 cached, the chain ends as C3, C2; C2
// is laid over the tree of C1, and C3 over that result.
PayloadResult<std::optional<git_oid>> complete_payload_tree(git_repository* repo, const git_commit* payload) {
  const std::string repo_key = repository_key(repo);
  // The first-parent chain down to a payload already completed (or the root).
  std::vector<GitPtr<git_commit>> chain;
  std::optional<git_oid> complete;
  {
    git_commit* copy = nullptr;
    // The chain frees each of its commits, so it needs a handle of its own here; the caller keeps
    // the one it passed in.
    git_commit_dup(&copy, const_cast<git_commit*>(payload));
    chain.emplace_back(copy);
  }
  while (true) {
    const git_commit* top = chain.back().get();
    {
      std::lock_guard lock(complete_cache_mutex);
      auto it = complete_cache.find({repo_key, environment::oid_hex(*git_commit_id(top))});
      if (it != complete_cache.end()) {
        complete = it->second;
        // The cached commit leaves the chain because its tree is already the starting point. When
        // the payload itself was cached the chain is now empty and the loop below does nothing.
        chain.pop_back();
        break;
      }
    }
    git_commit* parent = nullptr;
    if (git_commit_parentcount(top) == 0 || git_commit_parent(&parent, top, 0) != 0) break;
    chain.emplace_back(parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    git_tree* own = nullptr;
    if (int rc = git_commit_tree(&own, it->get()); rc != 0) return payload_fail(PayloadError::git("payload commit tree", rc));
    GitPtr<git_tree> owned(own);
    if (!complete) {
      // The oldest commit has nothing below it, so its own tree is complete. The same holds after
      // a merge that left nothing.
      complete = *git_tree_id(own);
    } else {
      git_tree* base = nullptr;
      if (int rc = git_tree_lookup(&base, repo, &*complete); rc != 0) {
        return payload_fail(PayloadError::git("load complete payload tree", rc));
      }
      GitPtr<git_tree> owned_base(base);
      auto merged = overlay_payload_tree(repo, base, own);
      if (!merged) return payload_fail(merged.error());
      complete = *merged;
    }
    if (complete) {
      // The lock covers just the map access, not the merging. Two threads may work out the same
      // commit at once, but equal trees have equal ids, so the second store changes nothing.
      std::lock_guard lock(complete_cache_mutex);
      complete_cache[{repo_key, environment::oid_hex(*git_commit_id(it->get()))}] = *complete;
    }
  }
  return complete;
}

// The pairing is not checked. A wrong tree would be returned for this commit and carried into
// every descendant completed from it later.
void remember_complete_payload_tree(git_repository* repo, const git_oid& payload, const git_oid& tree) {
  std::lock_guard lock(complete_cache_mutex);
  complete_cache[{repository_key(repo), environment::oid_hex(payload)}] = tree;
}

// Writes over what the folder holds: files of the same name are replaced, and files the tree does
// not name stay, apart from history folders when replace_histories is set.
PayloadResult<void> materialize_payload_tree(git_repository* repo, const git_tree* tree, const fs::path& folder,
                                             bool replace_histories) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return payload_fail(payload_io_error(folder, ec));
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    const std::string name = git_tree_entry_name(entry);
    if (!is_plain_entry_name(name)) continue;
    const fs::path target = folder / name;
    int rc = 0;
    auto obj = lookup_object(repo, git_tree_entry_id(entry), GIT_OBJECT_ANY, rc);
    if (rc != 0) return payload_fail(PayloadError::git("load payload tree object", rc));
    // A link planted where an item goes is replaced, never followed.
    const auto status = fs::symlink_status(target, ec);
    if (!ec && fs::is_symlink(status)) fs::remove(target, ec);
    if (git_object_type(obj.get()) == GIT_OBJECT_TREE) {
      if (replace_histories && is_history_folder(name)) {
        // With 0001 to 0005 on disk and 0001 to 0002 in the tree, writing without this removal
        // would leave 0003 to 0005 as a false end of the history.
        fs::remove_all(target, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return payload_fail(payload_io_error(target, ec));
      }
      auto r = materialize_payload_tree(repo, reinterpret_cast<git_tree*>(obj.get()), target, replace_histories);
      if (!r) return r;
    } else if (git_object_type(obj.get()) == GIT_OBJECT_BLOB) {
      auto* blob = reinterpret_cast<git_blob*>(obj.get());
      const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                                   static_cast<std::size_t>(git_blob_rawsize(blob)));
      if (auto werr = write_file_bytes(target, bytes)) return payload_fail(payload_io_error(target, werr));
    }
  }
  return {};
}

}  // namespace quaverlin::substrate::zorv
