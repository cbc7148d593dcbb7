#pragma once
// The front end's path commands ("plugin:path|..."): splitting, joining and
// normalising path text, and the folders the front end may name by number.
// None of them reads or writes a file. A folder path given to
// `resolve_directory` stays inside its folder: an absolute path or one that
// climbs out with ".." is refused.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::shell {

// The folders behind the numbers that `resolve_directory` takes, as the
// front end's path module numbers them: Audio 1, Cache 2, Config 3, Data 4,
// LocalData 5, Document 6, Download 7, Picture 8, Public 9, Video 10,
// Resource 11, Temp 12, AppConfig 13, AppData 14, AppLocalData 15,
// AppCache 16, AppLog 17, Desktop 18, Executable 19, Font 20, Home 21,
// Runtime 22, Template 23.
struct BaseFolders {
  std::function<std::optional<std::filesystem::path>(int)> lookup;
};
// The folders of this machine and this application (XDG and the program's own).
BaseFolders system_base_folders();

// Runs one path command ("basename", "join", ...) with its arguments.
Result<json::Value> run_path_command(std::string_view command, const json::Value& args, const BaseFolders& folders);

}  // namespace quaverlin::shell
