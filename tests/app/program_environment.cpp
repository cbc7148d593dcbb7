// The programs these tests start run side by side (ctest runs the tests in
// parallel): each binds its MCP server to a free port, and none may stop
// another's as a leftover holder of the usual port.

#include <cstdlib>

namespace {

const bool program_environment_set = [] {
  setenv("QUAVERLIN_MCP_PORT", "0", 1);
  setenv("QUAVERLIN_DNS_PORT", "0", 1);
  setenv("QUAVERLIN_PROXY_PORT", "0", 1);
  setenv("QUAVERLIN_DISABLE_PORT_REAP", "1", 1);
  return true;
}();

}  // namespace
