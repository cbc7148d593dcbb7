#pragma once
// An application end of a share in a process of its own (the program
// sharing_share_end), driven over its standard input and output: its
// answers come back in order, and the events its web view is sent are
// recorded in `view` as they come.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "sharing/share_fixture.hpp"

namespace quaverlin::sharing::testing {

class ShareProcess : public ShareApp {
 public:
  explicit ShareProcess(const std::string& relay_url, SharingTimings timings = {});
  // Closes its input, which ends the program, and waits for it.
  ~ShareProcess() override;

  commands::CommandAnswer invoke(std::string_view name, const std::string& args_json) override;
  void start_shell(const std::string& terminal_id) override;
  void type(const std::string& terminal_id, std::string_view text) override;
  std::string live(const std::string& terminal_id) override;

  [[nodiscard]] pid_t pid() const { return child_->pid(); }

 private:
  commands::CommandAnswer request(const json::Value& line);
  void read_output();

  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  std::thread reader_;
  std::mutex request_mutex_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<commands::CommandAnswer> answers_;
  bool ended_ = false;
};

}  // namespace quaverlin::sharing::testing
