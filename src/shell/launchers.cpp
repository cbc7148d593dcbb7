/*
 * Finds installed editors, turns the choice of an editor or terminal into a Launch, and starts
 * that as a process of its own. The functions that build a Launch start nothing;
 * spawn_detached_program does that for both paths. open_editor checks the folder, resolves the
 * file, picks the editor and then spawns once, while open_terminal goes through its candidates
 * until one starts. The commands registered at the end read the settings on each call, so a
 * changed choice holds from the next one.
 */
#include "shell/launchers.hpp"

#include <glib.h>

#include <array>
#include <cstdlib>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "environment/merge_tools.hpp"
#include "paths/path_inside.hpp"
#include "platform/executables.hpp"
#include "settings/settings_state.hpp"
#include "text/exact_path.hpp"

namespace quaverlin::shell {
namespace {

// Order is preference: choose_editor falls back to the first one detected, so with Cursor and Vim
// installed Cursor wins. detect_editors searches for `program` while the launch functions start
// the id, so the two must stay equal in each row. An id that editor_launch_at does not name falls
// to its last branch, which passes no line.
constexpr std::array<KnownEditor, 11> kEditors{{
    {"code", "VS Code", "code"},
    {"cursor", "Cursor", "cursor"},
    {"windsurf", "Windsurf", "windsurf"},
    {"zed", "Zed", "zed"},
    {"idea", "IntelliJ IDEA", "idea"},
    {"webstorm", "WebStorm", "webstorm"},
    {"subl", "Sublime Text", "subl"},
    {"neovide", "Neovide", "neovide"},
    {"emacs", "Emacs", "emacs"},
    {"nvim", "Neovim", "nvim"},
    {"vim", "Vim", "vim"},
}};

bool is_known_editor(std::string_view id) {
  for (const auto& editor : kEditors) {
    if (editor.id == id) return true;
  }
  return false;
}

Result<void> check_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // The error_code overload does not throw, so a folder that is missing or can't be examined, and
  // a path to a plain file, all end in the same error.
  if (!std::filesystem::is_directory(folder, error)) {
    return std::unexpected(AppError::invalid_operation("Directory does not exist: " + folder.string()));
  }
  return {};
}

}  // namespace

std::span<const KnownEditor> known_editors() { return kEditors; }

std::vector<EditorInfo> detect_editors() {
  std::vector<EditorInfo> found;
  for (const auto& editor : kEditors) {
    if (platform::find_executable(editor.program)) found.push_back({std::string(editor.id), std::string(editor.name)});
  }
  return found;
}

std::string neovide_escape(std::string_view folder) {
  std::string escaped;
  for (char c : folder) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  std::string second;
  for (char c : escaped) {
    if (c == '|') second += "\\|";
    else second += c;
  }
  std::string third;
  for (char c : second) {
    if (c == ' ') third += "\\ ";
    else third += c;
  }
  return third;
}

Launch editor_launch(std::string_view editor, const std::filesystem::path& folder) {
  if (editor == "neovide") return Launch{"neovide", {"--cmd", "cd " + neovide_escape(folder.string())}, std::nullopt};
  if (editor == "vim" || editor == "nvim") {
    // A terminal editor opens in a new terminal window, started in the folder.
    return Launch{"x-terminal-emulator", {"-e", std::string(editor)}, folder};
  }
  std::string program(editor);
  // A name with a slash is taken as a path and used unchanged. A bare name that isn't found also
  // stays as it is, and the spawn then reports the failure.
  if (program.find('/') == std::string::npos) {
    if (auto found = platform::find_executable(program)) program = found->string();
  }
  return Launch{program, {folder.string()}, std::nullopt};
}

Launch editor_launch_at(std::string_view editor, const std::filesystem::path& folder, const EditorTarget& target) {
  const std::string file = target.file.string();
  const std::string line = target.line ? std::to_string(*target.line) : std::string();
  const std::string at = line.empty() ? file : file + ":" + line;
  auto plus_line = [&](std::vector<std::string> args) {
    if (!line.empty()) args.push_back("+" + line);
    args.push_back(file);
    return args;
  };
  if (editor == "code" || editor == "cursor" || editor == "windsurf") {
    return Launch{std::string(editor), {folder.string(), "--goto", at}, std::nullopt};
  }
  if (editor == "zed" || editor == "subl") return Launch{std::string(editor), {folder.string(), at}, std::nullopt};
  if (editor == "idea" || editor == "webstorm") {
    std::vector<std::string> args{folder.string()};
    if (!line.empty()) args.insert(args.end(), {"--line", line});
    args.push_back(file);
    return Launch{std::string(editor), std::move(args), std::nullopt};
  }
  if (editor == "neovide") {
    // What follows "--" is handed on to the Neovim that neovide runs, which understands "+line".
    return Launch{"neovide", plus_line({"--cmd", "cd " + neovide_escape(folder.string()), "--"}), std::nullopt};
  }
  if (editor == "emacs") return Launch{"emacs", plus_line({}), folder};
  if (editor == "vim" || editor == "nvim") {
    return Launch{"x-terminal-emulator", plus_line({"-e", std::string(editor)}), folder};
  }
  // The program set by the user: editor_launch finds it, then the file replaces the folder as its
  // one argument. The line is not passed on.
  Launch launch = editor_launch(editor, folder);
  launch.args = {file};
  return launch;
}

Result<std::string> choose_editor(const std::optional<std::string>& requested, std::string_view configured,
                                  const std::vector<EditorInfo>& detected) {
  // An empty id counts as none given. A known id is accepted even when it was not detected, in
  // which case the spawn fails later; any other text must equal the settings' choice exactly.
  if (requested && !requested->empty()) {
    if (is_known_editor(*requested) || *requested == configured) return *requested;
    return std::unexpected(AppError::invalid_operation("Unknown editor: " + *requested +
                                       " (choose a detected editor, or set your own in the settings)"));
  }
  if (!configured.empty()) return std::string(configured);
  if (!detected.empty()) return detected.front().id;
  return std::unexpected(AppError::not_found("No editor found"));
}

std::span<const std::string_view> fallback_terminals() { return environment::terminal_programs(); }

Launch terminal_launch(std::string_view terminal, const std::filesystem::path& folder) {
  // Alacritty gets the folder as an option; the other terminals are simply started in it and take
  // it over as their working directory.
  if (terminal == "alacritty") return Launch{"alacritty", {"--working-directory", folder.string()}, std::nullopt};
  return Launch{std::string(terminal), {}, folder};
}

Result<void> spawn_detached_program(const Launch& launch) {
  // The array borrows the strings of `launch`, which outlives the call, and must end with a null
  // pointer. The casts only suit GLib's signature; the strings are not modified.
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(launch.program.c_str()));
  for (const auto& arg : launch.args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  // Kept in a local so that the pointer taken from it stays valid during the spawn.
  const std::string cwd = launch.cwd ? launch.cwd->string() : std::string();
  GError* error = nullptr;
  // The program leaves the application's session, so it outlives the application.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  // A null directory means the child inherits the application's own. The callback runs in the
  // child between fork and exec, where little more than a plain system call such as setsid is
  // allowed. Success means that the program was started, not that it went on to work, as its exit
  // status is not collected.
  const gboolean started = g_spawn_async(launch.cwd ? cwd.c_str() : nullptr, argv.data(), nullptr, flags,
                                         [](gpointer) { ::setsid(); }, nullptr, nullptr, &error);
  if (!started) {
    // The message is copied before g_clear_error frees it.
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(AppError::io(text));
  }
  return {};
}

Result<EditorTarget> editor_target(const std::filesystem::path& folder, std::string_view file,
                                   std::optional<std::uint32_t> line) {
  const std::filesystem::path relative(text::unescape_path_bytes(file));
  std::error_code error;
  // The root must be canonical too, so that a folder reached through a link is compared in the
  // same resolved form as the file. If it can't be resolved, `inside` stays empty and the file is
  // refused.
  const auto root = std::filesystem::canonical(folder, error);
  const auto inside = error ? std::nullopt : paths::resolve_inside(root, relative);
  // An empty name would stand for the folder itself, and an absolute one would replace the root
  // when joined to it, so both are refused with the same message as "../x".
  if (!inside || relative.empty() || relative.is_absolute()) {
    return std::unexpected(
        AppError::invalid_operation("The file " + std::string(file) + " is not in " + folder.string()));
  }
  return EditorTarget{*inside, line};
}

Result<void> open_editor(const std::filesystem::path& folder, const std::optional<std::string>& editor_id,
                         std::string_view configured, const std::optional<std::string>& file,
                         std::optional<std::uint32_t> line) {
  if (auto checked = check_folder(folder); !checked) return std::unexpected(checked.error());
  std::optional<EditorTarget> target;
  // Resolved before an editor is chosen, so a bad file name is reported even when no editor is
  // installed. Without a file, `line` has no effect.
  if (file) {
    auto found = editor_target(folder, *file, line);
    if (!found) return std::unexpected(found.error());
    target = std::move(*found);
  }
  auto editor = choose_editor(editor_id, configured, detect_editors());
  if (!editor) return std::unexpected(editor.error());
  const Launch launch = target ? editor_launch_at(*editor, folder, *target) : editor_launch(*editor, folder);
  if (auto started = spawn_detached_program(launch); !started) {
    return std::unexpected(AppError::io("Failed to open editor: " + started.error().text()));
  }
  return {};
}

Result<void> open_terminal(const std::filesystem::path& folder, std::string_view configured) {
  if (auto checked = check_folder(folder); !checked) return std::unexpected(checked.error());
  // A configured terminal that fails to start is not an error yet: its message is dropped and the
  // next candidate is tried.
  if (!configured.empty() && spawn_detached_program(terminal_launch(configured, folder))) return {};
  // An empty variable counts as unset. The whole value is the program's name and is not split, so
  // "foo -x" would be looked up as one name.
  if (const char* terminal = std::getenv("TERMINAL"); terminal != nullptr && *terminal != '\0') {
    if (spawn_detached_program(Launch{terminal, {}, folder})) return {};
  }
  // Stays as it is when none of the fallbacks is on the search path; otherwise it ends up with the
  // failure of the last one tried.
  std::string last_error = "no terminal program found";
  for (auto name : fallback_terminals()) {
    if (!platform::find_executable(name)) continue;
    auto started = spawn_detached_program(terminal_launch(name, folder));
    if (started) return {};
    last_error = started.error().text();
  }
  return std::unexpected(AppError::io("Failed to open terminal: " + last_error));
}

void register_launcher_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::optional_arg;
  // Answers a list such as [{"id": "code", "name": "VS Code"}], empty when nothing is found; the
  // ids are what open_editor accepts as "editor_id".
  table.add(commands::desktop_command("detect_editors", [](app::AppState&) {
    json::Array list;
    for (const auto& editor : detect_editors()) {
      json::Object entry;
      entry["id"] = json::Value(editor.id);
      entry["name"] = json::Value(editor.name);
      list.emplace_back(std::move(entry));
    }
    return json::Value(std::move(list));
  }));
  table.add(commands::desktop_command("open_editor", [](app::AppState& state, std::string path,
                                                         std::optional<std::string> editor_id,
                                                         std::optional<std::string> file,
                                                         std::optional<std::uint32_t> line) -> Result<void> {
    // The configured program comes from the settings and not from the arguments, so choose_editor
    // checks the requested id against the user's stored choice.
    const auto config = state.settings()->current();
    return open_editor(path, editor_id, config.editor.linux, file, line);
  }, arg<std::string>("path"), optional_arg<std::string>("editor_id"), optional_arg<std::string>("file"),
     optional_arg<std::uint32_t>("line")));
  table.add(commands::desktop_command("open_terminal", [](app::AppState& state, std::string path) -> Result<void> {
    const auto config = state.settings()->current();
    return open_terminal(path, config.terminal.linux);
  }, arg<std::string>("path")));
}

}  // namespace quaverlin::shell
