#include "commands/invoke_handler.hpp"

#include "app/app_state.hpp"

namespace quaverlin::commands {

bool handle_command_invoke(const CommandTable& table, app::AppState& state, std::string name,
                           InvokePayload payload, Responder respond) {
  if (table.find(name) == nullptr) return false;
  state.runtime().spawn_detached(
      "command " + name, [&table, &state, name, payload = std::move(payload), respond = std::move(respond)] {
        // The table answers every call, a failing or throwing body included.
        respond(*table.invoke(state, name, payload));
      });
  return true;
}

}  // namespace quaverlin::commands
