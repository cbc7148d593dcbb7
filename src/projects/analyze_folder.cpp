#include "projects/analyze_folder.hpp"

#include "environment/repository.hpp"
#include "forge/account_site.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "projects/clone.hpp"
#include "projects/url_redaction.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

std::optional<std::string> folder_last_name(const std::filesystem::path& folder) {
  std::filesystem::path named = folder;
  while (named.has_relative_path() && (named.filename().empty() || named.filename() == ".")) {
    named = named.parent_path();
  }
  const auto name = named.filename();
  if (!named.has_relative_path() || name.empty() || name == "..") return std::nullopt;
  return text::lossy_utf8(name.string());
}

std::string folder_display_name(const std::filesystem::path& folder) {
  return folder_last_name(folder).value_or("Untitled");
}

std::optional<std::string> folder_origin_url(git_repository* repo, const std::filesystem::path& folder) {
  auto origin = environment::get_origin_url(repo);
  if (!origin || origin->empty()) return std::nullopt;
  if (origin->starts_with("./") || origin->starts_with("../")) {
    return text::lossy_utf8((folder / *origin).lexically_normal().string());
  }
  return origin;
}

Result<FolderAnalysis> analyze_folder(app::AppState& state, const std::filesystem::path& folder) {
  FolderAnalysis analysis;
  analysis.folder_name = folder_display_name(folder);
  auto repo = environment::open_repository(folder);
  if (!repo) return analysis;
  analysis.is_git_repo = true;
  const auto remote_url = environment::get_origin_url(repo->get());
  const auto origin = folder_origin_url(repo->get(), folder);
  repo->reset();
  analysis.has_remote = remote_url.has_value();
  // Shown to the user, on the web remote too: a token written into the
  // address ("https://user:token@host/...") stays in the folder.
  if (remote_url) analysis.remote_url = url_without_userinfo(*remote_url);
  if (origin) {
    if (auto target = project_repository_folder(state, *origin)) {
      analysis.project_folder = text::lossy_utf8(target->string());
    }
  }
  if (remote_url) analysis.forge_info = forge::parse_forge_remote_url(*remote_url);
  if (!analysis.forge_info) return analysis;
  auto db = state.db().get();
  if (!db) return fail(db.error());
  const auto host = forge::remote_account_host(*remote_url).value_or(analysis.forge_info->hostname);
  // A forge served under a path of the host has its accounts saved for that
  // site: the longest one serving the origin comes first.
  auto accounts = forge::origin_accounts(*db->pool, std::nullopt, host, *remote_url);
  if (!accounts) return fail(accounts.error());
  if (accounts->of_host.empty()) return analysis;
  const auto& account = accounts->of_host.front();
  analysis.matching_token_id = account.id;
  // The owner and name follow that site's path.
  const auto prefix = forge::site_of(account.hostname).prefix;
  if (!prefix.empty()) {
    if (auto below = forge::parse_remote_url_as(*remote_url, analysis.forge_info->forge_type, prefix)) {
      analysis.forge_info = std::move(below);
    }
  }
  return analysis;
}

}  // namespace quaverlin::projects
