/*
 * Answers HTTP requests on a loopback port with what a test has set by path, on one background
 * thread that serves one connection at a time. The constructor listens before it starts that
 * thread, so a request made right after it queues instead of being refused. The test and the
 * thread share the answer map and the request log under one mutex. The destructor stops the loop
 * and joins the thread.
 */
#include "local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quaverlin::shell::test {

LocalHttpServer::LocalHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and tests run side by side do not collide;
  // getsockname below reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // The flag is set before the shutdown, so a loop woken by it sees the flag and ends; the 100 ms
  // poll timeout bounds the wait otherwise. The descriptor is closed after the join, since the
  // thread still polls it until then.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void LocalHttpServer::set(const std::string& path, Answer answer) {
  std::lock_guard guard(mutex_);
  answers_[path] = std::move(answer);
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LocalHttpServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

void LocalHttpServer::serve() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    // The body, as long as the head says it is.
    const auto length_at = head.find("Content-Length: ");
    const auto head_end = head.find("\r\n\r\n");
    if (length_at != std::string::npos && head_end != std::string::npos) {
      // Body bytes that came along with the head count too: with the blank line at offset 60 and
      // "Content-Length: 2", reading goes on until 60 + 4 + 2 = 66 bytes.
      const std::size_t want = head_end + 4 + std::stoul(head.substr(length_at + 16));
      while (head.size() < want) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
    }
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string path = first_space == std::string::npos ? "" : head.substr(first_space + 1, second_space - first_space - 1);
    Answer answer{404, "not found"};
    {
      std::lock_guard guard(mutex_);
      // Logged before the answer is sent, so a client that has its answer finds its request in
      // requests().
      requests_.push_back(head);
      if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
    }
    std::string extra;
    for (const auto& [name, value] : answer.headers) extra += name + ": " + value + "\r\n";
    const std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                                 std::to_string(answer.body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" +
                                 answer.body;
    std::size_t sent = 0;
    // A send may take only part of the text. MSG_NOSIGNAL makes a client that hung up an error
    // here instead of a SIGPIPE that would end the test process.
    while (sent < response.size()) {
      const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  }
}

}  // namespace quaverlin::shell::test
