/*
 * Pairs each parameter struct with a describe overload that ties its members to the JSON names
 * agents send. read_tool_params hands the struct type to records::from_value, which does the
 * reading, so a tool body gets either a filled struct or a finished error answer. A new member has
 * to be added to its describe overload too, or it keeps its initial value.
 */
#pragma once
// The parameter records of the tools that read their arguments whole, each
// declared once, and the one way a tool body reads them: absent arguments
// answer the tool's own "missing" text, a rejected read answers
// "Invalid parameters: " and the reader's message (both -32602).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool_context.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

struct DirectoryParams {
  std::string directory;
};
constexpr auto describe(records::tag<DirectoryParams>) {
  return records::record<DirectoryParams>("DirectoryParams", records::field("directory", &DirectoryParams::directory));
}

// Reading accepts any text for `action` and `source`. Telling the two actions apart and putting
// "git" in place of an absent source is left to the code that uses the record.
struct WikiParams {
  std::string directory;
  std::string action;  // "read" or "search"
  std::string query;
  std::optional<std::string> source;  // absent or null: "git"
};
constexpr auto describe(records::tag<WikiParams>) {
  using R = WikiParams;
  return records::record<R>("WikiParams", records::field("directory", &R::directory),
                            records::field("action", &R::action), records::field("query", &R::query),
                            records::field("source", &R::source));
}

struct PreparePullRequestParams {
  std::string directory;
  std::string title;
  std::string description;
  // This initial value stands when the caller leaves the field out, which defaulted() in the
  // description allows.
  bool draft = false;
};
constexpr auto describe(records::tag<PreparePullRequestParams>) {
  using R = PreparePullRequestParams;
  return records::record<R>("PreparePullRequestParams", records::field("directory", &R::directory),
                            records::field("title", &R::title), records::field("description", &R::description),
                            records::field("draft", &R::draft).defaulted());
}

struct PushParams {
  std::string directory;
  // Stays false when left out, so a forced push has to be asked for.
  bool force = false;
};
constexpr auto describe(records::tag<PushParams>) {
  return records::record<PushParams>("PushParams", records::field("directory", &PushParams::directory),
                                     records::field("force", &PushParams::force).defaulted());
}

struct PullParams {
  std::string directory;
  std::optional<std::string> branch;
  // The text is kept as sent: "Rebase" is read without an error, yet is not the exact word.
  std::optional<std::string> strategy;  // only exactly "rebase" rebases
};
constexpr auto describe(records::tag<PullParams>) {
  using R = PullParams;
  return records::record<R>("PullParams", records::field("directory", &R::directory),
                            records::field("branch", &R::branch), records::field("strategy", &R::strategy));
}

struct GetLibrarySourceParams {
  std::string directory;
  std::string library;
  std::string version;
};
constexpr auto describe(records::tag<GetLibrarySourceParams>) {
  using R = GetLibrarySourceParams;
  return records::record<R>("GetLibrarySourceParams", records::field("directory", &R::directory),
                            records::field("library", &R::library), records::field("version", &R::version));
}

// The zeros only give the numbers a defined start. Their fields are not marked defaulted(), unlike
// `draft` and `force` above, so 0 is not offered as a default to callers.
struct ExcavatorAddParams {
  std::string directory;
  std::string title;
  std::string description;
  std::string file;
  std::uint32_t start_line = 0;
  std::optional<std::uint32_t> end_line;
  std::string severity;
  // The type allows 0 to 255; no narrower range is set here, nor a list of accepted severities.
  std::uint8_t confidence = 0;
};
constexpr auto describe(records::tag<ExcavatorAddParams>) {
  using R = ExcavatorAddParams;
  using records::field;
  return records::record<R>("ExcavatorAddParams", field("directory", &R::directory), field("title", &R::title),
                            field("description", &R::description), field("file", &R::file),
                            field("start_line", &R::start_line), field("end_line", &R::end_line),
                            field("severity", &R::severity), field("confidence", &R::confidence));
}

// The error side is a complete response carrying the call's id, ready to be returned as it is.
// Success speaks only for the shape of the arguments: `directory` is still the agent's raw text
// and has to go through resolve_session before a folder is opened.
template <class Params>
std::expected<Params, JsonRpcResponse> read_tool_params(const ToolCall& call, std::string_view missing) {
  // Only arguments that are absent altogether get the `missing` text; an empty object goes on to
  // the reader.
  if (!call.arguments) return std::unexpected(call.error(kInvalidParams, missing));
  auto params = records::from_value<Params>(*call.arguments);
  if (!params) return std::unexpected(call.error(kInvalidParams, "Invalid parameters: " + params.error().to_string()));
  return std::move(*params);
}

}  // namespace quaverlin::mcp
