/*
 * Pushes refspecs to the remote named origin and lists the refs it holds, through libgit2. Both
 * push entry points end in push_refspecs, which swaps bare object ids for temporary refs, hands
 * the library a callback state and pushes everything in one go. The outcome is then read back from
 * that state: a ref that was not where the caller expected it, a library error, or the refusals
 * gathered per ref. A listing opens its own connection and copies what origin advertises into a
 * map; looking up a single ref runs a full listing and picks one entry.
 */
#include "substrate/publish/origin.hpp"

#include "environment/fetch_turn.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/remote_proxy.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::substrate::publish {

using environment::GitPtr;

namespace {

// Only a full-length lowercase hex id counts. A shortened id, or one with uppercase digits, is
// taken for a ref name and goes to the push unchanged. Because of this check, rewrite can parse
// the id without looking at the parser's result.
bool is_object_id(std::string_view text) {
  if (text.size() != GIT_OID_HEXSZ) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The git library pushes only from refs: an object id as a source is pushed
// through a local ref made for the push and removed after it.
class PushSources {
 public:
  explicit PushSources(git_repository* repo) : repo_(repo) {}
  PushSources(const PushSources&) = delete;
  PushSources& operator=(const PushSources&) = delete;
  // Runs on every return from push_refspecs, also when a later spec could not be rewritten, so
  // refs made for the earlier specs go too. A ref that can no longer be looked up is skipped.
  ~PushSources() {
    for (const auto& name : created_) {
      git_reference* ref = nullptr;
      if (git_reference_lookup(&ref, repo_, name.c_str()) == 0) {
        git_reference_delete(ref);
        git_reference_free(ref);
      }
    }
  }
  // Turns "+<id>:refs/heads/x" into "+refs/quaverlin/local/push-source/<short sid>:refs/heads/x",
  // keeping the force mark and the destination. A spec without a colon, with a ref name as its
  // source, or with an empty source (a deletion such as ":refs/heads/x") comes back as it was.
  PublishResult<std::string> rewrite(const std::string& spec) {
    const bool force = spec.starts_with('+');
    const auto colon = spec.find(':');
    if (colon == std::string::npos) return spec;
    // The length leaves out the force mark: in "+abc:dst" the colon is at 4, so 3 characters are
    // taken from index 1; in "abc:dst" it is at 3, so 3 are taken from index 0.
    const std::string source = spec.substr(force ? 1 : 0, colon - (force ? 1 : 0));
    if (!is_object_id(source)) return spec;
    git_oid id{};
    git_oid_fromstr(&id, source.c_str());
    const std::string name = "refs/quaverlin/local/push-source/" + new_short_sid();
    git_reference* ref = nullptr;
    // The 0 means no overwriting: if a ref of this name already exists, the push fails rather than
    // taking over a ref that the destructor would then delete.
    if (int rc = git_reference_create(&ref, repo_, name.c_str(), &id, 0, "substrate push: source"); rc != 0) {
      return publish_fail(PublishError::git("remote.push", rc));
    }
    git_reference_free(ref);
    // Noted only once the ref exists, so the destructor deletes nothing this object did not
    // create.
    created_.push_back(name);
    return (force ? "+" : "") + name + spec.substr(colon);
  }

 private:
  git_repository* repo_;
  std::vector<std::string> created_;
};

// The callbacks' payload for a push that expects origin's refs at given ids.
struct ExpectingPushState : environment::RemoteCallbackState {
  ExpectingPushState(const environment::ForgeTokenLookup& tokens, const RemoteRefMap& expected)
      : RemoteCallbackState(tokens), expected(&expected) {}
  // Not owned: the map has to outlive the push, since the callback reads it through this pointer.
  const RemoteRefMap* expected;
  // Unset means no difference was seen; set but empty means origin has no such ref.
  std::optional<std::string> found;  // what origin held instead, when it differed
};

// Called with origin's current value of each ref about to be updated: a
// value other than the expected one ends the push before anything is sent.
int check_expected_refs(const git_push_update** updates, std::size_t count, void* payload) {
  // The cast holds only when the payload really is an ExpectingPushState, so this callback is
  // installed only by push_refspecs, which builds one.
  auto* state = static_cast<ExpectingPushState*>(static_cast<environment::RemoteCallbackState*>(payload));
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = state->expected->find(updates[i]->dst_refname);
    // Refs the caller named no expectation for are not compared and go by the ordinary push rules.
    if (it == state->expected->end()) continue;
    // A zero id means origin lacks the ref. It becomes an empty string, the form the expected map
    // uses for an absent ref.
    const std::string now = git_oid_is_zero(&updates[i]->src) ? std::string() : environment::oid_hex(updates[i]->src);
    if (now != it->second) {
      // Stored before the error return, because this value is how push_refspecs tells a failed
      // expectation from a failed push. The first difference ends the check.
      state->found = now;
      return GIT_EUSER;
    }
  }
  return 0;
}

// Has three outcomes: an unset optional when origin took every ref, a set one when an expectation
// did not hold, and an error for the rest. A null `expected` turns the check off.
PublishResult<std::optional<std::string>> push_refspecs(git_repository* repo, const std::vector<std::string>& refspecs,
                                                        const environment::ForgeTokenLookup& tokens,
                                                        const RemoteRefMap* expected) {
  environment::ensure_git_library();
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, "origin"); rc != 0) {
    return publish_fail(PublishError::git("find_remote(origin) for push", rc));
  }
  GitPtr<git_remote> remote(raw);
  environment::PushRejections rejections;
  // Static because the state keeps the map's address, which must still be valid while the push
  // runs.
  static const RemoteRefMap kNothingExpected;
  ExpectingPushState state(tokens, expected ? *expected : kNothingExpected);
  state.rejections = &rejections;
  git_push_options options = GIT_PUSH_OPTIONS_INIT;
  options.callbacks = environment::remote_callbacks(state);
  if (expected) options.callbacks.push_negotiation = check_expected_refs;
  PushSources sources(repo);
  std::vector<std::string> rewritten;
  for (const auto& spec : refspecs) {
    auto r = sources.rewrite(spec);
    if (!r) return publish_fail(r.error());
    rewritten.push_back(std::move(*r));
  }
  std::vector<const char*> specs;
  // Collected in a second pass: while `rewritten` is still growing it may move its strings, which
  // can leave earlier c_str() pointers dangling.
  for (const auto& s : rewritten) specs.push_back(s.c_str());
  const git_strarray array{const_cast<char**>(specs.data()), specs.size()};
  if (int rc = environment::push_in_turn(remote.get(), &array, &options); rc != 0) {
    // Looked at before the error code is reported: a push stopped by check_expected_refs also
    // returns nonzero, but to the caller it is an answer, not a failure.
    if (state.found) return state.found;
    return publish_fail(PublishError::git("remote.push", rc));
  }
  // A zero return code only says the exchange worked; origin can still have refused single refs,
  // which the callbacks collected.
  auto refused = rejections.all();
  if (refused.empty()) return std::optional<std::string>{};
  return publish_fail(PublishError::push_rejected(std::move(refused), rejections.messages()));
}

}  // namespace

PublishResult<void> push_to_origin(git_repository* repo, const std::vector<std::string>& refspecs,
                                   const environment::ForgeTokenLookup& tokens) {
  auto pushed = push_refspecs(repo, refspecs, tokens, nullptr);
  // The optional inside is dropped: without expectations no callback sets `found`, so it is unset
  // here.
  if (!pushed) return publish_fail(pushed.error());
  return {};
}

PublishResult<std::optional<std::string>> push_to_origin_expecting(git_repository* repo,
                                                                   const std::vector<std::string>& refspecs,
                                                                   const environment::ForgeTokenLookup& tokens,
                                                                   const RemoteRefMap& expected) {
  return push_refspecs(repo, refspecs, tokens, &expected);
}

PublishResult<RemoteRefMap> list_origin_refs(git_repository* repo, const environment::ForgeTokenLookup& tokens) {
  environment::ensure_git_library();
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, "origin"); rc != 0) {
    return publish_fail(PublishError::git("find_remote(origin) for ls-remote", rc));
  }
  GitPtr<git_remote> remote(raw);
  environment::RemoteCallbackState state(tokens);
  git_remote_callbacks callbacks = environment::remote_callbacks(state);
  const char* url = git_remote_url(remote.get());
  const environment::RemoteProxy proxy(url != nullptr ? url : "");
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks, &proxy.options(), nullptr);
      rc != 0) {
    return publish_fail(PublishError::git("remote.connect_auth(Fetch) for ls-remote", rc));
  }
  const git_remote_head** heads = nullptr;
  std::size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote.get()); rc != 0) {
    git_remote_disconnect(remote.get());
    return publish_fail(PublishError::git("remote.list (ls-remote)", rc));
  }
  RemoteRefMap map;
  // The heads belong to the remote, so names and ids are copied into strings before it is freed.
  // Should a name be listed twice, the first entry stays.
  for (std::size_t i = 0; i < count; ++i) map.try_emplace(heads[i]->name, environment::oid_hex(heads[i]->oid));
  git_remote_disconnect(remote.get());
  return map;
}

PublishResult<std::optional<std::string>> list_remote_refs(git_repository* repo, const std::string& ref_name,
                                                           const environment::ForgeTokenLookup& tokens) {
  auto map = list_origin_refs(repo, tokens);
  if (!map) return publish_fail(map.error());
  auto it = map->find(ref_name);
  // A ref origin lacks is a success with an unset optional; errors are kept for a listing that
  // failed.
  if (it == map->end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

}  // namespace quaverlin::substrate::publish
