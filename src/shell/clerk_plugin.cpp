/*
 * Matches a command name to one of three actions on the sign-in store and answers in JSON. Nothing
 * is cached here: each command that needs the stored header loads it again from `store`, so a read
 * after a successful save goes back to the file.
 */
#include "shell/clerk_plugin.hpp"

#include "json/value.hpp"

namespace quaverlin::shell {

Result<json::Value> run_clerk_command(std::string_view command, const json::Value& args,
                                      const std::filesystem::path& store) {
  if (command == "initialize") {
    auto api = configured_frontend_api();
    if (!api) return fail(api.error());
    json::Object answer;
    answer["publishableKey"] = json::Value(api->publishable_key);
    answer["frontendApi"] = json::Value(api->origin);
    // Tells only whether a header is stored; the header itself is left to the get command.
    answer["hasClient"] = json::Value(load_client_authorization(store).has_value());
    return json::Value(std::move(answer));
  }
  if (command == "get_client_authorization_header") {
    auto header = load_client_authorization(store);
    return header ? json::Value(std::move(*header)) : json::Value(nullptr);
  }
  if (command == "set_client_authorization_header") {
    const json::Value* header = args.find("header");
    // An explicit null is accepted, but a missing `header` is refused, so a malformed call cannot
    // pass for a request to store no header.
    if (header == nullptr || !(header->is_null() || header->is_string())) {
      return fail(AppError::invalid_operation("invalid args `header`: expected a string or null"));
    }
    auto saved = save_client_authorization(store, header->is_null() ? std::nullopt
                                                                     : std::optional<std::string>(header->as_string()));
    if (!saved) return fail(saved.error());
    return json::Value(nullptr);
  }
  return fail(AppError::not_found("plugin:clerk|" + std::string(command) + " is not a command of the sign-in plug-in"));
}

}  // namespace quaverlin::shell
