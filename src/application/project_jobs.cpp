#include "application/project_jobs.hpp"

#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/substrate_sync_job.hpp"
#include "wiki/git_wiki_mirror.hpp"
#include "wiki/wiki_source.hpp"

namespace quaverlin::application {

startup::GroupJob substrate_sync_job() {
  return startup::GroupJob{
      .name = "substrate project sync",
      .run = [](app::AppState& state, const startup::GroupContext& group, std::stop_token stop) -> Result<void> {
        const std::filesystem::path folder(group.group.folder);
        const auto tokens = environment::account_token(group.account);
        const auto result =
            projects::sync_project_substrate(folder, tokens, group.account.has_value(), group.clone_url, stop);
        // Only the substrate part is a project's fetch status; a project
        // without a clone URL never has one. A sync cut short by shutdown
        // says nothing about origin.
        if (!group.clone_url || group.clone_url->empty() || stop.stop_requested()) return {};
        projects::record_fetch_status(state, group.group.project_ids, folder, result.error);
        return {};
      }};
}

startup::GroupJob config_sync_job() {
  return startup::GroupJob{
      .name = "project configuration sync",
      .run = [](app::AppState& state, const startup::GroupContext& group, std::stop_token stop) -> Result<void> {
        // Its fetch and push end at a stop or when origin goes silent: a
        // job that hangs holds the repository pass, and so every later sync
        // of every project.
        const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, std::move(stop));
        projects::sync_project_config(state, std::filesystem::path(group.group.folder), group.group.project_ids,
                                      environment::account_token(group.account));
        return {};
      }};
}

startup::GroupJob git_wiki_fetch_job() {
  return startup::GroupJob{
      .name = "git wiki fetch",
      .run = [](app::AppState& state, const startup::GroupContext& group, std::stop_token stop) -> Result<void> {
        if (!group.first_project) return {};
        auto db = state.db().try_get();
        if (!db) return {};
        auto log = logging::logger("quaverlin_lib::wiki::git_wiki");
        // The origin's URL and forge as the wiki read finds them: a company
        // host whose name says nothing is known from the project's
        // configuration or the accounts of its host.
        auto origin = wiki::resolve_project_forge_origin(*db->pool, *group.first_project);
        if (!origin) {
          log->debug("Wiki background fetch: origin of project {} not resolved: {}", group.first_project->id,
                     origin.error().text());
          return {};
        }
        if (!*origin) return {};
        // As for the configuration: a stop or a silent remote ends it.
        const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, std::move(stop));
        std::optional<wiki::GitWikiAccount> account;
        if (group.account) account = wiki::GitWikiAccount{group.account->host, group.account->token, group.account->bitbucket_oauth};
        const auto source = wiki::git_wiki_of_origin((*origin)->url, account, (*origin)->type);
        if (!source) return {};
        // Only a wiki an agent has read is kept, and only that is refreshed.
        auto fetched = wiki::fetch_wiki_mirror_if_present(*source);
        if (!fetched) {
          log->debug("Wiki background fetch failed for {}/{}: {}", source->owner, source->repo, fetched.error().text());
        } else if (*fetched) {
          log->debug("Wiki background fetch succeeded for {}/{}", source->owner, source->repo);
        }
        return {};
      }};
}

startup::WorkerJob file_sync_startup_pass() {
  return startup::WorkerJob{.name = "file sync",
                            .time_limit = std::chrono::minutes(5),
                            .run = [](app::AppState& state, std::stop_token stop) -> Result<void> {
                              projects::run_file_sync_startup_pass(state, stop);
                              return {};
                            }};
}

void add_project_jobs(startup::StartupHooks& hooks) {
  hooks.startup_passes.push_back(file_sync_startup_pass());
}

}  // namespace quaverlin::application
