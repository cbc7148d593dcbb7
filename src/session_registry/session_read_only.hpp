#pragma once
// A closed session is read-only: its published or pull-request branch is gone
// from origin and from the local branches of a project that integrates
// through pull requests. Its terminals take no input and its agent does not
// start again.

#include <string_view>

#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// The closed test for a registered session; an unknown session, or one whose
// facts cannot be read, is not read-only.
[[nodiscard]] bool is_session_read_only(const SessionManager& sessions, std::string_view session_id);

}  // namespace quaverlin::session_registry
