#include "domains/io_close.hpp"

#include <chrono>
#include <future>

#include <boost/asio/post.hpp>

namespace quaverlin::domains {

void run_on_io_and_wait(boost::asio::io_context& io, const std::function<void()>& close) {
  if (io.stopped() || io.get_executor().running_in_this_thread()) {
    close();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(io, [close, done] {
    close();
    done->set_value();
  });
  // An io_context that nobody runs any more never gets to it: close here then.
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) close();
}

}  // namespace quaverlin::domains
