/*
 * Turns each HTTP request into one run of git http-backend and copies its output to the client as
 * it appears. The constructor may first write a hook that delays pack building, then opens the
 * listener and starts serve, which gives each accepted connection a thread running answer. There
 * the request is read whole, passed on as CGI variables and standard input, and the CGI head is
 * rewritten as an HTTP one. The destructor wakes serve and the answers through one pipe whose byte
 * stays unread, and joins them before closing it.
 */
#include "support/streaming_git_remote.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "support/loopback_listener.hpp"

namespace quaverlin::testing {

namespace {

// send may take only part of the bytes, so this goes on with the remainder; false means the client
// can no longer be reached.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The counterpart of send_all for the backend's stdin, which is a pipe and so needs write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of header `name` (lower case) in `head`, or "".
std::string header_value(std::string_view head, std::string_view name) {
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    // Comparing lengths first keeps name[i] in range below. It also passes over lines without a
    // colon, as a request line usually is.
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      // Only the line's side is lowered, hence the lower-case rule for `name`: "Content-Length:
      // 12" matches "content-length" and yields "12".
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace

StreamingGitRemote::StreamingGitRemote(std::filesystem::path root, std::chrono::seconds builds_pack_for)
    : root_(std::move(root)) {
  if (builds_pack_for.count() > 0) {
    // Run by upload-pack in place of the pack builder, with the builder's
    // command line after it; only the server's own configuration may name
    // such a hook, never a repository's.
    const auto hook = root_ / "slow-pack-hook";
    {
      // The block around this stream closes it before the hook can run: the script must be
      // complete, and Linux refuses to execute a file still open for writing.
      std::ofstream script(hook);
      // With 3 seconds it reports 0, 1 and 2 s, then exec puts the real pack builder in the
      // shell's place. Progress goes to stderr because stdout carries the pack.
      script << "#!/bin/sh\n"
             << "case \" $* \" in *\" --progress \"*) progress=1 ;; esac\n"
             << "i=0\n"
             << "while [ $i -lt " << builds_pack_for.count() << " ]; do\n"
             << "  [ -n \"$progress\" ] && printf 'Building the pack: %d s\\r' $i >&2\n"
             << "  sleep 1\n"
             << "  i=$((i + 1))\n"
             << "done\n"
             << "exec \"$@\"\n";
    }
    // A file made by ofstream has no execute permission, and git has to run this one.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    const auto config = root_ / "slow-pack.gitconfig";
    std::ofstream(config) << "[uploadpack]\n\tpackObjectsHook = " << hook.string() << "\n";
    // env_ is filled before the thread starts and only read afterwards, so the answers can copy it
    // without a lock.
    env_["GIT_CONFIG_GLOBAL"] = config.string();
  }
  listener_ = listen_loopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

StreamingGitRemote::~StreamingGitRemote() {
  stopping_ = true;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
  // Joined first, since serve is what adds to answers_; after this the swap below takes every
  // answer thread there is.
  thread_.join();
  std::vector<std::thread> answers;
  {
    std::lock_guard lock(answers_mutex_);
    answers.swap(answers_);
  }
  for (auto& answer : answers) answer.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
}

std::string StreamingGitRemote::url(std::string_view name) const {
  return fmt::format("http://127.0.0.1:{}/{}", port_, name);
}

void StreamingGitRemote::serve() {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(answers_mutex_);
    // The client is closed here rather than in answer, so its early returns close the connection
    // too.
    answers_.emplace_back([this, client] {
      answer(client);
      ::close(client);
    });
  }
}

void StreamingGitRemote::answer(int client) {
  // The request: its head, then a body of Content-Length bytes.
  std::string request;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    const auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // Keeps the last header's line end but not the blank line. For "GET /a HTTP/1.1\r\nHost:
  // x\r\n\r\n" head_end is 24, the head is 26 bytes and the body starts at 28.
  const std::string head = request.substr(0, head_end + 2);
  // The leading "0" makes a missing header read as 0 where stoul would throw on an empty string;
  // "12" becomes "012", still decimal 12.
  const std::size_t body_length = std::stoul("0" + header_value(head, "content-length"));
  // The reads above may have taken in the start of the body, or all of it.
  std::string body = request.substr(head_end + 4);
  while (body.size() < body_length) {
    const auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto space = line.find(' ');
  const auto target_end = line.find(' ', space + 1);
  if (space == std::string::npos || target_end == std::string::npos) return;
  const std::string target = line.substr(space + 1, target_end - space - 1);
  // Splits "/r.git/info/refs?service=git-upload-pack" into path and query. Without a question
  // mark, substr up to npos keeps the whole target as the path.
  const auto question = target.find('?');

  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"http-backend"};
  spec.env = env_;
  // The body is passed on as it came, so http-backend needs the content encoding to unpack a
  // gzipped one. GIT_PROTOCOL carries the client's wish for a protocol version.
  spec.env.insert({
      {"GIT_PROJECT_ROOT", root_.string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REQUEST_METHOD", line.substr(0, space)},
      {"PATH_INFO", target.substr(0, question)},
      {"QUERY_STRING", question == std::string::npos ? std::string() : target.substr(question + 1)},
      {"CONTENT_LENGTH", std::to_string(body.size())},
      {"CONTENT_TYPE", header_value(head, "content-type")},
      {"HTTP_CONTENT_ENCODING", header_value(head, "content-encoding")},
      {"GIT_PROTOCOL", header_value(head, "git-protocol")},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"QUAVERLIN_GIT_SHIM_INVOKED", "1"},
  });
  platform::ChildStdio stdio;
  stdio.in = platform::Stdio::pipe();
  stdio.err = platform::Stdio::null();
  auto spawned = platform::ChildProcess::spawn(spec, stdio);
  if (!spawned) return;
  platform::ChildProcess& backend = *spawned;
  // http-backend reads the whole request before it answers.
  const bool written = write_all(backend.stdin_pipe().get(), body);
  // Closing the pipe gives the backend its end of input.
  backend.stdin_pipe().reset();

  // The CGI head becomes the HTTP one; the rest goes on as it comes, and the
  // connection's end ends it.
  std::string answer;
  bool head_sent = false;
  const int out = backend.stdout_pipe().get();
  // If the body could not be written the loop is skipped, and the backend is stopped and reaped
  // below.
  while (written && !stopping_) {
    // Polling the wake pipe as well lets the destructor end an answer while the backend is silent,
    // as during a slow pack build.
    pollfd fds[2] = {{out, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const auto n = ::read(out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (head_sent) {
      if (!send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      continue;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
    const auto cgi_end = answer.find("\r\n\r\n");
    // The CGI head may arrive in several reads, so output is collected until its blank line
    // appears.
    if (cgi_end == std::string::npos) continue;
    const std::string cgi_head = answer.substr(0, cgi_end + 2);
    std::string status = header_value(cgi_head, "status");
    // CGI leaves the status out on success; "Status: 404 Not Found" becomes "HTTP/1.1 404 Not
    // Found".
    if (status.empty()) status = "200 OK";
    std::string http = "HTTP/1.1 " + status + "\r\n";
    std::string_view rest = cgi_head;
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
      if (!field.empty() && !field.starts_with("Status:")) http.append(field).append("\r\n");
    }
    http += "Connection: close\r\n\r\n";
    head_sent = true;
    // Pack bytes that came in the same read as the head's end must go now, since later rounds send
    // only what they read themselves.
    if (!send_all(client, http) || !send_all(client, std::string_view(answer).substr(cgi_end + 4))) break;
  }
  // A client that left or a stop can leave the backend running, and without the kill the wait
  // below could block.
  if (!backend.has_exited()) backend.signal(SIGKILL);
  (void)backend.wait();
}

}  // namespace quaverlin::testing
