// A project deleted while a new session's background set-up is about to
// watch the project's files: the deletion waits for that set-up and answers
// once it is done, and ends the watch the set-up started, so no watcher (its
// descriptors and its thread) outlives the project.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include "logging/logger.hpp"
#include "projects/file_sync_manager.hpp"
#include "session_commands/session_launch.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// What the set-up, the deletion and the test tell each other.
struct Meeting {
  std::mutex mutex;
  std::condition_variable changed;
  bool setup_held = false;
  bool deletion_waits = false;
  bool deletion_answered = false;
  bool released = false;

  void set(bool Meeting::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }

  template <class F>
  bool wait(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return done(*this); });
  }
};

// Notes the deletion's message that it waits for the set-ups of its project.
class WaitNoticeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WaitNoticeSink(std::shared_ptr<Meeting> meeting) : meeting_(std::move(meeting)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("waiting for the set-up of its new sessions") != std::string_view::npos) {
      meeting_->set(&Meeting::deletion_waits);
    }
  }
  void flush_() override {}

 private:
  std::shared_ptr<Meeting> meeting_;
};

struct DeletionCase {
  const char* command;
  const char* params;  // `{}` is the project's id
  bool removes_folder;
};

class SetupDuringProjectDeletion : public ::testing::TestWithParam<DeletionCase> {};

TEST_P(SetupDuringProjectDeletion, WaitsForTheSetupAndLeavesNoWatcher) {
  SessionRemote fx;
  auto file_sync = std::make_shared<projects::FileSyncManager>(fx.state());
  fx.state().publish_file_sync(file_sync);

  auto shared = std::make_shared<Meeting>();
  Meeting& meeting = *shared;
  logging::SinkRegistration notices(std::make_shared<WaitNoticeSink>(shared), spdlog::level::info);
  set_post_create_watch_hook([shared](const std::string&) {
    shared->set(&Meeting::setup_held);
    shared->wait([](const Meeting& m) { return m.released; });
  });
  // However the test ends, the set-up goes on and later sessions are not held.
  struct Unhook {
    std::shared_ptr<Meeting> meeting;
    ~Unhook() {
      set_post_create_watch_hook({});
      meeting->set(&Meeting::released);
    }
  } unhook{shared};

  auto created = fx.run(fx.create_step()).as_array().at(1);
  const std::string session = result_of(created).find("id")->as_string();
  ASSERT_TRUE(meeting.wait([](const Meeting& m) { return m.setup_held; })) << text(created);

  std::string params = GetParam().params;
  params.replace(params.find("{}"), 2, json_string(fx.project_id));
  json::Value deleted;
  std::thread deletion([&] {
    deleted = fx.run(SessionRemote::request(GetParam().command, params)).as_array().at(1);
    meeting.set(&Meeting::deletion_answered);
  });
  // The set-up goes on once the deletion either waits for it or has answered.
  const bool met = meeting.wait([](const Meeting& m) { return m.deletion_waits || m.deletion_answered; });
  bool answered_before_setup = false;
  {
    std::lock_guard lock(meeting.mutex);
    answered_before_setup = meeting.deletion_answered;
  }
  meeting.set(&Meeting::released);
  deletion.join();
  ASSERT_TRUE(met);

  EXPECT_FALSE(answered_before_setup) << "the deletion answered while the session's set-up was still running";
  EXPECT_NE(deleted.find("result"), nullptr) << text(deleted);
  // Once the set-up has ended, nothing watches the deleted project.
  SessionRemote::eventually([&] { return fx.state().runtime().running_tasks() == 0; });
  EXPECT_FALSE(file_sync->is_watching(fx.project_id));
  EXPECT_EQ(file_sync->watched_projects(), 0u);
  EXPECT_FALSE(fs::exists(fx.worktree_of(session)));
  // The set-up's writes to the repository did not bring a removed folder back.
  EXPECT_EQ(fs::exists(fx.bare), !GetParam().removes_folder);
  file_sync->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    BothDeletions, SetupDuringProjectDeletion,
    ::testing::Values(DeletionCase{"delete_project", R"({"id":{}})", false},
                      DeletionCase{"delete_project_with_cleanup", R"({"project_id":{},"delete_files":true})", true}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) {
      return std::string(info.param.command == std::string_view("delete_project") ? "RowsOnly" : "WithFiles");
    });

}  // namespace
}  // namespace quaverlin::session_commands::testing
