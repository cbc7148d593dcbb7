/*
 * Turns a tool call's arguments into nothing or one sentence about the first mismatch found. The
 * entry point looks the tool up in a table built once from the catalogue, then checks each given
 * member that has a property schema. A check goes through type, array elements (by recursion),
 * listed values and bounds, in that order, and stops at the first failure. Other schema keywords
 * are not read, so they refuse nothing.
 */
#include "mcp/argument_check.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "json/write.hpp"
#include "mcp/tool_catalogue.hpp"

namespace quaverlin::mcp {

namespace {

// Each tool's input schema, by name.
const std::map<std::string, json::Value, std::less<>>& schemas() {
  // Built on the first call and constant afterwards, so concurrent callers can read it without a
  // lock. The schemas are copied because the tools list is gone once the lambda returns.
  static const auto table = [] {
    std::map<std::string, json::Value, std::less<>> out;
    const auto tools = build_tools_list();
    for (const auto& tool : tools.find("tools")->as_array()) {
      if (const auto* schema = tool.find("inputSchema")) out.emplace(tool.find("name")->as_string(), *schema);
    }
    return out;
  }();
  return table;
}

// Members whose tool names a value outside the list in its own words, in
// the order its other checks come (the wiki tells a refused source before a
// bad action), or takes other spellings of the listed values ("left").
bool tool_reads_its_own_choices(std::string_view tool, std::string_view member) {
  // These members skip only the test against the listed values; their type and bounds are still
  // checked before the tool sees them.
  return (tool == "wiki" && (member == "action" || member == "source")) ||
         (tool == "reply_to_pr_thread" && member == "status") || (tool == "create_pr_comment" && member == "side");
}

// A floating value with no fraction counts as an integer: 3.0 passes, 3.5 does not. The isfinite
// test is needed because the floor of infinity equals infinity.
bool is_integral(const json::Value& value) {
  if (value.kind() == json::Kind::unsigned_integer || value.kind() == json::Kind::negative_integer) return true;
  if (value.kind() != json::Kind::floating) return false;
  const double number = value.as_double();
  return std::isfinite(number) && std::floor(number) == number;
}

bool has_type(const json::Value& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return is_integral(value);
  if (type == "number") return value.is_number() && std::isfinite(value.as_double());
  if (type == "boolean") return value.is_bool();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  // A type name not handled above accepts every value.
  return true;
}

std::string article_type(std::string_view type) {
  if (type == "integer" || type == "array" || type == "object") return fmt::format("an {}", type);
  return fmt::format("a {}", type);
}

std::string shown_number(const json::Value& bound) { return json::to_string(bound); }

std::optional<std::string> mismatch(std::string_view name, const json::Value& value, const json::Value& schema,
                                    bool check_choices) {
  if (const auto* type = schema.find("type"); type != nullptr && type->is_string()) {
    if (!has_type(value, type->as_string())) {
      return fmt::format("`{}` must be {}", name, article_type(type->as_string()));
    }
    if (const auto* items = schema.find("items"); items != nullptr && value.is_array()) {
      for (const auto& item : value.as_array()) {
        if (auto wrong = mismatch(name, item, *items, check_choices)) {
          return fmt::format("every element of `{}` must be {}", name,
                             article_type(items->find("type") ? items->find("type")->as_string() : "value"));
        }
      }
    }
  }
  if (const auto* allowed = schema.find("enum"); check_choices && allowed != nullptr && allowed->is_array()) {
    bool listed = false;
    std::string choices;
    for (const auto& choice : allowed->as_array()) {
      // The loop goes on after a hit because the same pass collects the choices for the message.
      listed = listed || choice == value;
      choices += (choices.empty() ? "" : ", ") + (choice.is_string() ? choice.as_string() : json::to_string(choice));
    }
    if (!listed) return fmt::format("`{}` must be one of: {}", name, choices);
  }
  const auto* minimum = schema.find("minimum");
  const auto* maximum = schema.find("maximum");
  // Both bounds are inclusive. With minimum 1 and maximum 100, a limit of 0 gives "must be between
  // 1 and 100", while 1 and 100 pass; with a minimum alone the text is "must be at least 1".
  if (value.is_number() && (minimum != nullptr || maximum != nullptr)) {
    const double number = value.as_double();
    const bool low = minimum != nullptr && number < minimum->as_double();
    const bool high = maximum != nullptr && number > maximum->as_double();
    if (low || high) {
      if (minimum != nullptr && maximum != nullptr) {
        return fmt::format("`{}` must be between {} and {}", name, shown_number(*minimum), shown_number(*maximum));
      }
      if (low) return fmt::format("`{}` must be at least {}", name, shown_number(*minimum));
      // Reached only when the value is too high, so maximum is not null here.
      return fmt::format("`{}` must be at most {}", name, shown_number(*maximum));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argument_mismatch(std::string_view tool, const std::optional<json::Value>& arguments) {
  const auto& table = schemas();
  const auto found = table.find(tool);
  if (found == table.end() || !arguments) return std::nullopt;
  // Tested before is_object, which would otherwise refuse a null that stands for no arguments.
  if (arguments->is_null()) return std::nullopt;
  if (!arguments->is_object()) return std::string("the arguments must be an object");
  const auto* properties = found->second.find("properties");
  if (properties == nullptr) return std::nullopt;
  for (const auto& [name, value] : arguments->as_object()) {
    const auto* schema = properties->find(name);
    // Null stands for a member left out; unknown members are ignored.
    if (schema == nullptr || value.is_null()) continue;
    // Only the first wrong member is reported, in the order the arguments object yields them.
    if (auto wrong = mismatch(name, value, *schema, !tool_reads_its_own_choices(tool, name))) return wrong;
  }
  return std::nullopt;
}

}  // namespace quaverlin::mcp
