/*
 * Checks the length and then each byte against a fixed ASCII set, with one error for every kind of
 * mismatch.
 */
#include "app/recording_session_id.hpp"

namespace quaverlin::app {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

}  // namespace

Result<void> validate_recording_session_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128;
  // Once false, `ok` stays false: "a/b" fails at the slash whatever follows.
  for (char c : id) ok = ok && allowed(c);
  if (!ok) return fail(AppError::invalid_operation("Invalid session ID"));
  return {};
}

}  // namespace quaverlin::app
