#pragma once
// Closing sockets that asynchronous operations on an io_context are using:
// the close runs on that context (sockets are not safe to touch from two
// threads at once), and the caller waits until it has happened.

#include <functional>

#include <boost/asio/io_context.hpp>

namespace quaverlin::domains {

// Runs `close` on `io` and waits for it; runs it at once when called on one of
// io's threads or when io is not running.
void run_on_io_and_wait(boost::asio::io_context& io, const std::function<void()>& close);

}  // namespace quaverlin::domains
