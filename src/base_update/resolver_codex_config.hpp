#pragma once
// The model settings of the user's Codex configuration that the resolver's
// run carries over. The resolver runs Codex without the user's config.toml
// (its MCP servers would run outside Codex's sandbox, and `-c` can add to
// that list but not empty it), which would also lose a model provider of
// the user's own: these keys go back as `-c key=value` overrides, the value
// TOML as the CLI parses it.
//
//   model, model_provider, model_reasoning_effort   strings, at the top level
//   [model_providers.<model_provider>]               the chosen provider alone,
//                                                    as one inline table
//
// Nothing else is carried over (never mcp_servers). A provider's
// `experimental_bearer_token` and `http_headers` hold credentials by value,
// which every local user could read on a command line: they are left out (a
// provider that needs them should name environment variables instead,
// `env_key` and `env_http_headers`, which are carried over).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::base_update {

// Larger config.toml files are not read; deeper nested provider tables are
// not carried over.
inline constexpr std::size_t kLargestCodexConfig = 1024 * 1024;
inline constexpr int kDeepestCodexProvider = 8;

// The overrides for the config.toml text, in the order of the keys above:
// "-c", "key=value" pairs. None for text that does not parse.
[[nodiscard]] std::vector<std::string> codex_model_overrides(std::string_view config_text);

// The same for the user's config.toml (under CODEX_HOME when set, else
// ~/.codex); none when there is no such file or it cannot be read.
[[nodiscard]] std::vector<std::string> user_codex_model_overrides();

}  // namespace quaverlin::base_update
