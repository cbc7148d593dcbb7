/*
 * Fills the command table with one row for each storage provider and attachment command, pairing
 * the name a caller sends with the function that serves it and the typed arguments that function
 * takes. For the provider handlers, the descriptors follow the order of the parameters after the
 * app state.
 */
#include "storage_commands/storage_command_rows.hpp"

#include "commands/command_row.hpp"
#include "storage_commands/attachment_upload.hpp"
#include "storage_commands/storage_provider_commands.hpp"

namespace quaverlin::storage_commands {

using commands::arg;
using commands::command;
using commands::desktop_command;
using commands::optional_arg;

void register_storage_commands(commands::CommandTable& table) {
  table.add(command("list_storage_providers", &list_storage_providers));
  table.add(command("create_storage_provider", &create_storage_provider, arg<db::CreateStorageProvider>("input")));
  table.add(command("update_storage_provider", &update_storage_provider, arg<std::string>("id"),
                    arg<db::UpdateStorageProvider>("update")));
  table.add(command("delete_storage_provider", &delete_storage_provider, arg<std::string>("id")));
  table.add(command("test_storage_connection", &test_storage_connection, arg<std::string>("id")));
  // The provider id is the one optional argument in these rows: its handler takes a std::optional
  // and passes an empty one on as no provider.
  table.add(command("set_account_storage_provider", &set_account_storage_provider, arg<std::string>("token_id"),
                    optional_arg<std::string>("storage_provider_id")));
  // Three of these arguments are plain strings, so their types alone would not show that two had
  // been swapped.
  table.add(command("upload_attachment", &upload_attachment, arg<std::string>("project_id"),
                    arg<std::string>("file_name"), arg<std::string>("content_type"),
                    arg<commands::SentBytes>("data"), arg<AttachmentContext>("context")));
  // A path names a file of the desktop machine, not of a remote client's.
  table.add(desktop_command("upload_attachment_from_path", &upload_attachment_from_path,
                            arg<std::string>("project_id"), arg<std::string>("file_path"),
                            arg<AttachmentContext>("context")));
}

}  // namespace quaverlin::storage_commands
