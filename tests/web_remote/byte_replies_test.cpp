// Commands whose result is bytes (a session's recording, a terminal's
// scroll-back) answer over the websocket in one binary frame: the head
// {"id":N,"ok":true}, then the bytes exactly as they are, never a JSON array
// of their values. A failure is the usual text reply.

#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"
#include "web_remote/server_fixture.hpp"
#include "web_remote/websocket_session.hpp"

namespace quaverlin::web_remote {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Every byte value, then sequences that are no UTF-8 at all.
std::string awkward_bytes() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes + "\xc3\x28 \xf0\x28\x8c\xbc \xff\xfe\x80 \x00\xff end";
}

struct Frame {
  bool binary = false;
  std::string data;
};

struct ByteRemote : ServerFixture {
  ByteRemote() : ws(io) {
    app.show_project();
    app.state().publish_data_dir(app.env().data_dir());
    auto terminals = std::make_shared<terminal::PtyManager>();
    terminals->set_app(&app.state().events());
    app.state().publish_terminals(terminals);
    ws.next_layer().open(net::ip::tcp::v4());
    timeval timeout{10, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server->port()});
    ws.handshake("127.0.0.1", "/ws");
    ws.write(net::buffer(R"({"type":"auth","token":")" + server->ws_token() + "\"}"));
    if (read().data != R"({"type":"auth","status":"ok"})") throw std::runtime_error("not signed in");
  }
  ~ByteRemote() {
    if (auto terminals = app.state().terminals()) terminals->shutdown_all();
  }

  Frame read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) throw std::runtime_error("read: " + ec.message());
    return Frame{ws.got_binary(), beast::buffers_to_string(buffer.data())};
  }
  void request(int id, const std::string& command, const std::string& params) {
    ws.text(true);
    ws.write(net::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command + R"(","params":)" + params +
                         "}"));
  }
  // The frames that answer `id`: the first, then any more that come before
  // the answer to `then`, a request sent once the first came. Events and
  // terminal output between them are passed over.
  std::vector<Frame> answers_to(int id, int then) {
    auto answers_request = [](const Frame& frame, int request_id) {
      const auto split = frame.binary ? split_request_frame(frame.data) : std::nullopt;
      const std::string_view head = split ? split->first : std::string_view(frame.data);
      return head.starts_with(R"({"id":)" + std::to_string(request_id) + ",");
    };
    std::vector<Frame> answers;
    while (answers.empty()) {
      Frame frame = read();
      if (answers_request(frame, id)) answers.push_back(std::move(frame));
    }
    request(then, "get_web_remote_status", "{}");
    for (;;) {
      Frame frame = read();
      if (answers_request(frame, then)) return answers;
      if (answers_request(frame, id)) answers.push_back(std::move(frame));
    }
  }
  // Reads terminal `id`'s output frames until `size` bytes came.
  void await_output(const std::string& id, std::size_t size) {
    const std::string event = R"({"event":"pty:data:)" + id + "\"";
    std::size_t taken = 0;
    while (taken < size) {
      Frame frame = read();
      const auto split = frame.binary ? split_request_frame(frame.data) : std::nullopt;
      if (split && split->first.starts_with(event)) taken += split->second.size();
    }
  }

  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws;
};

// The one answer, checked to be a binary frame of the head and `bytes`.
void expect_bytes_frame(const std::vector<Frame>& answers, int id, const std::string& bytes) {
  ASSERT_EQ(answers.size(), 1U) << "one frame answers the request";
  ASSERT_TRUE(answers[0].binary) << "answered in a text frame: " << answers[0].data.substr(0, 200);
  const auto split = split_request_frame(answers[0].data);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, R"({"id":)" + std::to_string(id) + R"(,"ok":true})");
  EXPECT_TRUE(split->second == bytes) << "the bytes as they are, " << split->second.size() << " of " << bytes.size();
}

TEST(WebRemoteByteReplies, ARecordingComesInOneBinaryFrameAndItsAbsenceAsText) {
  ByteRemote f;
  const std::string tape = "{\"version\":2}\n" + awkward_bytes();
  const auto path = terminal::session_recording_path(f.app.env().data_dir() / "recordings", "bytes-session");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << tape;

  f.request(1, "get_recording_data", R"({"session_id":"bytes-session"})");
  expect_bytes_frame(f.answers_to(1, 2), 1, tape);

  f.request(3, "get_recording_data", R"({"session_id":"no-such-session"})");
  const auto missing = f.answers_to(3, 4);
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_FALSE(missing[0].binary);
  EXPECT_EQ(missing[0].data, R"({"id":3,"error":"Not found: Recording not found"})");
}

TEST(WebRemoteByteReplies, ATerminalsScrollBackComesInOneBinaryFrame) {
  ByteRemote f;
  const std::string output = awkward_bytes();
  const auto file = f.app.env().root() / "output.bin";
  std::ofstream(file, std::ios::binary) << output;
  // Raw mode: the bytes pass the terminal as they are.
  const std::string spawn = R"({"session_id":"bytes-term","command":"/bin/sh","args":["-c",)" +
                            json_string("stty raw -echo; cat " + file.string() + "; exec sleep 30") +
                            R"(],"cwd":)" + json_string(f.app.repo_path()) + R"(,"cols":80,"rows":24})";
  f.request(1, "pty_spawn", spawn);
  f.await_output("bytes-term", output.size());

  // The scroll-back takes the output on a thread of its own, after the
  // events: asked again until it holds all of it, for a bounded time.
  std::vector<Frame> answers;
  int id = 2;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);; id += 2) {
    f.request(id, "pty_get_scrollback", R"({"session_id":"bytes-term"})");
    answers = f.answers_to(id, id + 1);
    const auto split = answers.size() == 1 && answers[0].binary ? split_request_frame(answers[0].data) : std::nullopt;
    if ((split && split->second.size() >= output.size()) || std::chrono::steady_clock::now() > until) break;
  }
  expect_bytes_frame(answers, id, output);
}

}  // namespace
}  // namespace quaverlin::web_remote
