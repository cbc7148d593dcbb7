#include "terminal/terminal_id.hpp"

namespace quaverlin::terminal {

std::string_view base_session_id(std::string_view terminal_id) {
  std::string_view id = terminal_id;
  for (std::string_view marker : {":path:", "::guest:", "::shell:"}) {
    if (const auto at = id.find(marker); at != std::string_view::npos) id = id.substr(0, at);
  }
  return id;
}

}  // namespace quaverlin::terminal
