#include "environment/history.hpp"

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "environment/git_cli.hpp"
#include "environment/repo_refs.hpp"
#include "environment/repository.hpp"
#include "environment/rev_list_output.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

void label_branches(git_repository* repo, git_branch_t kind, RefLabels& labels) {
  auto label = [&](git_reference* ref, std::string_view raw_name) {
    std::string name = text::utf8_or_empty(raw_name);
    if (kind == GIT_BRANCH_LOCAL && is_hidden_branch(name)) return;
    if (kind == GIT_BRANCH_REMOTE && (name.find("/HEAD") != std::string::npos || name == "origin/quaverlin/config" ||
                                      name.starts_with("origin/quaverlin/deleted/"))) {
      return;
    }
    const git_oid* target = git_reference_target(ref);
    if (!target) return;
    labels[oid_hex(*target)].push_back(std::move(name));
  };
  // Labels are decoration: branches that can't be listed add none.
  if (!for_each_branch(repo, kind, "Failed to list branches", UnreadableBranch::skip, label)) git_error_clear();
}

// Branches, remote-tracking branches and tags start the history; the
// system's other refs (session records, checkpoints, device markers) hold
// commits of its own that are no one's history.
bool history_ref(std::string_view name) {
  return name.starts_with("refs/heads/") || name.starts_with("refs/remotes/") || name.starts_with("refs/tags/");
}

bool hidden_ref(std::string_view name) {
  return name == "refs/heads/quaverlin/config" || name.starts_with("refs/heads/quaverlin/deleted/") ||
         name == "refs/remotes/origin/quaverlin/config" || name.starts_with("refs/remotes/origin/quaverlin/deleted/");
}

Result<GitPtr<git_revwalk>> new_walk(git_repository* repo) {
  git_revwalk* walk = nullptr;
  if (int rc = git_revwalk_new(&walk, repo); rc < 0) return fail(git_step_error("Failed to create revwalk", rc));
  GitPtr<git_revwalk> owned(walk);
  if (int rc = git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc < 0) {
    return fail(git_step_error("Failed to set sorting", rc));
  }
  return owned;
}

// Calls `visit(name, target)` for every reference that names an object
// directly; one the library cannot read is passed over. The library's code
// when the references cannot be listed at all, else 0.
template <class Visit>
int for_each_direct_ref(git_repository* repo, Visit&& visit) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_new(&raw, repo); rc < 0) return rc;
  GitPtr<git_reference_iterator> it(raw);
  for (;;) {
    git_reference* ref_raw = nullptr;
    int rc = git_reference_next(&ref_raw, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      git_error_clear();
      continue;
    }
    GitPtr<git_reference> ref(ref_raw);
    const git_oid* target = git_reference_target(ref.get());
    if (!target) continue;
    visit(std::string_view(git_reference_name(ref.get())), *target);
  }
  return 0;
}

// Everything but the system's own branches, which are hidden with their history.
Result<void> push_all_refs(git_repository* repo, git_revwalk* walk) {
  if (int rc = git_revwalk_push_head(walk); rc < 0) return fail(git_step_error("Failed to push HEAD", rc));
  const int listed = for_each_direct_ref(repo, [&](std::string_view name, const git_oid& target) {
    if (!history_ref(name)) return;
    int step = hidden_ref(name) ? git_revwalk_hide(walk, &target) : git_revwalk_push(walk, &target);
    if (step < 0) git_error_clear();
  });
  if (listed < 0) return fail(git_step_error("Failed to list references", listed));
  return {};
}

CommitLogEntry log_entry(const git_commit* commit, const RefLabels& labels) {
  CommitLogEntry entry;
  entry.oid = oid_hex(*git_commit_id(commit));
  entry.short_oid = entry.oid.substr(0, 7);
  entry.message = text::utf8_or_empty(git_text(git_commit_message_raw(commit)));
  const git_signature* author = git_commit_author(commit);
  entry.author_name = text::utf8_or_empty(git_text(author->name));
  entry.author_email = text::utf8_or_empty(git_text(author->email));
  entry.author_time = author->when.time;
  for (unsigned i = 0; i < git_commit_parentcount(commit); ++i) {
    entry.parent_oids.push_back(oid_hex(*git_commit_parent_id(commit, i)));
  }
  if (auto it = labels.find(entry.oid); it != labels.end()) entry.refs = it->second;
  return entry;
}

// Walks to the end, counting the commits that pass `passes` and keeping the
// page of them. A filter that needs no commit leaves commits outside the
// page unread.
CommitLogPage page_of_walk(git_repository* repo, git_revwalk* walk, std::uint64_t offset, std::uint64_t limit,
                           const std::function<bool(const git_commit*)>& passes) {
  RefLabels labels = collect_ref_labels(repo);
  CommitLogPage page;
  git_oid id;
  while (git_revwalk_next(&id, walk) == 0) {
    bool in_page = page.total_count >= offset && page.commits.size() < limit;
    GitPtr<git_commit> commit;
    if (passes || in_page) {
      git_commit* raw = nullptr;
      if (git_commit_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        continue;
      }
      commit.reset(raw);
    }
    if (passes && !passes(commit.get())) continue;
    if (in_page) page.commits.push_back(log_entry(commit.get(), labels));
    ++page.total_count;
  }
  git_error_clear();
  page.has_more = page.total_count > offset + page.commits.size();
  return page;
}

// A start of the walk for git: a commit id, "^" before one whose history is
// hidden.
struct WalkStart {
  git_oid commit;
  bool hidden = false;
};

// The commit `id` names, peeled through tags as the library's walk does.
std::optional<git_oid> peel_to_commit(git_repository* repo, const git_oid& id) {
  git_object* object = nullptr;
  if (git_object_lookup(&object, repo, &id, GIT_OBJECT_ANY) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_object* commit = nullptr;
  int rc = git_object_peel(&commit, object, GIT_OBJECT_COMMIT);
  git_object_free(object);
  if (rc < 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_oid out = *git_object_id(commit);
  git_object_free(commit);
  return out;
}

// HEAD and every ref, the system's own branches hidden: the starts the
// library's walk gets from push_all_refs. Nothing when HEAD doesn't resolve
// (the library's walk then reports it).
std::optional<std::vector<WalkStart>> all_ref_starts(git_repository* repo) {
  std::vector<WalkStart> starts;
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") < 0) {
    git_error_clear();
    return std::nullopt;
  }
  auto commit = peel_to_commit(repo, head);
  if (!commit) return std::nullopt;
  starts.push_back({*commit, false});
  const int listed = for_each_direct_ref(repo, [&](std::string_view name, const git_oid& target) {
    if (!history_ref(name)) return;
    if (auto peeled = peel_to_commit(repo, target)) starts.push_back({*peeled, hidden_ref(name)});
  });
  if (listed < 0) {
    git_error_clear();
    return std::nullopt;
  }
  return starts;
}

std::optional<std::string> run_rev_list(git_repository* repo, std::vector<std::string> args, const std::string& starts) {
  const char* workdir = git_repository_workdir(repo);
  std::filesystem::path cwd = workdir ? workdir : git_repository_path(repo);
  args.insert(args.begin(), "rev-list");
  args.push_back("--stdin");
  auto output = run_git({.cwd = cwd, .args = std::move(args), .stdin_text = starts});
  if (!output || !output->success()) return std::nullopt;
  return std::move(output->stdout_text);
}

// The page the library's walk (topological, ties by commit time) gives, from
// git, which reads the commit-graph: the count is one pass over it and the
// page stops after its last commit. git's date order is that same order.
// Nothing when git can't answer.
std::optional<CommitLogPage> page_from_git(git_repository* repo, const std::vector<WalkStart>& starts,
                                           std::uint64_t offset, std::uint64_t limit) {
  std::string input;
  for (const auto& start : starts) {
    if (start.hidden) input += '^';
    input += oid_hex(start.commit);
    input += '\n';
  }
  auto counted = run_rev_list(repo, {"--count"}, input);
  if (!counted) return std::nullopt;
  CommitLogPage page;
  auto total = parse_rev_list_count(*counted);
  if (!total) return std::nullopt;
  page.total_count = *total;
  if (limit > 0 && offset < page.total_count) {
    auto listed = run_rev_list(
        repo, {"--date-order", fmt::format("--skip={}", offset), fmt::format("--max-count={}", limit)}, input);
    if (!listed) return std::nullopt;
    auto ids = parse_rev_list_ids(*listed);
    if (!ids) return std::nullopt;
    RefLabels labels = collect_ref_labels(repo);
    for (const git_oid& id : *ids) {
      git_commit* raw = nullptr;
      if (git_commit_lookup(&raw, repo, &id) < 0) {
        git_error_clear();
        return std::nullopt;
      }
      GitPtr<git_commit> commit(raw);
      page.commits.push_back(log_entry(commit.get(), labels));
    }
  }
  page.has_more = page.total_count > offset + page.commits.size();
  return page;
}

// The object at `path` in `tree`, if any.
std::optional<git_oid> entry_at(const git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  git_oid id = *git_tree_entry_id(entry);
  git_tree_entry_free(entry);
  return id;
}

std::optional<git_oid> entry_in_commit(const git_commit* commit, const std::string& path) {
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) < 0) {
    git_error_clear();
    return std::nullopt;
  }
  auto id = entry_at(tree, path);
  git_tree_free(tree);
  return id;
}

bool touches(const git_commit* commit, const std::string& path) {
  auto here = entry_in_commit(commit, path);
  if (git_commit_parentcount(commit) == 0) return here.has_value();
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, commit, 0) < 0) {
    git_error_clear();
    return here.has_value();
  }
  git_tree* parent_tree = nullptr;
  int rc = git_commit_tree(&parent_tree, parent);
  git_commit_free(parent);
  if (rc < 0) {
    git_error_clear();
    return here.has_value();
  }
  auto before = entry_at(parent_tree, path);
  git_tree_free(parent_tree);
  if (here.has_value() != before.has_value()) return true;
  return here && !git_oid_equal(&*here, &*before);
}

}  // namespace

RefLabels collect_ref_labels(git_repository* repo) {
  RefLabels labels;
  label_branches(repo, GIT_BRANCH_LOCAL, labels);
  label_branches(repo, GIT_BRANCH_REMOTE, labels);
  for_each_tag(repo, [&](std::string_view name, const git_oid& id) { collect_tag_decoration(repo, name, id, labels); });
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) == 0) {
    if (const git_oid* target = git_reference_target(head)) labels[oid_hex(*target)].push_back("HEAD");
    git_reference_free(head);
  } else {
    git_error_clear();
  }
  return labels;
}

Result<CommitLogPage> get_commit_log(git_repository* repo, std::uint64_t offset, std::uint64_t limit,
                                     const std::optional<std::string>& branch, const std::optional<std::string>& search) {
  const bool searching = search && !search->empty();
  // Without a search no commit outside the page needs reading: git counts
  // and lists from the commit-graph far faster than the library's walk.
  if (!searching) {
    std::optional<std::vector<WalkStart>> starts;
    if (branch) {
      auto start = resolve_named_ref_oid(repo, *branch);
      if (!start) return fail(start.error());
      if (auto commit = peel_to_commit(repo, *start)) starts = std::vector<WalkStart>{{*commit, false}};
    } else {
      starts = all_ref_starts(repo);
    }
    if (starts) {
      if (auto page = page_from_git(repo, *starts, offset, limit)) return std::move(*page);
    }
  }
  auto walk = new_walk(repo);
  if (!walk) return fail(walk.error());
  if (branch) {
    auto start = resolve_named_ref_oid(repo, *branch);
    if (!start) return fail(start.error());
    if (int rc = git_revwalk_push(walk->get(), &*start); rc < 0) {
      return fail(git_step_error("Failed to push to revwalk", rc));
    }
  } else if (auto pushed = push_all_refs(repo, walk->get()); !pushed) {
    return fail(pushed.error());
  }
  std::function<bool(const git_commit*)> filter;
  if (searching) {
    filter = [needle = text::lowercase_unicode(*search)](const git_commit* commit) {
      if (oid_hex(*git_commit_id(commit)).starts_with(needle)) return true;
      std::string message = text::utf8_or_empty(git_text(git_commit_message_raw(commit)));
      if (text::lowercase_unicode(message).find(needle) != std::string::npos) return true;
      std::string author = text::utf8_or_empty(git_text(git_commit_author(commit)->name));
      return text::lowercase_unicode(author).find(needle) != std::string::npos;
    };
  }
  return page_of_walk(repo, walk->get(), offset, limit, filter);
}

Result<CommitLogPage> get_file_log(git_repository* repo, const std::string& path, std::uint64_t offset,
                                   std::uint64_t limit) {
  auto walk = new_walk(repo);
  if (!walk) return fail(walk.error());
  if (int rc = git_revwalk_push_head(walk->get()); rc < 0) return fail(git_step_error("Failed to push HEAD", rc));
  return page_of_walk(repo, walk->get(), offset, limit,
                      [&](const git_commit* commit) { return touches(commit, path); });
}

}  // namespace quaverlin::environment
