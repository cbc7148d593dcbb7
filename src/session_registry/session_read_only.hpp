#pragma once
// A closed session is read-only: its published or pull-request branch is gone
// from origin and from the local branches of a project that integrates
// through pull requests. Its terminals take no input and its agent does not
// start again.
//
// The test runs on every keystroke sent to a session's terminal, so each
// session's answer is remembered with what it was made of: the session's
// branch, project and pull request, the project and session-state rows (by
// the counts db/rows_version.hpp keeps), and the state of the files git
// keeps the repository's facts in (the loose refs, the packed refs, the
// configuration branch and a working-copy configuration file). It is made
// again once any of those moved. The files are not looked at per keystroke:
// the folders that hold them are watched (folder_changes.hpp), and only
// once something changed in one are they stamped again.

#include <string_view>

#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// The closed test for a registered session; an unknown session, or one whose
// facts cannot be read, is not read-only.
[[nodiscard]] bool is_session_read_only(const SessionManager& sessions, std::string_view session_id);

}  // namespace quaverlin::session_registry
