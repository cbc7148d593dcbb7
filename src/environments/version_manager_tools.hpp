#pragma once
// The tool folders of the version managers whose layout can be read without
// running them (nvm, asdf, pyenv, rbenv, Volta), and the small pieces the
// detection and the environment share: the managers' written names, the
// home-folder rule, the reader of a manager's JSON output and whether a
// package.json configures Volta. Nothing here starts a program.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quaverlin::environments {

// In order of detection, and of priority.
enum class VersionManager { mise, direnv, volta, fnm, nvm, asdf, pyenv, rbenv };
inline constexpr VersionManager kVersionManagers[] = {
    VersionManager::mise, VersionManager::direnv, VersionManager::volta, VersionManager::fnm,
    VersionManager::nvm,  VersionManager::asdf,   VersionManager::pyenv, VersionManager::rbenv};

// "Mise", "Direnv", "Volta", "Fnm", "Nvm", "Asdf", "Pyenv", "Rbenv".
std::string_view version_manager_name(VersionManager manager);

using EnvVars = std::map<std::string, std::string>;
// The variables a manager sets, or why they could not be found.
using EnvResult = std::expected<EnvVars, std::string>;

// A version file, a version manager's configuration or a package.json is
// small: a larger file is read as none (a blob that packs small can inflate
// to gigabytes).
inline constexpr std::size_t kMaxVersionFileBytes = 1024 * 1024;

// The search-path separator of this platform.
inline constexpr char kPathSeparator = ':';

// The user's home folder: the password database's, else HOME, else "/".
std::string resolve_home_dir();

// nvm keeps its Node.js builds in <NVM_DIR>/versions/node/v<version>/bin
// (NVM_DIR, else ~/.nvm); the folder's ".nvmrc" names the version (a prefix
// picks the highest such build by name). PATH and NVM_DIR.
EnvResult resolve_nvm_env(const std::filesystem::path& project);
// <ASDF_DATA_DIR or ASDF_DIR or ~/.asdf>/shims, then its bin when present.
EnvResult resolve_asdf_env();
// <root>/versions/<.python-version>/bin: PATH, PYENV_VERSION, PYENV_ROOT.
// The file's first word names the version: a single folder name of letters,
// digits and "._+-" ("." and ".." are none), else "... is not a version name".
EnvResult resolve_pyenv_env(const std::filesystem::path& project);
// <root>/versions/<.ruby-version>/bin: PATH, RBENV_VERSION, RBENV_ROOT, as for pyenv.
EnvResult resolve_rbenv_env(const std::filesystem::path& project);
// <VOLTA_HOME or ~/.volta>/bin: VOLTA_HOME and PATH.
EnvResult resolve_volta_env();

// The string members of a JSON object (others are left out).
EnvResult parse_env_json(std::string_view text);
// The folder's package.json is a JSON object with a "volta" member.
bool package_json_has_volta(const std::filesystem::path& folder);

}  // namespace quaverlin::environments
