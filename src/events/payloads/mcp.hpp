#pragma once
// Payloads with which agents, through the MCP tools, ask the front end to
// prepare a checkpoint, a merge or a pull request.

#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "mcp:prepare_checkpoint".
struct PrepareCheckpointPayload {
  std::string session_id;
  std::string title;
  std::string description;
};
constexpr auto describe(records::tag<PrepareCheckpointPayload>) {
  using R = PrepareCheckpointPayload;
  return records::record<R>("PrepareCheckpointPayload", records::field("session_id", &R::session_id),
                            records::field("title", &R::title), records::field("description", &R::description));
}

// "mcp:prepare_merge".
struct PrepareMergePayload {
  std::string session_id;
};
constexpr auto describe(records::tag<PrepareMergePayload>) {
  using R = PrepareMergePayload;
  return records::record<R>("PrepareMergePayload", records::field("session_id", &R::session_id));
}

// "mcp:prepare_pr".
struct PreparePrPayload {
  std::string session_id;
  std::string title;
  std::string description;
  bool draft = false;
};
constexpr auto describe(records::tag<PreparePrPayload>) {
  using R = PreparePrPayload;
  return records::record<R>("PreparePrPayload", records::field("session_id", &R::session_id),
                            records::field("title", &R::title), records::field("description", &R::description),
                            records::field("draft", &R::draft));
}

}  // namespace quaverlin::events::payloads
