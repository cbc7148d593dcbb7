#pragma once
// The script put into every page of the main window before the page's own
// scripts: `window.__QUAVERLIN__` with `invoke(command, args)` (a promise of
// the answer, rejected with the error value), `listen(event, handler)` (gives
// an unlisten function) and the hook through which the shell delivers events;
// and `window.__QUAVERLIN_DESKTOP__`, the front end's route: `invoke` and
// `listen(handler)` for every event.

#include <string_view>

namespace quaverlin::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kInvokeHandlerName = "quaverlinInvoke";

std::string_view bridge_script();

}  // namespace quaverlin::shell
