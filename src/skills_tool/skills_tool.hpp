#pragma once
// The outside skills tool, run only from the copy npm installed from the
// project's lock file (npm/skills): npm checked that copy's tarball against
// the integrity pinned there, and this side checks, before every run, that
// what is installed is that very release. Nothing is fetched when it runs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/process_spec.hpp"
#include "records/describe.hpp"

namespace quaverlin::skills_tool {

// The release and its tarball's integrity, as npm/skills/package-lock.json
// pins them; a newer release is taken only by changing both there and here.
inline constexpr std::string_view kPackage = "skills";
inline constexpr std::string_view kVersion = "1.7.1";
inline constexpr std::string_view kIntegrity =
    "sha512-LUHR/+3D3evhwejiMfBStH7ndqJkV9UlwkjH1LpQ8j1g1cJO1yrXs+R+xS0AuV6E7iX0uZt44xEMAPZC+o40nA==";
// The tool's command inside its package.
inline constexpr std::string_view kScript = "bin/cli.mjs";

// One package of an npm lock file (the committed one, or the record of
// what was installed that npm keeps in node_modules/.package-lock.json).
struct LockedPackage {
  std::optional<std::string> version;
  std::optional<std::string> integrity;
};
constexpr auto describe(records::tag<LockedPackage>) {
  using R = LockedPackage;
  return records::record<R>("LockedPackage", records::field("version", &R::version).defaulted(),
                            records::field("integrity", &R::integrity).defaulted());
}

struct NpmLockFile {
  std::map<std::string, LockedPackage> packages;
};
constexpr auto describe(records::tag<NpmLockFile>) {
  using R = NpmLockFile;
  return records::record<R>("NpmLockFile", records::field("packages", &R::packages).defaulted());
}

struct PackageManifest {
  std::optional<std::string> name;
  std::optional<std::string> version;
};
constexpr auto describe(records::tag<PackageManifest>) {
  using R = PackageManifest;
  return records::record<R>("PackageManifest", records::field("name", &R::name).defaulted(),
                            records::field("version", &R::version).defaulted());
}

// The folder whose node_modules holds the tool: QUAVERLIN_SKILLS_TOOL_DIR
// when set, else the build's npm/skills.
std::filesystem::path skills_tool_dir();

// The tool's script once the install in `dir` is shown to be the pinned
// release: npm's record of the install names it at kVersion with
// kIntegrity, its manifest agrees, and the script is a regular file inside
// the package. Fails with a message naming what is wrong and how to mend it.
Result<std::filesystem::path> verify_skills_tool(const std::filesystem::path& dir);

// Node.js on the version managers' PATH when they give one, else on our own
// search path.
std::optional<std::string> locate_node(const std::optional<std::map<std::string, std::string>>& env);

// The run of the pinned tool with `args` (the tool's own arguments, without
// its name): Node.js on the verified script. `tools` is the version
// managers' environment of the folder the run is for: Node.js is looked for
// on its PATH first, and the run gets each of its variables ("PATH"
// included) over the inherited ones. Fails with "node not found. Install
// Node.js to manage skills." without Node.js, or with the verification's
// message. Whether this gives a process is whether skills can be managed.
Result<platform::ProcessSpec> skills_tool_process(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& tools = {});

}  // namespace quaverlin::skills_tool
