/*
 * Runs one end of a share in a child process and talks to it in lines of JSON over pipes. Calls on
 * this object become request lines, sent one at a time. A reader thread splits what comes back:
 * events go straight to the view, answers into a queue on which the caller waits. Once the child's
 * output ends, waiting callers are woken and throw.
 */
#include "sharing/share_process.hpp"

#include <unistd.h>

#include <stdexcept>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::sharing::testing {

using json::Object;
using json::Value;

ShareProcess::ShareProcess(const std::string& relay_url, SharingTimings timings) {
  platform::ProcessSpec spec;
  spec.program = SHARE_END_PROGRAM;
  // Of the timings only the two retry delays are passed on, as bare counts.
  spec.args = {relay_url, std::to_string(timings.first_retry.count()), std::to_string(timings.max_retry.count())};
  auto child = platform::ChildProcess::spawn(
      spec, {.in = platform::Stdio::pipe(), .out = platform::Stdio::pipe(), .err = platform::Stdio::inherit()});
  if (!child) throw std::runtime_error(child.error().display());
  child_.emplace(std::move(*child));
  input_ = std::move(child_->stdin_pipe());
  output_ = std::move(child_->stdout_pipe());
  // Started last, since the thread reads from output_ at once.
  reader_ = std::thread([this] { read_output(); });
}

ShareProcess::~ShareProcess() {
  // The order matters: closing the input lets the child end, and its end closes the pipe on which
  // the reader blocks, so the join can return.
  input_.reset();
  if (child_ && !child_->wait_for(std::chrono::seconds(30)).value_or(std::nullopt)) {
    ADD_FAILURE() << "the share end did not end with its input";
    (void)child_->terminate(std::chrono::seconds(1));
  }
  if (reader_.joinable()) reader_.join();
}

void ShareProcess::read_output() {
  std::string pending;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // A read may stop in mid-line, so the unfinished tail stays for the next one: with "abc\nde"
    // the line is "abc", start becomes 4, and "de" is kept.
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      auto line = json::parse(std::string_view(pending).substr(start, end - start));
      start = end + 1;
      if (!line || !line->is_object()) continue;
      const Value* kind = line->find("kind");
      if (kind == nullptr || !kind->is_string()) continue;
      auto text = [&](std::string_view key) {
        const Value* v = line->find(key);
        return v != nullptr && v->is_string() ? v->as_string() : std::string();
      };
      if (kind->as_string() == "event") {
        (void)view->deliver(text("event"), text("payload"));
      } else if (kind->as_string() == "answer") {
        const Value* ok = line->find("ok");
        std::lock_guard lock(mutex_);
        // A missing or non-boolean "ok" counts as a failed command.
        answers_.push_back({ok != nullptr && ok->is_bool() && ok->as_bool(), text("json")});
        answered_.notify_all();
      }
    }
    pending.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  answered_.notify_all();
}

commands::CommandAnswer ShareProcess::request(const Value& line) {
  // Answers carry no id, so this lock is held until the answer is taken; a second request in
  // between could take the wrong one. The reader needs only mutex_, which the wait releases.
  std::lock_guard one_at_a_time(request_mutex_);
  std::string text = json::to_string(line);
  text.push_back('\n');
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(input_.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("the share end no longer reads its input");
    done += static_cast<std::size_t>(wrote);
  }
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return !answers_.empty() || ended_; });
  // An answer queued before the child ended is still returned.
  if (answers_.empty()) throw std::runtime_error("the share end ended before it answered");
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

commands::CommandAnswer ShareProcess::invoke(std::string_view name, const std::string& args_json) {
  // Parsed so that the arguments nest as JSON rather than as a quoted string. A failed command is
  // returned, not thrown.
  auto args = json::parse(args_json);
  if (!args) throw std::runtime_error("bad test arguments: " + args_json);
  return request(Value(Object{{"op", "invoke"}, {"name", std::string(name)}, {"args", std::move(*args)}}));
}

void ShareProcess::start_shell(const std::string& terminal_id) {
  auto done = request(Value(Object{{"op", "shell"}, {"id", terminal_id}}));
  if (!done.ok) throw std::runtime_error(done.json);
}

void ShareProcess::type(const std::string& terminal_id, std::string_view text) {
  auto done = request(Value(Object{{"op", "type"}, {"id", terminal_id}, {"text", std::string(text)}}));
  if (!done.ok) throw std::runtime_error(done.json);
}

std::string ShareProcess::live(const std::string& terminal_id) {
  auto done = request(Value(Object{{"op", "live"}, {"id", terminal_id}}));
  auto text = json::parse(done.json);
  // Any failure gives an empty string, the same as a terminal with no output.
  return done.ok && text && text->is_string() ? text->as_string() : std::string();
}

}  // namespace quaverlin::sharing::testing
