/*
 * Runs a blocking HTTP server with one accept thread and one thread for each connection. A request
 * goes from serve() through an optional stall to handle(), which checks the credentials, runs git
 * or builds the 401, and adds a record before the response is written. The mutex in State guards
 * the stall flag, the held targets, the records, the open sockets and the connection threads.
 * Shutdown has a set order: the stopping flag, the accept thread, then the sockets and threads of
 * the connections.
 */
#include "support/git_http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <condition_variable>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Gives nothing without an Authorization header or with another scheme. The split is at the first
// colon, so a password may hold colons itself: "dTpw" decodes to "u:p", giving user "u" and
// password "p". Text without a colon becomes a user with an empty password.
std::optional<BasicCredentials> basic_credentials(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view value = it->value();
  if (!value.starts_with("Basic ")) return std::nullopt;
  value.remove_prefix(6);
  std::string decoded(beast::detail::base64::decoded_size(value.size()), '\0');
  auto [written, read] = beast::detail::base64::decode(decoded.data(), value.data(), value.size());
  decoded.resize(written);
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return BasicCredentials{decoded, {}};
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// The CGI program's output: headers (with "Status:" for the status line),
// a blank line, the body.
Response cgi_response(const std::string& output, unsigned version) {
  Response res{http::status::ok, version};
  // The header block may end in CRLF CRLF or in two line feeds. With neither, all of the output is
  // read as headers and the body is empty.
  std::size_t header_end = output.find("\r\n\r\n");
  std::size_t body_start = header_end == std::string::npos ? std::string::npos : header_end + 4;
  if (header_end == std::string::npos) {
    header_end = output.find("\n\n");
    body_start = header_end == std::string::npos ? output.size() : header_end + 2;
  }
  std::string_view headers(output.data(), std::min(header_end, output.size()));
  while (!headers.empty()) {
    auto end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    // The last line has no line feed of its own, as the block was cut before the blank line; then
    // everything left is taken.
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "Status") {
      // "Status: 404 Not Found" gives "404" and so 404; without a Status line the 200 set above
      // stays.
      res.result(static_cast<unsigned>(std::stoi(std::string(value.substr(0, 3)))));
    } else {
      res.set(name, value);
    }
  }
  res.body() = body_start < output.size() ? output.substr(body_start) : std::string();
  return res;
}

}  // namespace

struct GitHttpServer::State {
  GitHttpServerOptions options;
  // The environment git runs in, taken once on the thread that starts the
  // server: a test may set variables in its process while this server's
  // threads start git, and reading the live environment then would race.
  std::map<std::string, std::string> environment;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;
  // While stalled, requests are read and left unanswered.
  bool stalled = false;
  std::condition_variable stall_changed;
  // The targets of the requests being held by the stall.
  std::multiset<std::string> held;
  std::vector<HttpRequestRecord> records;
  // Descriptors of the connections being served, for the destructor to shut down. serve() takes
  // its own out before its socket closes, so no number in here can belong to something opened
  // later.
  std::set<int> open_sockets;
  std::vector<std::thread> connections;

  void accept_loop() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Checked before the error and the socket: the connection that the destructor makes to wake
      // accept must not be served.
      if (stopping) break;
      if (ec) continue;
      std::lock_guard lock(mutex);
      open_sockets.insert(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The parser's default limit for a request body is 1 MB, which a push can exceed.
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      Request req = parser.release();
      {
        std::unique_lock lock(mutex);
        if (stalled) {
          // The iterator lets erase take out this entry alone when several held requests have the
          // same target; erasing by value would drop them all.
          const auto entry = held.emplace(std::string(req.target()));
          stall_changed.wait(lock, [this] { return !stalled || stopping; });
          held.erase(entry);
        }
        if (stopping) break;
      }
      Response res = handle(req);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard lock(mutex);
    open_sockets.erase(socket.native_handle());
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The record is added before serve() writes the response, so a client that has its answer finds
  // the request in requests(). before_answer sees status 0, as no answer exists yet, and runs
  // outside the lock, so it may call requests() or stall().
  Response handle(const Request& req) {
    HttpRequestRecord record{std::string(req.method_string()), std::string(req.target()), basic_credentials(req), 0};
    if (options.before_answer) options.before_answer(record);
    Response res = authorised(record.presented) ? run_backend(req, record.presented) : challenge(req.version());
    record.status = static_cast<int>(res.result_int());
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
    return res;
  }

  bool authorised(const std::optional<BasicCredentials>& presented) const {
    if (!options.required) return true;
    if (!presented || presented->password != options.required->password) return false;
    return !options.check_user || presented->user == options.required->user;
  }

  static Response challenge(unsigned version) {
    Response res{http::status::unauthorized, version};
    res.set(http::field::www_authenticate, "Basic realm=\"git\"");
    res.set(http::field::content_type, "text/plain");
    res.body() = "authentication required\n";
    return res;
  }

  // Splits the target at its first '?': "/a.git/info/refs?service=git-upload-pack" gives PATH_INFO
  // "/a.git/info/refs" and QUERY_STRING "service=git-upload-pack". When git cannot be run, the
  // client gets 500 with the error text.
  Response run_backend(const Request& req, const std::optional<BasicCredentials>& presented) {
    std::string_view target = req.target();
    auto question = target.find('?');
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"http-backend"};
    spec.env = {
        {"GIT_PROJECT_ROOT", options.project_root.string()},
        {"GIT_HTTP_EXPORT_ALL", "1"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", std::string(req.method_string())},
        {"PATH_INFO", std::string(target.substr(0, question))},
        {"QUERY_STRING", question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1))},
        {"CONTENT_LENGTH", std::to_string(req.body().size())},
        {"REMOTE_ADDR", "127.0.0.1"},
        // http-backend serves pushes only to a known user.
        {"REMOTE_USER", presented && !presented->user.empty() ? presented->user : "anonymous"},
        {"QUAVERLIN_GIT_SHIM_INVOKED", "1"},
    };
    if (auto it = req.find(http::field::content_type); it != req.end()) spec.env["CONTENT_TYPE"] = it->value();
    // A compressed request body is inflated by http-backend itself.
    if (auto it = req.find(http::field::content_encoding); it != req.end()) {
      spec.env["HTTP_CONTENT_ENCODING"] = it->value();
    }
    if (auto it = req.find("Git-Protocol"); it != req.end()) spec.env["GIT_PROTOCOL"] = it->value();
    spec.env_clear = true;
    // emplace keeps a name that is already there, so the CGI values above win over the same names
    // in the copied environment.
    for (const auto& [name, value] : environment) spec.env.emplace(name, value);
    spec.stdin_text = req.body();
    auto output = platform::run_process(spec);
    if (!output) {
      Response res{http::status::internal_server_error, req.version()};
      res.body() = output.error().text();
      return res;
    }
    return cgi_response(output->stdout_text, req.version());
  }
};

GitHttpServer::GitHttpServer(GitHttpServerOptions options) : state_(std::make_unique<State>()) {
  // Comes before the copy of the environment below, so that any variable it sets is in the copy.
  isolate_git_configuration();
  state_->options = std::move(options);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text{*entry};
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) {
      state_->environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  tcp::endpoint endpoint(asio::ip::make_address(state_->options.bind_address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Started last: the thread reads state that is written above without a lock, and the socket
  // already listens, so clients can connect as soon as the constructor returns.
  state_->accept_thread = std::thread([s = state_.get()] { s->accept_loop(); });
}

GitHttpServer::~GitHttpServer() {
  // Set before the wake-up, or the accept thread would serve that connection and block again.
  state_->stopping = true;
  {
    // A connection of our own wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket waker(state_->io);
    waker.connect(tcp::endpoint(asio::ip::make_address(state_->options.bind_address), state_->port), ec);
  }
  // Once this thread is gone no connection can be added, so the sweep below meets them all.
  state_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mutex);
    state_->stall_changed.notify_all();
    // Fails the blocking reads of idle connections; without it their threads would wait for the
    // client and the joins would hang.
    for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
    connections.swap(state_->connections);
  }
  // Joined without the lock, since each serve() takes it on its way out.
  for (auto& t : connections) t.join();
}

std::uint16_t GitHttpServer::port() const { return state_->port; }

std::string GitHttpServer::url(std::string_view repo_name) const {
  return fmt::format("http://{}:{}/{}", state_->options.bind_address, state_->port, repo_name);
}

std::vector<HttpRequestRecord> GitHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<BasicCredentials> GitHttpServer::credential_attempts() const {
  std::vector<BasicCredentials> attempts;
  for (const auto& r : requests()) {
    if (r.presented) attempts.push_back(*r.presented);
  }
  return attempts;
}

// A request already past the check in serve() is still answered; stalling holds those that reach
// it later.
void GitHttpServer::stall(bool stalled) {
  std::lock_guard lock(state_->mutex);
  state_->stalled = stalled;
  state_->stall_changed.notify_all();
}

std::vector<std::string> GitHttpServer::held_requests() const {
  std::lock_guard lock(state_->mutex);
  return {state_->held.begin(), state_->held.end()};
}

void GitHttpServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace quaverlin::testing
