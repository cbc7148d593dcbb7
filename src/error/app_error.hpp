#pragma once
// The one error type of the core. Every operation that can fail returns
// Result<T>; the error leaves the core as its display text or as the record
// "Error" {kind, code, message}.

#include <expected>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>

namespace quaverlin::json {
class Value;  // json/value.hpp; only to_record needs it, and its callers include it
}

namespace quaverlin::error {

// In declaration order; the wire code of each is its name.
enum class ErrorCode {
  database,
  serialization,
  io,
  git,
  git2,
  config,
  not_found,
  invalid_operation,
  user_message,
  environmental,
  forge,
  internal,
};

class AppError {
 public:
  static AppError database(std::string text) { return {ErrorCode::database, std::move(text)}; }
  static AppError serialization(std::string text) { return {ErrorCode::serialization, std::move(text)}; }
  static AppError io(std::string text) { return {ErrorCode::io, std::move(text)}; }
  static AppError git(std::string text) { return {ErrorCode::git, std::move(text)}; }
  // An error of the git library: its message, error class and error code numbers.
  static AppError git2(std::string message, int klass, int code) {
    AppError e{ErrorCode::git2, std::move(message)};
    e.git2_class_ = klass;
    e.git2_code_ = code;
    return e;
  }
  static AppError config(std::string text) { return {ErrorCode::config, std::move(text)}; }
  static AppError not_found(std::string text) { return {ErrorCode::not_found, std::move(text)}; }
  static AppError invalid_operation(std::string text) { return {ErrorCode::invalid_operation, std::move(text)}; }
  static AppError user_message(std::string text) { return {ErrorCode::user_message, std::move(text)}; }
  static AppError environmental(std::string text) { return {ErrorCode::environmental, std::move(text)}; }
  static AppError forge(std::string text) { return {ErrorCode::forge, std::move(text)}; }
  static AppError internal(std::string text) { return {ErrorCode::internal, std::move(text)}; }

  [[nodiscard]] ErrorCode code() const { return code_; }
  // The payload text (for git2: the library's message alone).
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] int git2_class() const { return git2_class_; }
  [[nodiscard]] int git2_code() const { return git2_code_; }
  // The same error, of the same kind and numbers, with another text.
  [[nodiscard]] AppError with_text(std::string text) const {
    AppError e = *this;
    e.text_ = std::move(text);
    return e;
  }

  // "database", "not_found", ...
  [[nodiscard]] std::string_view code_name() const;
  // The text of a git library error as messages embed it: its message, then
  // "; class=Name (n)" and "; code=Name (n)" where they apply. For other
  // kinds, the payload text.
  [[nodiscard]] std::string library_text() const;
  // "expected", "environmental" or "fault".
  [[nodiscard]] std::string_view severity() const;
  // "Not found: x", "Git2 error: msg; class=Reference (4); code=NotFound (-3)", ...
  [[nodiscard]] std::string display() const;
  // The record "Error": {"kind", "code", "message"} in this order.
  [[nodiscard]] json::Value to_record() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  ErrorCode code_;
  std::string text_;
  int git2_class_ = 0;
  int git2_code_ = 0;
};

// A value or the error that stands in its place. Never to be dropped unread:
// a failure that nobody looks at passes for success.
template <class T>
class [[nodiscard]] Result : public std::expected<T, AppError> {
 public:
  using Base = std::expected<T, AppError>;
  using Base::Base;
  Result() = default;
  // From the plain form (what and_then, transform and friends give back).
  Result(Base other) : Base(std::move(other)) {}

  // Compared as the plain form; without this the standard comparison with
  // "any other value" would take a Result for a value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  // A value compared with the value held, as the plain form does.
  template <class U>
    requires(!std::is_base_of_v<Base, U> && !std::is_same_v<U, std::unexpected<AppError>>)
  friend bool operator==(const Result& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

// Shorthand for returning a failure: `return fail(AppError::not_found("..."));`
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace quaverlin::error

namespace quaverlin {
using error::AppError;
using error::Result;
using error::fail;
}  // namespace quaverlin
