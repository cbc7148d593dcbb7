/*
 * Holds process-wide state about the MCP server: the port it listens on, in an atomic, and notes
 * keyed by subject, under a mutex. Both may be written and read from different threads.
 */
#include "mcp_auth/server_address.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace quaverlin::mcp_auth {

namespace {
// 0 stands for no port published.
std::atomic<std::uint16_t> listening_port{0};

std::mutex notes_mutex;
// The transparent comparator lets `find` take a string_view without building a string.
std::map<std::string, std::string, std::less<>> notes;
}  // namespace

void publish_mcp_server_port(std::uint16_t port) { listening_port.store(port); }

std::optional<std::uint16_t> listening_mcp_server_port() {
  const std::uint16_t port = listening_port.load();
  if (port == 0) return std::nullopt;
  return port;
}

std::string mcp_server_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

std::string mcp_registration_note_about(std::string_view agent_type) {
  return fmt::format("registration:{}", agent_type);
}

// One note is kept per subject: a new one replaces the old, and nullopt removes it.
void record_mcp_server_note(std::string_view about, std::optional<std::string> note) {
  std::lock_guard lock(notes_mutex);
  if (!note) {
    if (auto it = notes.find(about); it != notes.end()) notes.erase(it);
    return;
  }
  notes.insert_or_assign(std::string(about), std::move(*note));
}

std::vector<std::string> mcp_server_notes() {
  std::lock_guard lock(notes_mutex);
  std::vector<std::string> said;
  // The bind note goes first; the others follow in key order.
  if (auto bind = notes.find(kMcpServerBindNote); bind != notes.end()) said.push_back(bind->second);
  for (const auto& [about, note] : notes) {
    if (about != kMcpServerBindNote) said.push_back(note);
  }
  return said;
}

}  // namespace quaverlin::mcp_auth
