#pragma once
// The project's lock between its deletion and the fetches and syncs that
// write into its repository (objects, refs, hooks, remotes). Fetches share
// it (they wait neither for each other nor for the set-ups' pushes); the
// deletion holds it alone from the archive until the rows are gone. So a
// fetch either ends before the deletion touches the folder, or finds the
// project gone and writes nothing. A deletion that waits for the fetches
// under way goes before the fetches that start after it, so that fetches
// that keep overlapping cannot hold it off. One lock per project for the
// whole process, kept for its life.
//
// Not recursive: a thread that holds a share and asks for another one of the
// same project may wait behind a deletion that waits for that very thread.
// Nor does a holder ask for the project's teardown or creation lock: the
// deletion holds both while it waits for this one.

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "runtime/writer_preferring_shared_mutex.hpp"

namespace quaverlin::projects {

std::shared_ptr<runtime::WriterPreferringSharedMutex> project_refs_fetch_lock(std::string_view project_id);

// A fetch's share of the project's lock, held while it lives. Waits while a
// deletion of the project holds the lock or waits for it, and says so under
// `label` at info: the caller then checks that the project is still there.
class ProjectRefsFetchShare {
 public:
  ProjectRefsFetchShare(std::string_view project_id, std::string_view label);

 private:
  std::shared_ptr<runtime::WriterPreferringSharedMutex> mutex_;
  std::shared_lock<runtime::WriterPreferringSharedMutex> lock_;
};

}  // namespace quaverlin::projects
