/*
 * Tells which package ecosystems a project uses by testing its folder for known manifest names and
 * file extensions. detect_ecosystems combines the name tests with scans of the folder's entries
 * and keeps no state. Disk errors are read as "not there", so the caller gets an answer rather
 * than an exception. fetch_library_source asks the registries in the order of this result and
 * appends the ecosystems it lacks.
 */
#include "library_sources/ecosystems.hpp"

#include <system_error>

namespace quaverlin::library_sources {

namespace fs = std::filesystem;

namespace {

bool has_entry(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  (void)fs::status(folder / name, ec);  // follows links, as the manifest may be one
  return !ec;
}

bool any_name(const fs::path& folder, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (has_entry(folder, name)) return true;
  }
  return false;
}

}  // namespace

std::string_view ecosystem_name(PackageEcosystem ecosystem) {
  switch (ecosystem) {
    case PackageEcosystem::Npm: return "Npm";
    case PackageEcosystem::PyPi: return "PyPi";
    case PackageEcosystem::Maven: return "Maven";
    case PackageEcosystem::NuGet: return "NuGet";
    case PackageEcosystem::RubyGems: return "RubyGems";
  }
  // Reached only by a value that is no enumerator: a new ecosystem needs its own case above, or it
  // would be called Npm.
  return "Npm";
}

bool dir_has_extension(const fs::path& folder, std::string_view extension) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    // The extension is passed without its dot: "App.Tests.csproj" has its last dot at 9 and gives
    // "csproj", while "App.csproj.user" gives "user".
    if (std::string_view(name).substr(dot + 1) == extension) return true;
  }
  return false;
}

// The tests stand in enumeration order, which keeps the result in that order without sorting.
std::vector<PackageEcosystem> detect_ecosystems(const fs::path& folder) {
  std::vector<PackageEcosystem> found;
  if (has_entry(folder, "package.json")) found.push_back(PackageEcosystem::Npm);
  if (any_name(folder, {"pyproject.toml", "requirements.txt", "setup.py", "Pipfile"})) {
    found.push_back(PackageEcosystem::PyPi);
  }
  if (any_name(folder, {"pom.xml", "build.gradle", "build.gradle.kts"})) found.push_back(PackageEcosystem::Maven);
  if (has_entry(folder, "Directory.Build.props") || dir_has_extension(folder, "csproj") ||
      dir_has_extension(folder, "fsproj") || dir_has_extension(folder, "sln")) {
    found.push_back(PackageEcosystem::NuGet);
  }
  if (has_entry(folder, "Gemfile") || dir_has_extension(folder, "gemspec")) found.push_back(PackageEcosystem::RubyGems);
  return found;
}

}  // namespace quaverlin::library_sources
