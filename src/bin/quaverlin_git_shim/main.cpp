// The git shim: refuses the git commands that would change the session's
// history behind the application's back (exit status 2 and a hint on standard
// error) and hands every other command to the real git.
#include <cstdio>
#include <string>
#include <vector>

#include "quaverlin_git_shim/git_shim_policy.hpp"
#include "quaverlin_git_shim/real_git.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto decision = quaverlin::git_shim::decide_git_command(args);
  if (!decision.allowed) {
    std::fputs(quaverlin::git_shim::refusal_text(decision).c_str(), stderr);
    return quaverlin::git_shim::kRefusedStatus;
  }
  return quaverlin::git_shim::run_real_git(argc > 0 ? argv[0] : nullptr, args);
}
