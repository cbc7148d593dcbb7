#pragma once
// The user's choice of external editor, terminal and merge tool, one text per
// operating system. Only the entry of the running system is consulted; the
// other two travel along unchanged. An empty text means "detect one".

#include <string>

#include "records/record.hpp"

namespace quaverlin::settings {

struct EditorConfig {
  std::string macos;
  std::string linux;
  std::string windows;
  friend bool operator==(const EditorConfig&, const EditorConfig&) = default;
};

struct TerminalConfig {
  std::string macos;
  std::string linux;
  std::string windows;
  friend bool operator==(const TerminalConfig&, const TerminalConfig&) = default;
};

struct MergeToolConfig {
  std::string macos;
  std::string linux;
  std::string windows;
  friend bool operator==(const MergeToolConfig&, const MergeToolConfig&) = default;
};

// The three records differ only in the name their reading errors carry.
template <class R>
constexpr auto describe_os_tool_choice(std::string_view name) {
  return records::record<R>(name,
      records::field("macos", &R::macos).defaulted(),
      records::field("linux", &R::linux).defaulted(),
      records::field("windows", &R::windows).defaulted());
}

constexpr auto describe(records::tag<EditorConfig>) {
  return describe_os_tool_choice<EditorConfig>("EditorConfig");
}
constexpr auto describe(records::tag<TerminalConfig>) {
  return describe_os_tool_choice<TerminalConfig>("TerminalConfig");
}
constexpr auto describe(records::tag<MergeToolConfig>) {
  return describe_os_tool_choice<MergeToolConfig>("MergeToolConfig");
}

// The entry of the system we run on.
template <class R>
const std::string& choice_for_this_system(const R& choice) {
  return choice.linux;
}

}  // namespace quaverlin::settings
