#pragma once
// The headless program's front end: the web remote. Switched on in the
// settings, it starts as they say (every interface, https for other
// machines). Otherwise it serves this machine only, on 127.0.0.1 over plain
// HTTP, with the settings' user name and password; the first run, which
// finds none, draws both and keeps them in the settings file (the password
// sealed, as the settings keep it) and shows the password this once.

#include <functional>
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace quaverlin::application {

// How a person reaches the headless program, told once its web remote runs.
struct HeadlessAccess {
  // "http://127.0.0.1:<port>/"; empty when no web remote runs.
  std::string url;
  // The server also serves other machines (over https, on the same port).
  bool other_machines = false;
  std::string username;
  // A password drawn in this run: the only time it is shown.
  std::optional<std::string> new_password;
  // The drawn credentials could not be kept in the settings file: they hold
  // for this run only.
  bool this_run_only = false;
  // Why no web remote runs.
  std::string failure;
};

using HeadlessAccessAnnounce = std::function<void(const HeadlessAccess&)>;

// Starts the headless front end and tells `announce` (when set) how it is reached.
void start_headless_front_end(app::AppState& state, const HeadlessAccessAnnounce& announce);

}  // namespace quaverlin::application
