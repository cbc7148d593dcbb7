#pragma once
// Enumerations taken as command arguments whose own modules do not exist yet.

#include "records/record.hpp"

namespace quaverlin::records {

// What a merge checkpoint does with the session's `.zorv` folder.
enum class DotZorvPolicy { ours, theirs, fresh };

constexpr auto describe(tag<DotZorvPolicy>) {
  return enumeration<DotZorvPolicy>("DotZorvPolicy", {{DotZorvPolicy::ours, "ours"},
                                                      {DotZorvPolicy::theirs, "theirs"},
                                                      {DotZorvPolicy::fresh, "fresh"}});
}

// How the value of a custom issue-form field is to be sent to the tracker.
enum class FormFieldValueType { plain, option_id, option_name, account_id };

constexpr auto describe(tag<FormFieldValueType>) {
  return enumeration<FormFieldValueType>("FormFieldValueType",
                                         {{FormFieldValueType::plain, "plain"},
                                          {FormFieldValueType::option_id, "option_id"},
                                          {FormFieldValueType::option_name, "option_name"},
                                          {FormFieldValueType::account_id, "account_id"}});
}

}  // namespace quaverlin::records
