/*
 * Turns a merge tool's id and four file paths into a command line, and finds out which known tools
 * and terminal programs this machine has. Two fixed tables drive it: merge tools with their
 * argument templates, and terminals with the arguments they take before a program.
 * merge_tool_command_to_run joins the pieces: it builds the tool's own command, then wraps it in a
 * terminal's when the table says the tool needs one. No tool is started here, and what is kept
 * between calls is fixed once built.
 */
#include "environment/merge_tools.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/executables.hpp"

namespace quaverlin::environment {
namespace {

// One known tool. Its programs are possible executable names in order of preference, and its args
// are templates for fill_placeholders, one element for each argument. The views point at string
// literals, so an entry owns no text.
struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> programs;
  std::vector<std::string_view> args;
  std::vector<std::string_view> platforms;
  bool three_way;
  bool needs_terminal = false;  // reads its keys from a terminal
};

// Built on the first call and kept from then on, so iterators from separate calls belong to the
// same vector and a search result can be compared with catalogue().end(). The order of the entries
// is the order of preference among tools of the same kind.
const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = {
      {"kdiff3", "KDiff3", {"kdiff3"}, {"{base}", "{ours}", "{theirs}", "-o", "{merged}"},
       {"macos", "linux", "windows"}, true},
      {"deltawalker", "DeltaWalker", {"deltawalker", "DeltaWalker"},
       {"{ours}", "{base}", "{theirs}", "-merged={merged}"}, {"macos", "linux", "windows"}, true},
      {"beyondcompare", "Beyond Compare", {"bcomp", "bcompare", "BCompare"}, {"{ours}", "{theirs}", "{base}", "{merged}"},
       {"macos", "linux", "windows"}, true},
      {"p4merge", "P4Merge (Perforce)", {"p4merge"}, {"{base}", "{ours}", "{theirs}", "{merged}"},
       {"macos", "linux", "windows"}, true},
      {"meld", "Meld", {"meld"}, {"{ours}", "{base}", "{theirs}", "-o", "{merged}"}, {"linux", "macos"}, true},
      {"winmerge", "WinMerge", {"WinMergeU"}, {"{ours}", "{theirs}", "-o", "{merged}"}, {"windows"}, false},
      {"opendiff", "FileMerge", {"opendiff"}, {"{ours}", "{theirs}", "-ancestor", "{base}", "-merge", "{merged}"},
       {"macos"}, true},
      {"vimdiff", "Vimdiff", {"vimdiff"}, {"{ours}", "{base}", "{theirs}", "{merged}"}, {"linux", "macos"}, true,
       true},
  };
  return entries;
}

// Gives back the name as the table has it, not the path where the program was found.
std::optional<std::string_view> first_found(const CatalogueEntry& entry) {
  for (auto program : entry.programs) {
    if (platform::find_executable(program)) return program;
  }
  return std::nullopt;
}

// How a terminal program takes a program to run in its window, by the
// terminal's file name, in the order open_terminal tries them when the user
// has chosen none. The ones that would hand the window to a server of
// theirs and return at once are asked to stay until the program ends.
struct TerminalForm {
  std::string_view name;
  std::vector<std::string_view> before_program;
};

// Lives as long as catalogue() does, which terminal_programs relies on: its list holds views of
// these names.
const std::vector<TerminalForm>& terminal_forms() {
  static const std::vector<TerminalForm> forms = {
      {"x-terminal-emulator", {"-e"}},
      {"gnome-terminal", {"--wait", "--"}},
      {"konsole", {"--nofork", "-e"}},
      {"xfce4-terminal", {"--disable-server", "-x"}},
      {"alacritty", {"-e"}},
      {"wezterm", {"start", "--always-new-process", "--"}},
      {"kitty", {}},
      {"xterm", {"-e"}},
  };
  return forms;
}

// One pass over the template, so a path that itself contains a placeholder
// is never filled again.
std::string fill_placeholders(std::string_view arg, std::string_view base, std::string_view ours,
                              std::string_view theirs, std::string_view merged) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> values = {
      {{"{base}", base}, {"{ours}", ours}, {"{theirs}", theirs}, {"{merged}", merged}}};
  std::string out;
  // The index moves on by one character for plain text and by the whole placeholder on a hit. With
  // /w/a.txt as the merged path, "-merged={merged}" copies eight characters and then appends the
  // path, giving "-merged=/w/a.txt". Braces around any other word are copied as they stand.
  for (std::size_t i = 0; i < arg.size();) {
    auto hit = std::ranges::find_if(values, [&](const auto& v) { return arg.substr(i).starts_with(v.first); });
    if (hit == values.end()) {
      out += arg[i++];
    } else {
      out += hit->second;
      i += hit->first.size();
    }
  }
  return out;
}

}  // namespace

std::vector<MergeToolInfo> detect_merge_tools(std::optional<std::string_view> platform) {
  std::string_view wanted = platform.value_or("linux");
  std::vector<MergeToolInfo> found;
  for (const auto& entry : catalogue()) {
    if (std::ranges::find(entry.platforms, wanted) == entry.platforms.end()) continue;
    if (!first_found(entry)) continue;
    found.push_back({std::string(entry.id), std::string(entry.name), entry.three_way});
  }
  // The sort has to be stable: it moves three-way tools to the front and otherwise keeps the
  // catalogue's order, which decides the tool first_detected_merge_tool picks.
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) {
    return a.supports_three_way && !b.supports_three_way;
  });
  return found;
}

std::span<const std::string_view> terminal_programs() {
  // Static because the returned span does not own the names.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const auto& form : terminal_forms()) list.push_back(form.name);
    return list;
  }();
  return names;
}

std::optional<MergeToolInfo> first_detected_merge_tool(std::string_view configured_terminal) {
  // Empty until the first terminal tool comes up, then holds the answer for the rest of the loop.
  // The terminals are searched at most once, and not at all when a tool that needs none comes
  // first.
  std::optional<bool> terminal_found;
  for (auto& tool : detect_merge_tools()) {
    if (merge_tool_needs_terminal(tool.id)) {
      if (!terminal_found) terminal_found = find_tool_terminal(configured_terminal).has_value();
      if (!*terminal_found) continue;
    }
    return std::move(tool);
  }
  return std::nullopt;
}

MergeToolCommand build_merge_tool_command(std::string_view tool_id, std::string_view base, std::string_view ours,
                                          std::string_view theirs, std::string_view merged) {
  auto it = std::ranges::find(catalogue(), tool_id, &CatalogueEntry::id);
  if (it == catalogue().end()) {
    return {std::string(tool_id),
            {std::string(base), std::string(ours), std::string(theirs), "-o", std::string(merged)}};
  }
  // When no name is found the first one is used all the same, so this never fails and a missing
  // program shows only when the command is started.
  MergeToolCommand command{std::string(first_found(*it).value_or(it->programs.front())), {}};
  for (auto arg : it->args) command.args.push_back(fill_placeholders(arg, base, ours, theirs, merged));
  return command;
}

// An id outside the catalogue counts as needing no terminal, so merge_tool_command_to_run leaves
// its command unwrapped.
bool merge_tool_needs_terminal(std::string_view tool_id) {
  auto it = std::ranges::find(catalogue(), tool_id, &CatalogueEntry::id);
  return it != catalogue().end() && it->needs_terminal;
}

std::optional<std::string> find_tool_terminal(std::string_view configured) {
  // A choice that is not found is passed over without an error. The text is returned as
  // configured, so it may be a path, which run_in_terminal allows for.
  if (!configured.empty() && platform::find_executable(configured)) return std::string(configured);
  if (const char* terminal = std::getenv("TERMINAL"); terminal != nullptr && *terminal != '\0') {
    if (platform::find_executable(terminal)) return std::string(terminal);
  }
  for (const auto& form : terminal_forms()) {
    if (platform::find_executable(form.name)) return std::string(form.name);
  }
  return std::nullopt;
}

MergeToolCommand run_in_terminal(const MergeToolCommand& command, std::string_view terminal) {
  // Only the file name is looked up, while the terminal is started as given: /usr/bin/xterm takes
  // the form of "xterm" but stays /usr/bin/xterm in the command.
  const std::string name = std::filesystem::path(terminal).filename().string();
  auto form = std::ranges::find(terminal_forms(), std::string_view(name), &TerminalForm::name);
  MergeToolCommand wrapped{std::string(terminal), {}};
  // A terminal of the user's own takes "-e program args", as xterm and
  // most others do.
  if (form == terminal_forms().end()) {
    wrapped.args.emplace_back("-e");
  } else {
    for (auto arg : form->before_program) wrapped.args.emplace_back(arg);
  }
  // The tool comes after the terminal's own arguments, since what follows it belongs to the tool.
  // Each argument stays an element of its own, so a path with spaces needs no quoting.
  wrapped.args.push_back(command.program);
  wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
  return wrapped;
}

Result<MergeToolCommand> merge_tool_command_to_run(std::string_view tool_id, std::string_view base,
                                                   std::string_view ours, std::string_view theirs,
                                                   std::string_view merged, std::string_view configured_terminal) {
  MergeToolCommand command = build_merge_tool_command(tool_id, base, ours, theirs, merged);
  if (!merge_tool_needs_terminal(tool_id)) return command;
  auto terminal = find_tool_terminal(configured_terminal);
  if (!terminal) {
    // This always finds an entry, because only a tool in the catalogue can need a terminal.
    auto it = std::ranges::find(catalogue(), tool_id, &CatalogueEntry::id);
    return fail(AppError::invalid_operation(fmt::format(
        "{} runs in a terminal, and no terminal program was found to open it in. Choose your terminal in Settings, "
        "or pick another merge tool.",
        it->name)));
  }
  return run_in_terminal(command, *terminal);
}

}  // namespace quaverlin::environment
