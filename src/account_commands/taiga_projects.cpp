#include "account_commands/taiga_projects.hpp"

#include <cstdint>
#include <limits>

#include "account_commands/outside_requests.hpp"
#include "forge/taiga_host.hpp"
#include "json/parse.hpp"

namespace quaverlin::account_commands {
namespace {

Result<json::Value> taiga_get(const std::string& url, const std::string& token, std::string_view step) {
  auto response = send_account_request("GET", url,
                                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  if (!response) {
    return fail(AppError::forge("Taiga " + std::string(step) + " request failed: " +
                                without_secret(response.error().text(), token)));
  }
  if (response->status >= 400) {
    return fail(AppError::forge("Taiga " + std::string(step) + " failed: HTTP status " + response->status_text()));
  }
  auto parsed = json::parse(response->body);
  if (!parsed) return fail(AppError::forge("Taiga " + std::string(step) + " parse failed: " + parsed.error().to_string()));
  return std::move(*parsed);
}

// A JSON integer within the signed 64-bit range, else nothing.
std::optional<std::int64_t> signed_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->kind() == json::Kind::negative_integer) return value->as_negative();
  if (value->kind() == json::Kind::unsigned_integer &&
      value->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_unsigned());
  }
  return std::nullopt;
}

}  // namespace

std::vector<TaigaProject> collect_taiga_projects(const json::Array& items) {
  std::vector<TaigaProject> out;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto id = signed_integer(item.find("id"));
    const json::Value* name = item.find("name");
    if (!id || name == nullptr || !name->is_string()) continue;
    out.push_back(TaigaProject{std::to_string(*id), name->as_string()});
  }
  return out;
}

Result<std::vector<TaigaProject>> fetch_taiga_projects(const std::string& hostname, const std::string& token) {
  const std::string base = forge::taiga_api_root(hostname);
  auto me = taiga_get(base + "/users/me", token, "users/me");
  if (!me) return fail(me.error());
  const auto user_id = signed_integer(me->find("id"));
  if (!user_id) return fail(AppError::forge("Could not read user ID from Taiga"));
  auto projects = taiga_get(base + "/projects?member=" + std::to_string(*user_id) + "&order_by=user_order&slight=true",
                            token, "projects");
  if (!projects) return fail(projects.error());
  if (!projects->is_array()) return fail(AppError::forge("Taiga projects parse failed: expected an array"));
  return collect_taiga_projects(projects->as_array());
}

}  // namespace quaverlin::account_commands
