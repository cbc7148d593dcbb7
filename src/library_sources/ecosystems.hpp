#pragma once
// The package ecosystems whose registries can say where a library's source
// lives, and which of them a project uses, read from the manifests standing
// directly in its folder.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quaverlin::library_sources {

// In the order the registries are asked when the project names none.
enum class PackageEcosystem { Npm, PyPi, Maven, NuGet, RubyGems };

inline constexpr PackageEcosystem kAllEcosystems[] = {PackageEcosystem::Npm, PackageEcosystem::PyPi,
                                                      PackageEcosystem::Maven, PackageEcosystem::NuGet,
                                                      PackageEcosystem::RubyGems};

// "Npm", "PyPi", "Maven", "NuGet", "RubyGems".
std::string_view ecosystem_name(PackageEcosystem ecosystem);

// Each ecosystem at most once, in enumeration order. A manifest name counts
// whether a file or a folder holds it; only the folder's direct entries are
// looked at; a missing or unreadable folder gives what the name tests find.
std::vector<PackageEcosystem> detect_ecosystems(const std::filesystem::path& folder);

// Some direct entry has exactly this extension (after the last "."; a name
// whose only "." leads it has none), compared byte for byte.
bool dir_has_extension(const std::filesystem::path& folder, std::string_view extension);

}  // namespace quaverlin::library_sources
