#pragma once
// Inside the sandbox: a listener on 127.0.0.1:<port> (the sandbox's own
// loopback) whose connections are relayed to the proxy's Unix socket.

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "error/app_error.hpp"

namespace quaverlin::sandbox {

Result<void> start_loopback_relay(boost::asio::io_context& io, std::uint16_t port, const std::filesystem::path& socket);

}  // namespace quaverlin::sandbox
