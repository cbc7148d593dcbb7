#pragma once
// One request to Linear's GraphQL endpoint: the document and its variables
// sent, the status checked, the answer read strictly as GqlResponse<Data>.
// The "errors" of an answer win over its data.

#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "trackers/linear_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

template <class Data>
Result<Data> linear_graphql_request(const LinearClient& client, std::string_view query, json::Object variables) {
  json::Object body;
  body.insert_or_assign("query", std::string(query));
  body.insert_or_assign("variables", std::move(variables));
  auto answer = fetch_tracker_record<GqlResponse<Data>>(
      with_json_body(linear_client_post(client), body),
      {"Linear API request failed", "Linear API error", "Failed to parse Linear response"});
  if (!answer) return fail(std::move(answer.error()));
  if (answer->errors) {
    std::string messages;
    for (const auto& e : *answer->errors) messages += (messages.empty() ? "" : ", ") + e.message;
    return fail(AppError::forge("Linear GraphQL errors: " + messages));
  }
  if (!answer->data) return fail(AppError::forge("Linear returned no data"));
  return std::move(*answer->data);
}

}  // namespace quaverlin::trackers
