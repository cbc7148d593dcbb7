#pragma once
// External three-way merge programs: the catalogue of known tools, which of
// them this machine has, and the command line that opens one on the copies
// of a conflicted file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The first detected tool, if any.
std::optional<MergeToolInfo> first_detected_merge_tool();

// The program (the first of the tool's names found on PATH, else its first
// name) and its arguments with {base}, {ours}, {theirs} and {merged} filled.
// An id outside the catalogue is run as a program itself with
// "<base> <ours> <theirs> -o <merged>".
MergeToolCommand build_merge_tool_command(std::string_view tool_id, std::string_view base, std::string_view ours,
                                          std::string_view theirs, std::string_view merged);

}  // namespace quaverlin::environment
