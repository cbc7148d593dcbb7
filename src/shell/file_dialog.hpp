#pragma once
// The open-file dialog the front end asks for with "plugin:dialog|open": the
// desktop's own file chooser over the main window, answered with the chosen
// files' paths on this machine (the front end then hands them to the core,
// which reads the files itself, such as an attachment's).

#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "shell/invoke_router.hpp"

namespace quaverlin::shell {

struct Shell;

// One choice of the dialog's file-type list: its name and the extensions it shows.
struct FileTypeGroup {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogRequest {
  std::string title;
  bool multiple = false;   // several files may be chosen
  bool directory = false;  // a folder is chosen instead of files
  std::vector<FileTypeGroup> filters;
};

// The command's arguments: {"options": {"title", "multiple", "directory",
// "filters": [{"name", "extensions": [...]}]}}, each member optional. A member
// of another type fails, naming it; so does an extension that is empty or
// holds a character other than a letter, a digit, "-" or "_".
Result<OpenDialogRequest> read_open_dialog_request(const json::Value& args);

// A pattern matching the names that end in "." and `extension` in any letter
// case ("png" gives "*.[pP][nN][gG]"): "Screen.PNG" is an image too.
std::string extension_pattern(std::string_view extension);

// The answer: null when nothing was chosen, else the paths as a list, or the
// one path when only one file could be chosen.
json::Value chosen_files_answer(const std::vector<std::string>& paths, bool multiple);

// Shows the dialog and answers through `reply` once, when it closes. On the
// main thread.
void run_open_dialog(Shell& shell, const json::Value& args, InvokeReply reply);

}  // namespace quaverlin::shell
