#pragma once
// The environment of a git child that no one can answer: it must fail at once
// rather than ask the user for a name or password.

#include <map>
#include <string>

namespace quaverlin::environment {

// Set over the application's own environment (GitRun::env). No terminal
// prompt; GIT_ASKPASS set but empty, which keeps git from falling back to
// core.askPass or SSH_ASKPASS (a desktop session often sets the latter); ssh
// itself never runs an askpass program; Git Credential Manager shows no
// sign-in. The credential helpers still answer with what they keep.
std::map<std::string, std::string> no_prompt_git_env();

}  // namespace quaverlin::environment
