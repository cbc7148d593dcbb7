/*
 * Signs in to the program's web remote and runs commands over a websocket, blocking the calling
 * thread throughout. connect() makes two connections: an HTTP request with a password yields a
 * page, and the token cut from that page opens the websocket session. call() then sends numbered
 * requests on that socket and reads frames until the matching answer arrives. A client is handed
 * out only after the server has accepted the token, so call() can rely on ws_ being set.
 */
#include "remote_client.hpp"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "json/parse.hpp"

namespace quaverlin::shell::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// Whole groups of three bytes become four characters: "a:b" gives "YTpi". A remainder is padded to
// four, so "a" gives "YQ==" and "ab" gives "YWI=". Empty text gives an empty string.
std::string base64(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended and spilling ones over the other
    // bits.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < text.size()) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void set_timeouts(net::ip::tcp::socket& socket) {
  timeval timeout{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

std::unique_ptr<RemoteClient> RemoteClient::connect(std::uint16_t port, const std::string& user,
                                                    const std::string& password, std::string& failure) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RemoteClient> client(new RemoteClient());
  const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  beast::error_code ec;
  std::string token;
  {
    net::ip::tcp::socket socket(client->io_);
    socket.connect(endpoint, ec);
    if (ec) {
      failure = "connect: " + ec.message();
      return nullptr;
    }
    set_timeouts(socket);
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, "Basic " + base64(user + ":" + password));
    http::write(socket, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(socket, buffer, response, ec);
    if (ec || response.result() != http::status::ok) {
      failure = "sign-in: " + (ec ? ec.message() : std::to_string(response.result_int()));
      return nullptr;
    }
    const std::string marker = "window.__WS_TOKEN__=\"";
    const auto at = response.body().find(marker);
    // A missing marker carries npos over into end, so the one test below covers both a missing
    // marker and a missing closing quote. With the 21-character marker at 100 and the quote at
    // 124, the token is the 3 characters from 121.
    const auto end = at == std::string::npos ? at : response.body().find('"', at + marker.size());
    if (end == std::string::npos) {
      failure = "the page carries no websocket token";
      return nullptr;
    }
    token = response.body().substr(at + marker.size(), end - at - marker.size());
  }
  client->ws_ = std::make_unique<beast::websocket::stream<net::ip::tcp::socket>>(client->io_);
  client->ws_->next_layer().connect(endpoint, ec);
  // Each step runs only if the one before left ec clear, so the first error is the one reported at
  // the end.
  if (!ec) {
    set_timeouts(client->ws_->next_layer());
    client->ws_->handshake("127.0.0.1", "/ws", ec);
  }
  if (!ec) client->ws_->write(net::buffer(R"({"type":"auth","token":")" + token + "\"}"), ec);
  beast::flat_buffer buffer;
  if (!ec) client->ws_->read(buffer, ec);
  // The reply is compared as exact text; other spacing or key order counts as a refusal.
  if (ec || beast::buffers_to_string(buffer.data()) != R"({"type":"auth","status":"ok"})") {
    failure = "websocket sign-in: " + (ec ? ec.message() : beast::buffers_to_string(buffer.data()));
    return nullptr;
  }
  return client;
}

// params_json is pasted in as it stands and must be a complete JSON value, such as {}. The command
// name is not escaped either.
RemoteAnswer RemoteClient::call(const std::string& command, const std::string& params_json) {
  const std::uint64_t id = next_id_++;
  beast::error_code ec;
  ws_->write(net::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command + R"(","params":)" +
                         params_json + "}"),
             ec);
  while (!ec) {
    // A new buffer for each frame: read() appends, so a reused one would mix frames and inflate
    // bytes_read_.
    beast::flat_buffer buffer;
    ws_->read(buffer, ec);
    if (ec) break;
    ++frames_read_;
    bytes_read_ += buffer.size();
    if (!ws_->got_text()) continue;
    auto frame = json::parse(beast::buffers_to_string(buffer.data()));
    if (!frame) continue;
    const json::Value* answered = frame->find("id");
    // Ids rise by one per call, so an answer to an earlier call is passed over and not mistaken
    // for this one.
    if (answered == nullptr || !answered->is_number() || answered->as_unsigned() != id) continue;
    RemoteAnswer answer;
    if (const json::Value* result = frame->find("result")) answer.result = *result;
    if (const json::Value* error = frame->find("error"); error != nullptr && error->is_string()) {
      answer.error = error->as_string();
    }
    return answer;
  }
  // Reached only when the write or a read failed; the transport error is returned in the same
  // field as a command's own error.
  return RemoteAnswer{std::nullopt, "websocket: " + ec.message()};
}

}  // namespace quaverlin::shell::test
