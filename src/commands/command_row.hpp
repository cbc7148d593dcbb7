#pragma once
// Declaring one row of the command table: `command(name, body, params...)`.
//
// Parameters are `arg<T>("snake_key")` (required) and `optional_arg<T>(...)`
// (absent or null is "not given"), listed in reading order; the first that
// fails ends the call before the body runs. The body takes the application
// state first and then one value per parameter:
//
//   Result<std::string> body(app::AppState&, std::string path, std::optional<std::string> branch);
//
// It may return Result<T>, Result<void>, std::expected<T, std::string> (a
// plain-text error), or a bare value for a body that cannot fail. Results are
// written through the record codec, so both routes answer the same keys in
// the same order; a result of bytes (std::vector<std::uint8_t>) reaches the
// web remote as the bytes themselves (see RemoteResult).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_args.hpp"
#include "commands/command_table.hpp"
#include "commands/sent_bytes.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "records/json_text.hpp"
#include "records/record.hpp"

namespace quaverlin::commands {

// "session_id" -> "sessionId".
std::string camel_case_key(std::string_view snake_key);

// The value of `key` in a web-remote `params` (the camelCase spelling when
// the snake_case one is absent), or nullptr. Anything but an object has no keys.
const json::Value* find_remote_param(const json::Value& params, std::string_view key);

// "param '<key>': <message>"
std::string remote_param_failure(std::string_view key, std::string_view message);

template <class T>
struct Param {
  using value_type = T;
  std::string_view key;  // snake_case
  bool optional = false;
  std::string_view word;  // the number word in messages ("usize"), empty for the type's own
};

template <class T>
constexpr Param<T> arg(std::string_view key, std::string_view word = {}) {
  return Param<T>{key, false, word};
}

template <class T>
constexpr Param<std::optional<T>> optional_arg(std::string_view key, std::string_view word = {}) {
  return Param<std::optional<T>>{key, true, word};
}

namespace detail {

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> read_ui_param(std::string_view command, const Param<T>& p, const InvokePayload& payload) {
  const std::string key = camel_case_key(p.key);
  if constexpr (std::is_same_v<T, SentBytes>) {
    auto found = detail::find_required_arg(command, key, payload);
    if (!found) return std::unexpected(std::move(found.error()));
    auto bytes = read_sent_bytes(**found, true);
    if (!bytes) return std::unexpected(detail::argument_failure(command, key, bytes.error()));
    return std::move(*bytes);
  } else if constexpr (is_std_optional<T>::value) {
    return read_command_arg_optional<typename T::value_type>(command, key, payload, p.word);
  } else {
    return read_command_arg<T>(command, key, payload, p.word);
  }
}

// `sent` holds the bytes that came with the request, if any did.
template <class T>
std::expected<T, std::string> read_remote_param(const Param<T>& p, const json::Value& params,
                                                std::optional<std::string_view> sent) {
  static const json::Value null_value;
  const json::Value* found = find_remote_param(params, p.key);
  if constexpr (std::is_same_v<T, SentBytes>) {
    if (sent) return SentBytes::view_of(*sent);
    auto bytes = read_sent_bytes(found ? *found : null_value, false);
    if (!bytes) return std::unexpected(remote_param_failure(p.key, bytes.error()));
    return std::move(*bytes);
  } else if constexpr (is_std_optional<T>::value) {
    if (found == nullptr || found->is_null()) return T{};
    auto value = records::from_value<typename T::value_type>(*found, p.word);
    if (!value) return std::unexpected(remote_param_failure(p.key, value.error().message));
    return T(std::move(*value));
  } else {
    auto value = records::from_value<T>(found ? *found : null_value, p.word);
    if (!value) return std::unexpected(remote_param_failure(p.key, value.error().message));
    return std::move(*value);
  }
}

// Reads every parameter in order into `values`, stopping at the first failure.
template <std::size_t I = 0, class Values, class Params, class Reader>
std::optional<std::string> read_all(Values& values, const Params& params, Reader& read_one) {
  if constexpr (I == std::tuple_size_v<Params>) {
    return std::nullopt;
  } else {
    auto value = read_one(std::get<I>(params));
    if (!value) return std::move(value.error());
    std::get<I>(values) = std::move(*value);
    return read_all<I + 1>(values, params, read_one);
  }
}

// A body's outcome, reduced to the compact JSON text of its value or an
// error of one of two kinds. The value is written straight from its records
// once, whichever route answers. A value of bytes is kept as the body gave
// it, for the route to send as it does bytes.
struct Outcome {
  std::optional<std::string> json;
  std::optional<AppError> app_error;
  std::optional<std::string> text_error;
  std::optional<std::vector<std::uint8_t>> bytes;
};

inline Outcome null_outcome() { return Outcome{std::string("null"), std::nullopt, std::nullopt}; }

template <class R>
Outcome to_outcome(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Plain, Outcome>) {
    return std::forward<R>(result);
  } else if constexpr (requires { typename Plain::error_type; typename Plain::value_type; }) {
    using E = typename Plain::error_type;
    using V = typename Plain::value_type;
    if (!result) {
      if constexpr (std::is_same_v<E, AppError>) return Outcome{std::nullopt, std::move(result.error()), std::nullopt};
      else return Outcome{std::nullopt, std::nullopt, std::string(std::move(result.error()))};
    }
    if constexpr (std::is_void_v<V>) return null_outcome();
    else if constexpr (std::is_same_v<V, records::JsonText>) return Outcome{std::move(result->text), std::nullopt, std::nullopt};
    else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) return Outcome{.bytes = std::move(*result)};
    else return Outcome{records::json_text(*result), std::nullopt, std::nullopt};
  } else if constexpr (std::is_same_v<Plain, std::vector<std::uint8_t>>) {
    return Outcome{.bytes = std::forward<R>(result)};
  } else {
    return Outcome{records::json_text(result), std::nullopt, std::nullopt};
  }
}

CommandAnswer ui_answer(Outcome outcome);
RemoteReply remote_answer(Outcome outcome);

template <class Body, class Values, std::size_t... I>
Outcome call_body(Body& body, app::AppState& state, Values& values, std::index_sequence<I...>) {
  using R = decltype(body(state, std::move(*std::get<I>(values))...));
  if constexpr (std::is_void_v<R>) {
    body(state, std::move(*std::get<I>(values))...);
    return null_outcome();
  } else {
    return to_outcome(body(state, std::move(*std::get<I>(values))...));
  }
}

}  // namespace detail

// One row; `web_remote` false keeps the command to the desktop front end.
template <class Body, class... P>
CommandRow command(std::string name, Body body, Param<P>... params) {
  CommandRow row;
  row.name = name;
  auto shared = std::make_shared<std::tuple<Body, std::tuple<Param<P>...>>>(std::move(body),
                                                                             std::make_tuple(params...));
  row.invoke = [shared, name](app::AppState& state, const InvokePayload& payload) -> CommandAnswer {
    auto& [fn, declared] = *shared;
    std::tuple<std::optional<P>...> values;
    auto read_one = [&](const auto& p) { return detail::read_ui_param(name, p, payload); };
    if (auto failure = detail::read_all(values, declared, read_one)) {
      std::string text;
      json::write_quoted(text, *failure);
      return CommandAnswer{false, std::move(text)};
    }
    return detail::ui_answer(detail::call_body(fn, state, values, std::index_sequence_for<P...>{}));
  };
  auto dispatch = [shared](app::AppState& state, const json::Value& params,
                           std::optional<std::string_view> sent) -> RemoteReply {
    auto& [fn, declared] = *shared;
    std::tuple<std::optional<P>...> values;
    auto read_one = [&](const auto& p) { return detail::read_remote_param(p, params, sent); };
    if (auto failure = detail::read_all(values, declared, read_one)) return std::unexpected(std::move(*failure));
    return detail::remote_answer(detail::call_body(fn, state, values, std::index_sequence_for<P...>{}));
  };
  row.dispatch = [dispatch](app::AppState& state, const json::Value& params) {
    return dispatch(state, params, std::nullopt);
  };
  if constexpr ((std::is_same_v<P, SentBytes> || ...)) row.dispatch_sent_bytes = dispatch;
  return row;
}

// A row that the web remote refuses.
template <class Body, class... P>
CommandRow desktop_command(std::string name, Body body, Param<P>... params) {
  CommandRow row = command(std::move(name), std::move(body), params...);
  row.web_remote = false;
  return row;
}

}  // namespace quaverlin::commands
