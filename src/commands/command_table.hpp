#pragma once
// The one table of named commands. The desktop front end and the web remote
// both drive the core through it; neither keeps a list of its own.
//
// A row is the command's name, its parameters (each with its snake_case key
// and type, in reading order), its body, and whether the web remote may call
// it. The two routes read the same row:
//
//  - the UI route (`invoke`) reads the camelCase form of each key from the
//    invoke payload with the argument readers of command_args.hpp, answers a
//    success as compact JSON text and a failure as the record "Error"
//    {kind, code, message} (or, for a body whose error is plain text, as a
//    JSON string);
//  - the web-remote route (`dispatch_web_remote`) reads the snake_case key
//    from the request's `params` (the camelCase form is accepted too, since
//    the front end sends the same arguments over both routes), answers a
//    success as a JSON value and a failure as display text:
//    "Unknown command: <name>", "Not available in web remote mode",
//    "param '<key>': <reading message>" or the body's error text. A result
//    of bytes is answered as the bytes themselves (`dispatch_web_remote_reply`),
//    which the websocket sends in a binary frame; the UI route answers them
//    as the JSON array of their values.
//
// What a body leaves for after its answer (commands/after_answer.hpp) runs
// once the web remote has handed the reply to the connection; the UI route,
// and a call that answers at once, run it in the body.
//
// Adding commands: each area keeps its rows in a file of its own and exposes
// one `register_<area>_commands(CommandTable&)`, one line per command:
//
//   table.add(command("git_remote_url", &git_remote_url_body, arg<std::string>("path")));
//
// A command whose body is not built is simply not in the table: both routes
// then answer that the name is unknown. No row answers a made-up result.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command_args.hpp"
#include "json/value.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::commands {

// What the UI route answers: the success value or the failure value, each as
// compact JSON text.
struct CommandAnswer {
  bool ok = false;
  std::string json;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// What the web-remote route answers: the result, or the error text.
using RemoteAnswer = std::expected<json::Value, std::string>;
// The same with the result as compact JSON text: a reply is written once,
// never held as a value tree on its way out.
using RemoteText = std::expected<std::string, std::string>;
// A result as a row answers the web remote: its compact JSON text, or, for a
// command whose result is bytes, the bytes as the body gave them (moved on to
// the connection, never written out as JSON).
using RemoteResult = std::variant<std::string, std::vector<std::uint8_t>>;
using RemoteReply = std::expected<RemoteResult, std::string>;

enum class Route { ui, web_remote };

struct CommandRow {
  std::string name;
  // False for commands that act on the desktop machine itself (its windows,
  // its files, starting and stopping the web remote): the web remote refuses
  // them before reading any parameter.
  bool web_remote = true;
  std::function<CommandAnswer(app::AppState&, const InvokePayload&)> invoke;
  std::function<RemoteReply(app::AppState&, const json::Value&)> dispatch;
  // Set for a command that takes a file's bytes (a SentBytes parameter): the
  // web remote hands it the bytes of the request's binary frame.
  std::function<RemoteReply(app::AppState&, const json::Value&, std::optional<std::string_view> sent)>
      dispatch_sent_bytes;
  // Set for a call whose body answers at once: it waits for nothing (no
  // disk, no database, no process, no lock held for long), so a route may
  // run it on the thread that read the request instead of handing it to a
  // worker and back (a keystroke's round trip). Unset: never. `sent_bytes`
  // is the size of the bytes sent beside the parameters in a binary frame,
  // if the request came as one.
  std::function<bool(const json::Value& params, std::optional<std::size_t> sent_bytes)> answers_at_once;
};

// Names the web remote refuses whether or not their body is built: they act on
// the desktop machine's own screen, programs, files or sign-in, or drive live
// sharing.
std::span<const std::string_view> web_remote_refused_names();

inline constexpr std::string_view kNotAvailableInWebRemote = "Not available in web remote mode";

class CommandTable {
 public:
  // Adds a row. A second row of a name already in the table is a fault of
  // the wiring (which body would answer would hang on the order of
  // registration): it throws std::logic_error, so the program does not start.
  void add(CommandRow row);
  // Puts `row` in place of the row of its name, which must be there: for the
  // desktop program's own bodies of rows that a program without a window
  // answers otherwise. Throws std::logic_error when there is no such row.
  void replace(CommandRow row);

  [[nodiscard]] const CommandRow* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const { return rows_.size(); }

  // The UI route: nothing when the name is not in the table (the shell then
  // answers with its own not-found error).
  [[nodiscard]] std::optional<CommandAnswer> invoke(app::AppState& state, std::string_view name,
                                                    const InvokePayload& payload) const;

  // The web-remote route; never fails other than with an answer's error text.
  // A result of bytes is given as the array of their values here.
  [[nodiscard]] RemoteAnswer dispatch_web_remote(app::AppState& state, std::string_view name,
                                                 const json::Value& params) const;
  // The same answer as the row gave it, for the websocket: JSON text, or bytes.
  [[nodiscard]] RemoteReply dispatch_web_remote_reply(app::AppState& state, std::string_view name,
                                                      const json::Value& params) const;
  // The same with bytes sent beside the parameters (a binary frame's); a
  // command that takes no bytes refuses them.
  [[nodiscard]] RemoteReply dispatch_web_remote_reply(app::AppState& state, std::string_view name,
                                                      const json::Value& params, std::string_view sent) const;
  // The answer as JSON text, a result of bytes as the array of their values.
  [[nodiscard]] RemoteText dispatch_web_remote_text(app::AppState& state, std::string_view name,
                                                    const json::Value& params) const;
  [[nodiscard]] RemoteText dispatch_web_remote_text(app::AppState& state, std::string_view name,
                                                    const json::Value& params, std::string_view sent) const;
  // Whether the web-remote call answers at once (see CommandRow); false for
  // a name the web remote does not run.
  [[nodiscard]] bool answers_at_once(std::string_view name, const json::Value& params,
                                     std::optional<std::size_t> sent_bytes = std::nullopt) const;

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
};

}  // namespace quaverlin::commands
