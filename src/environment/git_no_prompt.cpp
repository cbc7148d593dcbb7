/*
 * Builds, afresh on each call, the variables that make a git child fail rather than prompt for
 * credentials.
 */
#include "environment/git_no_prompt.hpp"

namespace quaverlin::environment {

std::map<std::string, std::string> no_prompt_git_env() {
  return {{"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_ASKPASS", ""},
          {"SSH_ASKPASS", ""},
          {"SSH_ASKPASS_REQUIRE", "never"},
          {"GCM_INTERACTIVE", "never"}};
}

}  // namespace quaverlin::environment
