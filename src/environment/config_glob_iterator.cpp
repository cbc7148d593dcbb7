// Replacement for libgit2's git_config_iterator_glob_new.
//
// Debian's libgit2 1.5 with its PCRE2 back end leaks the PCRE2 match data
// (about 20 KB) for every configuration entry a glob iterator looks at and
// does not match. libgit2 runs such iterators inside every git_remote_lookup,
// git_branch_upstream and remote listing ("url.*.insteadof" and friends), so
// a long-running application that looks at remotes leaks without bound: about
// 74 KB per remote lookup in a nearly empty configuration.
//
// libgit2 calls this public function through its PLT, so the definition below,
// exported from the executable, takes its place: it walks the plain iterator
// and filters names with RE2, which allocates nothing per match.

#include <cstdlib>
#include <memory>
#include <new>

#include <git2.h>
#include <git2/sys/config.h>
#include <re2/re2.h>

#include "environment/git_library.hpp"

namespace quaverlin::environment {
namespace {

struct GlobIterator {
  git_config_iterator base;  // first: libgit2 sees only this part
  git_config_iterator* all = nullptr;
  std::unique_ptr<RE2> pattern;
};

int glob_next(git_config_entry** entry, git_config_iterator* iterator) {
  auto* self = reinterpret_cast<GlobIterator*>(iterator);
  int rc = 0;
  while ((rc = git_config_next(entry, self->all)) == 0) {
    if (RE2::PartialMatch((*entry)->name, *self->pattern)) return 0;
  }
  return rc;
}

void glob_free(git_config_iterator* iterator) {
  auto* self = reinterpret_cast<GlobIterator*>(iterator);
  git_config_iterator_free(self->all);
  delete self;
}

}  // namespace

// Referenced from ensure_git_library so that this object is always linked
// wherever libgit2 is used.
bool config_glob_iterator_installed() { return true; }

}  // namespace quaverlin::environment

extern "C" int git_config_iterator_glob_new(git_config_iterator** out, const git_config* cfg,
                                            const char* regexp) {
  using quaverlin::environment::GlobIterator;
  RE2::Options options;
  options.set_log_errors(false);
  auto pattern = std::make_unique<RE2>(regexp, options);
  if (!pattern->ok()) {
    git_error_set_str(GIT_ERROR_REGEX, pattern->error().c_str());
    return GIT_EINVALIDSPEC;
  }
  auto* self = new (std::nothrow) GlobIterator{};
  if (self == nullptr) return GIT_ERROR;
  if (int rc = git_config_iterator_new(&self->all, cfg); rc < 0) {
    delete self;
    return rc;
  }
  self->pattern = std::move(pattern);
  self->base.next = quaverlin::environment::glob_next;
  self->base.free = quaverlin::environment::glob_free;
  *out = &self->base;
  return 0;
}
