#pragma once
// External three-way merge programs: the catalogue of known tools, which of
// them this machine has, and the command line that opens one on the copies
// of a conflicted file.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct MergeToolInfo {
  std::string id;
  std::string name;
  bool supports_three_way = false;
  friend bool operator==(const MergeToolInfo&, const MergeToolInfo&) = default;
};
constexpr auto describe(records::tag<MergeToolInfo>) {
  using R = MergeToolInfo;
  return records::record<R>("MergeToolInfo", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("supports_three_way", &R::supports_three_way));
}

struct MergeToolCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const MergeToolCommand&, const MergeToolCommand&) = default;
};

// The catalogue's tools offered on `platform` ("linux", "macos", "windows";
// this machine's when none) whose program is on PATH, three-way tools first.
std::vector<MergeToolInfo> detect_merge_tools(std::optional<std::string_view> platform = std::nullopt);

// The first detected tool, if any. A tool that works only in a terminal
// counts only when a terminal program is found for it (find_tool_terminal
// with `configured_terminal`).
std::optional<MergeToolInfo> first_detected_merge_tool(std::string_view configured_terminal = {});

// The program (the first of the tool's names found on PATH, else its first
// name) and its arguments with {base}, {ours}, {theirs} and {merged} filled.
// An id outside the catalogue is run as a program itself with
// "<base> <ours> <theirs> -o <merged>".
MergeToolCommand build_merge_tool_command(std::string_view tool_id, std::string_view base, std::string_view ours,
                                          std::string_view theirs, std::string_view merged);

// Whether the catalogue's tool reads its keys from a terminal (vimdiff): it
// can only run inside a terminal program's window.
bool merge_tool_needs_terminal(std::string_view tool_id);

// The terminal program a terminal tool opens in, as open_terminal picks
// one: `configured` (the user's terminal setting) when it is found, else
// $TERMINAL, else the first of the usual terminals found on PATH. Nothing
// when none is found.
std::optional<std::string> find_tool_terminal(std::string_view configured);

// The terminal programs tried, in order, after the user's choice and
// $TERMINAL: for a tool to run in, and for a folder to open in.
std::span<const std::string_view> terminal_programs();

// `command` run in a new window of `terminal`, in the form that terminal
// takes a program to run, waiting for the program's end where the terminal
// would otherwise hand the window to a server of its own and return.
MergeToolCommand run_in_terminal(const MergeToolCommand& command, std::string_view terminal);

// The command line that runs the tool on the four files: build_merge_tool_command's,
// inside a terminal (find_tool_terminal with `configured_terminal`) for a
// tool that needs one. A terminal tool with no terminal found is refused.
Result<MergeToolCommand> merge_tool_command_to_run(std::string_view tool_id, std::string_view base,
                                                   std::string_view ours, std::string_view theirs,
                                                   std::string_view merged, std::string_view configured_terminal);

}  // namespace quaverlin::environment
