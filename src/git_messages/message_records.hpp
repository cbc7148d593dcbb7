#pragma once
// The proposals the message commands answer with.

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::git_messages {

// A pull request's proposed title and description.
struct GitAutoFill {
  std::string title;
  std::string description;
};
constexpr auto describe(records::tag<GitAutoFill>) {
  using R = GitAutoFill;
  return records::record<R>("GitAutoFill", records::field("title", &R::title),
                            records::field("description", &R::description));
}

// A proposed commit message: `generated` when the session's agent wrote it;
// `source` ("stored", "agent" or "fallback") where the command says.
struct GitCommitMessageSuggestion {
  std::string message;
  bool generated = false;
  std::optional<std::string> source;
};
constexpr auto describe(records::tag<GitCommitMessageSuggestion>) {
  using R = GitCommitMessageSuggestion;
  return records::record<R>("GitCommitMessageSuggestion", records::field("message", &R::message),
                            records::field("generated", &R::generated),
                            records::field("source", &R::source).skip_if_none());
}

}  // namespace quaverlin::git_messages
