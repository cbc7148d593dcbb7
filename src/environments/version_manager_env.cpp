/*
 * Merges the variables of a folder's configured version managers into one environment and keeps
 * the result in a cache that each later request checks again. A request goes from the canonical
 * folder to the cache, then to detection, the consent check for managers that require trust, the
 * variables of each manager, the merged search path, and back into the cache. External programs go
 * through one runner, which turns every bad outcome into an error text; the resolver logs that
 * text and carries on with the next manager. Trusting configuration files is a separate path that
 * uses the same runner and neither asks for consent nor touches the cache.
 */
#include "environments/version_manager_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "environments/version_manager_detection.hpp"
#include "environments/worktree_trust.hpp"
#include "logging/logger.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environments {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::environment::version_manager"); }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// A code with the top bit set is written as its 32 bits in hex, so -1 gives "0xffffffff" while 3
// gives "exit code: 3".
std::string exit_text(int code) {
  const auto bits = static_cast<std::uint32_t>(code);
  if ((bits & 0x80000000U) != 0) return fmt::format("0x{:x}", bits);
  return fmt::format("exit code: {}", code);
}

std::string program_text(const fs::path& path) { return text::utf8_or_empty(path.native()); }

EnvResult manager_vars(const DetectedManager& manager, const fs::path& folder) {
  using std::chrono::seconds;
  // With `empty_is_nothing`, blank output means no variables instead of going to the JSON parser:
  // direnv prints nothing when it has nothing to change.
  auto from_command = [&](seconds limit, std::vector<std::string> args, bool empty_is_nothing) -> EnvResult {
    auto out = run_version_manager_command(limit, program_text(manager.executable_path), args, folder);
    if (!out) return std::unexpected(out.error());
    if (empty_is_nothing && trimmed(*out).empty()) return EnvVars{};
    return parse_env_json(*out);
  };
  switch (manager.manager) {
    case VersionManager::mise: return from_command(seconds(5), {"env", "--json"}, false);
    case VersionManager::fnm: return from_command(seconds(5), {"env", "--json"}, false);
    case VersionManager::direnv: return from_command(seconds(10), {"export", "json"}, true);
    case VersionManager::volta: return resolve_volta_env();
    case VersionManager::nvm: return resolve_nvm_env(folder);
    case VersionManager::asdf: return resolve_asdf_env();
    case VersionManager::pyenv: return resolve_pyenv_env(folder);
    case VersionManager::rbenv: return resolve_rbenv_env(folder);
  }
  return EnvVars{};
}

bool needs_consent(const DetectedManager& manager) { return manager.requires_trust && manager.has_project_config; }

// Nothing when the consent covers each of the manager's files as they are
// now; else why not.
Result<void> consent_for(const ConfigConsent& consent, const DetectedManager& manager, const fs::path& folder) {
  if (!consent.consent) {
    return std::unexpected(error::AppError::user_message("the folder belongs to no project whose consent covers it"));
  }
  // Asked about this one manager alone, so that each gets its own answer and one refusal does not
  // hold back the other.
  return check_worktree_trust(*consent.consent, consent.project_id, folder, {manager});
}

// Empty pieces are dropped, as an empty search-path entry would mean the current folder: "/a::/b:"
// gives "/a" and "/b".
std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto end = value.find(kPathSeparator, start);
    const auto piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

// The first occurrence keeps its place, so a folder already listed is not moved back by a later
// mention. Linear search, meant for lists as short as a search path.
void append_unique(std::vector<std::string>& entries, const std::vector<std::string>& pieces) {
  for (const auto& piece : pieces) {
    if (std::find(entries.begin(), entries.end(), piece) == entries.end()) entries.push_back(piece);
  }
}

}  // namespace

std::expected<std::string, std::string> run_version_manager_command(std::chrono::milliseconds limit,
                                                                    const std::string& program,
                                                                    const std::vector<std::string>& args,
                                                                    const fs::path& cwd) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = cwd;
  spec.timeout = limit;
  spec.output_limit = 16 * 1024 * 1024;
  auto out = platform::run_process(spec);
  if (!out) return std::unexpected(fmt::format("Failed to spawn {}: {}", program, out.error().text()));
  if (out->timed_out) {
    return std::unexpected(
        fmt::format("{} timed out after {}s", program, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  // Truncated output is an error even if the program succeeded, since a cut-off JSON text must not
  // reach the parser.
  if (out->output_truncated) return std::unexpected(fmt::format("{} failed: output too large", program));
  // Without an exit code the program did not end normally; this test must come before the code is
  // dereferenced below.
  if (!out->exit_code) return std::unexpected(fmt::format("{} failed: {}", program, out->status_text()));
  if (*out->exit_code != 0) {
    return std::unexpected(fmt::format("{} exited with {}: {}", program, exit_text(*out->exit_code),
                                       trimmed(text::lossy_utf8(out->stderr_text))));
  }
  // Standard output is used as data and must be valid as it stands; standard error only goes into
  // a message, so there bad bytes are replaced.
  if (!text::is_valid_utf8(out->stdout_text)) {
    return std::unexpected(fmt::format("Invalid UTF-8 from {}: invalid byte sequence", program));
  }
  return std::move(out->stdout_text);
}

// Gives a copy, so the caller holds no reference into the map once the lock is released. A stale
// entry stays until `store` replaces it. The consents are not judged here: the caller has to
// compare them.
std::optional<VersionManagerEnvCache::Entry> VersionManagerEnvCache::lookup(const std::string& key) const {
  std::shared_lock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const Entry& entry = found->second;
  if (std::chrono::steady_clock::now() - entry.created_at > kLifetime) return std::nullopt;
  for (const auto& [path, stamp] : entry.config_stamps) {
    std::error_code ec;
    const auto now = fs::last_write_time(path, ec);
    // A file that can no longer be read, such as a deleted one, counts as changed.
    if (ec || now != stamp) return std::nullopt;
  }
  return entry;
}

// The lock is not held between `lookup` and `store`, so two callers may resolve the same folder at
// once; the later result replaces the earlier.
void VersionManagerEnvCache::store(const std::string& key, Entry entry) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(key, std::move(entry));
}

VersionManagerEnvCache& shared_version_manager_cache() {
  static VersionManagerEnvCache cache;
  return cache;
}

VersionManagerEnv resolve_version_manager_env(VersionManagerEnvCache& cache, const fs::path& folder,
                                              const ConfigConsent& consent) {
  std::error_code ec;
  // Different spellings of a folder, through links or "..", share one cache entry. If it cannot be
  // resolved, the path as given serves as key.
  fs::path key_folder = fs::canonical(folder, ec);
  if (ec) key_folder = folder;
  const std::string key = key_folder.string();
  if (auto cached = cache.lookup(key)) {
    // Asked again: a consent withdrawn or given since changes what runs.
    const bool same = std::all_of(cached->consents.begin(), cached->consents.end(), [&](const auto& asked) {
      // Both answers count: a manager recorded as refused (false) that is now approved makes the
      // entry unusable, just as a withdrawn approval does.
      return consent_for(consent, asked.first, key_folder).has_value() == asked.second;
    });
    if (same) return std::move(cached->env);
  }

  const auto detected = detect_version_managers(key_folder);
  // Nothing is cached here, so a folder without detected managers is searched again at each
  // request.
  if (detected.empty()) return {};

  VersionManagerEnv result;
  std::vector<std::pair<DetectedManager, bool>> consents;
  std::vector<std::string> path_entries;
  // Applied lowest priority first: a variable set by several managers keeps
  // the value of the one earliest in detection order.
  for (auto it = detected.rbegin(); it != detected.rend(); ++it) {
    if (!it->has_project_config) continue;
    const auto name = version_manager_name(it->manager);
    if (needs_consent(*it)) {
      auto allowed = consent_for(consent, *it, key_folder);
      // Recorded before the refusal is acted on, so that a consent given later is noticed on a
      // cache hit.
      consents.emplace_back(*it, allowed.has_value());
      if (!allowed) {
        log()->warn("{} not asked for the variables of {}: {}", name, key, allowed.error().text());
        continue;
      }
    }
    auto vars = manager_vars(*it, key_folder);
    if (!vars) {
      log()->warn("Failed to resolve env from {}: {}", name, vars.error());
      continue;
    }
    if (vars->empty()) continue;
    log()->info("Resolved {} env vars from {} for {}", vars->size(), name, key);
    result.managers.push_back(it->manager);
    for (auto& [var, value] : *vars) {
      // PATH is collected rather than overwritten, so the folders of several managers can stand
      // side by side.
      if (var == "PATH") append_unique(path_entries, split_path(value));
      else result.vars[var] = std::move(value);
    }
  }
  // The loop ran backwards: pyenv, fnm, mise becomes mise, fnm, pyenv again, the detection order.
  std::reverse(result.managers.begin(), result.managers.end());
  // If no manager gave a folder, PATH stays unset in the result instead of repeating this
  // process's own.
  if (!path_entries.empty()) {
    const char* own = std::getenv("PATH");
    if (own != nullptr && text::is_valid_utf8(own)) append_unique(path_entries, split_path(own));
    std::string joined;
    for (const auto& entry : path_entries) {
      if (!joined.empty()) joined += kPathSeparator;
      joined += entry;
    }
    result.vars["PATH"] = std::move(joined);
  }

  // `result` is copied, as it is still returned below. A result that lacks a failed manager is
  // stored too, and lasts as long as any other.
  VersionManagerEnvCache::Entry entry{result, {}, std::chrono::steady_clock::now(), std::move(consents)};
  // Covers all detected managers, including refused and failed ones, so editing a refused file
  // also leads to a new resolution.
  for (const auto& manager : detected) {
    for (const auto& file : manager.config_files) {
      std::error_code stamp_ec;
      const auto stamp = fs::last_write_time(file, stamp_ec);
      if (!stamp_ec) entry.config_stamps.emplace_back(file, stamp);
    }
  }
  cache.store(key, std::move(entry));
  return result;
}

void trust_detected_manager(const DetectedManager& manager, const fs::path& folder) {
  if (!manager.requires_trust || !manager.has_project_config) return;
  // Two programs are told apart by one test, which relies on `requires_trust` being set for mise
  // and direnv alone.
  const bool mise = manager.manager == VersionManager::mise;
  for (const auto& file : manager.config_files) {
    const std::string path = text::lossy_utf8(file.native());
    auto out = run_version_manager_command(std::chrono::seconds(5), program_text(manager.executable_path),
                                           {mise ? "trust" : "allow", path}, folder);
    const char* what = mise ? "mise trust" : "direnv allow";
    // A failure is logged and the next file is still tried.
    if (!out) log()->warn("{} failed for {}: {}", what, path, out.error());
    else log()->info("{} succeeded for {}", what, path);
  }
}

void trust_version_manager_configs(const fs::path& folder) {
  for (const auto& manager : detect_version_managers(folder)) trust_detected_manager(manager, folder);
}

}  // namespace quaverlin::environments
