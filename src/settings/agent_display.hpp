#pragma once
// How agents of one kind are shown: the value of the settings map `agents`,
// keyed by the agent kind. The front end keeps it in step with the colour and
// letter of the agent configurations.

#include <string>

#include "records/record.hpp"

namespace quaverlin::settings {

struct AgentDisplayConfig {
  std::string color;
  std::string display_letter;
  friend bool operator==(const AgentDisplayConfig&, const AgentDisplayConfig&) = default;
};

constexpr auto describe(records::tag<AgentDisplayConfig>) {
  using R = AgentDisplayConfig;
  return records::record<R>("AgentDisplayConfig",
      records::field("color", &R::color).defaulted(),
      records::field("display_letter", &R::display_letter).defaulted());
}

}  // namespace quaverlin::settings
