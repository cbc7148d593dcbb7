/*
 * Pairs each argument struct with a `describe` overload, picked by its tag type, that ties
 * argument names to the members holding them. The structs hold data only and check no values
 * themselves.
 */
#pragma once
// The argument records of the pull-request review and CI tools.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::mcp {

struct ListChecksParams {
  std::string directory;
  std::optional<std::string> name;  // absent or null: every check, no log
};
// The names are strings separate from the members, so renaming a member leaves its argument name
// as it was. A member added to the struct needs a field here too, or no argument name is tied to
// it.
constexpr auto describe(records::tag<ListChecksParams>) {
  using R = ListChecksParams;
  return records::record<R>("ListChecksParams", records::field("directory", &R::directory),
                            records::field("name", &R::name));
}

// Carries the comment's id along with its thread's, where a reply below gives only the thread.
struct EditPrCommentParams {
  std::string directory;
  std::string thread_id;
  std::string comment_id;
  std::string body;
};
constexpr auto describe(records::tag<EditPrCommentParams>) {
  using R = EditPrCommentParams;
  return records::record<R>("EditPrCommentParams", records::field("directory", &R::directory),
                            records::field("thread_id", &R::thread_id), records::field("comment_id", &R::comment_id),
                            records::field("body", &R::body));
}

struct ReplyToThreadParams {
  std::string directory;
  std::string thread_id;
  std::string body;
  // The type admits any string, so code that reads it must deal with values other than these
  // three.
  std::optional<std::string> status;  // "ready", "open" or "approved"
};
constexpr auto describe(records::tag<ReplyToThreadParams>) {
  using R = ReplyToThreadParams;
  return records::record<R>("ReplyToThreadParams", records::field("directory", &R::directory),
                            records::field("thread_id", &R::thread_id), records::field("body", &R::body),
                            records::field("status", &R::status));
}

struct CreatePrCommentParams {
  std::string directory;
  std::string path;
  // Not optional, unlike `side`: a 0 here cannot be told from a line that was never set.
  std::int64_t line = 0;
  std::string body;
  std::optional<std::string> side;
  // Three states: absent, true and false. Testing the optional itself tells whether a value is
  // present, not whether it is true.
  std::optional<bool> is_issue;  // absent: an actionable comment
};
constexpr auto describe(records::tag<CreatePrCommentParams>) {
  using R = CreatePrCommentParams;
  return records::record<R>("CreatePrCommentParams", records::field("directory", &R::directory),
                            records::field("path", &R::path), records::field("line", &R::line),
                            records::field("body", &R::body), records::field("side", &R::side),
                            records::field("is_issue", &R::is_issue));
}

}  // namespace quaverlin::mcp
