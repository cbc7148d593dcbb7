#pragma once
// Where a package's source repository lives, asked of its ecosystem's public
// registry. A lookup never fails: an unreachable registry, an error status,
// a body that is not JSON or a document without a usable address all give
// nothing, and the caller asks the next registry.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "library_sources/ecosystems.hpp"

namespace quaverlin::library_sources {

// The registries' base addresses, without a trailing "/". Each defaults to
// the public service and can be pointed elsewhere (a mirror, or a local
// server in tests) through its environment variable.
struct RegistryEndpoints {
  std::string npm;       // QUAVERLIN_NPM_REGISTRY_URL, https://registry.npmjs.org
  std::string pypi;      // QUAVERLIN_PYPI_URL, https://pypi.org
  std::string maven;     // QUAVERLIN_MAVEN_SEARCH_URL, https://search.maven.org
  std::string nuget;     // QUAVERLIN_NUGET_URL, https://api.nuget.org
  std::string rubygems;  // QUAVERLIN_RUBYGEMS_URL, https://rubygems.org
  // How many requests a registry answered at all (whatever the status): none
  // after every lookup means no registry could be reached, which is no
  // answer that the library is not listed.
  mutable std::size_t answered = 0;

  static RegistryEndpoints from_environment();
};

// The public hosts a repository address may name where a field is only
// trusted on them.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitLabHost = "gitlab.com";
inline constexpr std::string_view kBitbucketHost = "bitbucket.org";

// A repository text as registries write it ("git+https://…", "git://…",
// "git@host:owner/repo.git") as an https/http address git can clone; none
// for ssh forms, shorthands and anything else.
std::optional<std::string> normalize_repo_url(std::string_view text);

std::optional<std::string> lookup_npm(const RegistryEndpoints& endpoints, std::string_view name);
std::optional<std::string> lookup_pypi(const RegistryEndpoints& endpoints, std::string_view name);
std::optional<std::string> lookup_maven(const RegistryEndpoints& endpoints, std::string_view name);
std::optional<std::string> lookup_nuget(const RegistryEndpoints& endpoints, std::string_view name);
std::optional<std::string> lookup_rubygems(const RegistryEndpoints& endpoints, std::string_view name);

std::optional<std::string> lookup_repository(PackageEcosystem ecosystem, const RegistryEndpoints& endpoints,
                                             std::string_view name);

// A package name as one path segment: bytes outside the URL's unreserved
// set percent-encoded, so no name can add segments, a query or a fragment
// to the registry request. `keep_scope` keeps the "/" of an npm "@scope/pkg".
std::string encode_name_segment(std::string_view name, bool keep_scope = false);

}  // namespace quaverlin::library_sources
