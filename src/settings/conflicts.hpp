#pragma once
// The `conflicts` section: how far conflicts met while a session moves onto a
// new base are handled without the user. Only the settings file changes it.

#include "records/record.hpp"

namespace quaverlin::settings {

enum class ConflictAutomation { full, suggest_only, off };

constexpr auto describe(records::tag<ConflictAutomation>) {
  return records::enumeration<ConflictAutomation>("ConflictAutomation",
      {{ConflictAutomation::full, "full"},
       {ConflictAutomation::suggest_only, "suggest-only"},
       {ConflictAutomation::off, "off"}});
}

struct ConflictsConfig {
  ConflictAutomation automation = ConflictAutomation::full;
  friend bool operator==(const ConflictsConfig&, const ConflictsConfig&) = default;
};

constexpr auto describe(records::tag<ConflictsConfig>) {
  using R = ConflictsConfig;
  return records::record<R>("ConflictsConfig", records::field("automation", &R::automation).defaulted());
}

}  // namespace quaverlin::settings
