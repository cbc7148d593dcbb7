#include "application/project_jobs.hpp"

#include "projects/config_sync_job.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/substrate_sync_job.hpp"

namespace quaverlin::application {

startup::GroupJob substrate_sync_job() {
  return startup::GroupJob{
      .name = "substrate project sync",
      .run = [](app::AppState& state, const startup::GroupContext& group, std::stop_token) -> Result<void> {
        const std::filesystem::path folder(group.group.folder);
        const auto tokens = environment::account_token(group.account);
        const auto result = projects::sync_project_substrate(folder, tokens, group.account.has_value(), group.clone_url);
        // Only the substrate part is a project's fetch status; a project
        // without a clone URL never has one.
        if (!group.clone_url || group.clone_url->empty()) return {};
        projects::record_fetch_status(state, group.group.project_ids, folder, result.error);
        return {};
      }};
}

startup::GroupJob config_sync_job() {
  return startup::GroupJob{
      .name = "project configuration sync",
      .run = [](app::AppState& state, const startup::GroupContext& group, std::stop_token) -> Result<void> {
        projects::sync_project_config(state, std::filesystem::path(group.group.folder), group.group.project_ids,
                                      environment::account_token(group.account));
        return {};
      }};
}

startup::WorkerJob file_sync_startup_pass() {
  return startup::WorkerJob{.name = "file sync",
                            .time_limit = std::chrono::minutes(5),
                            .run = [](app::AppState& state, std::stop_token) -> Result<void> {
                              projects::run_file_sync_startup_pass(state);
                              return {};
                            }};
}

void add_project_jobs(startup::StartupHooks& hooks) {
  hooks.startup_passes.push_back(file_sync_startup_pass());
}

}  // namespace quaverlin::application
