/*
 * Turns a server's environment values into one storable text and back, and fills in their
 * placeholders. Sealing and opening mirror each other around the same data folder, and each step
 * that fails ends the call with its error text. Expanding placeholders is plain text work that
 * shares nothing with the other two.
 */
#include "mcp_servers/env_values.hpp"

#include "json/write.hpp"
#include "records/record.hpp"
#include "secrets/secrets.hpp"

namespace quaverlin::mcp_servers {

std::expected<std::string, std::string> encrypt_env_vars(const std::vector<McpEnvVarValue>& values,
                                                         const std::filesystem::path& data_dir) {
  const std::string plain = records::to_json(values);
  auto sealed = secrets::seal_to_base64(plain, data_dir);
  if (!sealed) return std::unexpected(sealed.error().text());
  return std::move(*sealed);
}

std::expected<std::vector<McpEnvVarValue>, std::string> decrypt_env_vars(std::string_view stored,
                                                                         const std::filesystem::path& data_dir) {
  auto plain = secrets::open_from_base64(stored, data_dir);
  if (!plain) return std::unexpected(plain.error().text());
  auto values = records::from_json<std::vector<McpEnvVarValue>>(*plain);
  // The prefix tells a list that opened but did not parse from one that could not be opened.
  if (!values) return std::unexpected("Failed to deserialize env vars: " + values.error().to_string());
  return std::move(*values);
}

std::string substitute_env_placeholders(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '$' && pos + 1 < text.size() && text[pos + 1] == '{') {
      const std::size_t close = text.find('}', pos + 2);
      // In "x${AB" the "$" is at 1 and the size is 5, so the name is the 5 - 1 - 2 = 2 characters
      // from 3 on, "AB". A value put in is not scanned again.
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      auto found = values.find(std::string(text.substr(pos + 2, end - pos - 2)));
      if (found != values.end()) out += found->second;
      pos = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    out += text[pos++];
  }
  return out;
}

}  // namespace quaverlin::mcp_servers
