/*
 * Builds a JSON object by hand because its subdomain keys have three states: left out, null or
 * filled.
 */
#include "events/payloads/sessions.hpp"

namespace quaverlin::events::payloads {

json::Value session_branch_renamed_payload(const std::string& session_id, const std::string& branch_name,
                                           bool subdomain_updated, const std::optional<std::string>& new_subdomain) {
  json::Object payload{{"session_id", session_id}, {"branch_name", branch_name}};
  // Leaving both keys out tells a listener to keep the values it has.
  if (!subdomain_updated) return payload;
  if (new_subdomain) {
    payload.insert_or_assign("subdomain", *new_subdomain);
    payload.insert_or_assign("domain_url", "https://" + *new_subdomain + ".zorv");
  } else {
    payload.insert_or_assign("subdomain", nullptr);
    payload.insert_or_assign("domain_url", nullptr);
  }
  return payload;
}

}  // namespace quaverlin::events::payloads
