#include "environment/merge_tools.hpp"

#include <algorithm>
#include <array>

#include "platform/executables.hpp"

namespace quaverlin::environment {
namespace {

struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> programs;
  std::vector<std::string_view> args;
  std::vector<std::string_view> platforms;
  bool three_way;
};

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
      {"vimdiff", "Vimdiff", {"vimdiff"}, {"{ours}", "{base}", "{theirs}", "{merged}"}, {"linux", "macos"}, true},
  };
  return entries;
}

std::optional<std::string_view> first_found(const CatalogueEntry& entry) {
  for (auto program : entry.programs) {
    if (platform::find_executable(program)) return program;
  }
  return std::nullopt;
}

// One pass over the template, so a path that itself contains a placeholder
// is never filled again.
std::string fill_placeholders(std::string_view arg, std::string_view base, std::string_view ours,
                              std::string_view theirs, std::string_view merged) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> values = {
      {{"{base}", base}, {"{ours}", ours}, {"{theirs}", theirs}, {"{merged}", merged}}};
  std::string out;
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
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) {
    return a.supports_three_way && !b.supports_three_way;
  });
  return found;
}

std::optional<MergeToolInfo> first_detected_merge_tool() {
  auto tools = detect_merge_tools();
  if (tools.empty()) return std::nullopt;
  return tools.front();
}

MergeToolCommand build_merge_tool_command(std::string_view tool_id, std::string_view base, std::string_view ours,
                                          std::string_view theirs, std::string_view merged) {
  auto it = std::ranges::find(catalogue(), tool_id, &CatalogueEntry::id);
  if (it == catalogue().end()) {
    return {std::string(tool_id),
            {std::string(base), std::string(ours), std::string(theirs), "-o", std::string(merged)}};
  }
  MergeToolCommand command{std::string(first_found(*it).value_or(it->programs.front())), {}};
  for (auto arg : it->args) command.args.push_back(fill_placeholders(arg, base, ours, theirs, merged));
  return command;
}

}  // namespace quaverlin::environment
