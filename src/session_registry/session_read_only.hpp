#pragma once
// A closed session is read-only: its published or pull-request branch is gone
// from origin and from the local branches of a project that integrates
// through pull requests. Its terminals take no input and its agent does not
// start again.
//
// The test runs on every keystroke sent to a session's terminal, so what it
// learns from the project's repository (the integration mode on the
// configuration branch, whether the branch resolves) is remembered together
// with the state of the files git keeps those facts in (the loose refs, the
// packed refs and a working-copy configuration file), and read again only
// when one of those files changed. The session's own facts (its pull request,
// whether it published) are read fresh each time.

#include <string_view>

#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// The closed test for a registered session; an unknown session, or one whose
// facts cannot be read, is not read-only.
[[nodiscard]] bool is_session_read_only(const SessionManager& sessions, std::string_view session_id);

}  // namespace quaverlin::session_registry
