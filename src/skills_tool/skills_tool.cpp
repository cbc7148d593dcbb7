/*
 * Turns a list of arguments into a process description that runs Node.js on the installed skills
 * script. skills_tool_process first looks for Node.js, then has verify_skills_tool compare the
 * install on disk with the constants in the header, and fills in the description only when both
 * succeed. Nothing is cached between calls, so a changed install or PATH is noticed at the next
 * one. The process is only described here; the caller starts it.
 */
#include "skills_tool/skills_tool.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "agents/agent_discovery.hpp"
#include "files/read_file.hpp"
#include "records/record.hpp"

namespace quaverlin::skills_tool {

namespace fs = std::filesystem;

namespace {

// npm's lock files list every package of the tree; a few MiB is far more
// than the tool's handful ever needs.
constexpr std::size_t kMaxLockBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// Ends each of verify_skills_tool's failure messages, so the user gets the remedy along with the
// cause.
std::string reinstall_hint() {
  return fmt::format("run scripts/install-deps.sh to install {}@{} from its lock file", kPackage, kVersion);
}

// Reads a JSON file of at most `limit` bytes into T. A parse error gets the file's path put in
// front; a read error is passed on as it came.
template <class T>
Result<T> read_record(const fs::path& file, std::size_t limit) {
  auto text = files::read_file(file, limit);
  if (!text) return fail(text.error());
  auto parsed = records::from_json<T>(*text);
  if (!parsed) return fail(AppError::internal(fmt::format("{}: {}", file.string(), parsed.error().to_string())));
  return std::move(*parsed);
}

// Both paths are resolved through their symbolic links before they are compared. A script in
// /m/skills that links to /m/other/cli.mjs becomes "../other/cli.mjs" relative to the package and
// is refused. A path that cannot be resolved counts as outside.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  const auto rel = real_file.lexically_relative(real_folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

fs::path skills_tool_dir() {
  // A variable that is set but empty counts as unset, and the folder fixed at build time is used.
  if (const char* dir = std::getenv("QUAVERLIN_SKILLS_TOOL_DIR"); dir && *dir) return dir;
  return QUAVERLIN_SKILLS_TOOL_DIR;
}

// The checks go from coarse to fine, so the message names the first thing that is wrong: package
// folder, npm's record, the package's own manifest, then the script.
Result<fs::path> verify_skills_tool(const fs::path& dir) {
  const fs::path modules = dir / "node_modules";
  const fs::path package = modules / std::string(kPackage);
  std::error_code ec;
  if (!fs::is_directory(package, ec)) {
    return fail(AppError::internal(
        fmt::format("The skills tool is not installed in {}: {}", modules.string(), reinstall_hint())));
  }
  // What npm installed, with the integrity of the tarball it checked.
  auto installed = read_record<NpmLockFile>(modules / ".package-lock.json", kMaxLockBytes);
  if (!installed) {
    return fail(AppError::internal(
        fmt::format("The skills tool's install record cannot be read ({}): {}", installed.error().text(),
                    reinstall_hint())));
  }
  // npm keys its record by path from the install folder, so the entry looked for is
  // "node_modules/skills".
  const auto entry = installed->packages.find("node_modules/" + std::string(kPackage));
  // Version and integrity are optional, and an absent value compares unequal to the pinned one, so
  // an entry lacking either is refused just like a different release.
  if (entry == installed->packages.end() || entry->second.version != kVersion ||
      entry->second.integrity != kIntegrity) {
    const std::string found = entry == installed->packages.end()
                                  ? std::string("nothing")
                                  : fmt::format("{}@{} with integrity {}", kPackage,
                                                entry->second.version.value_or("?"),
                                                entry->second.integrity.value_or("none"));
    return fail(AppError::internal(fmt::format("The installed skills tool is not the pinned release {}@{} (found {}): {}",
                                               kPackage, kVersion, found, reinstall_hint())));
  }
  auto manifest = read_record<PackageManifest>(package / "package.json", kMaxManifestBytes);
  // An unreadable manifest and one with another name or version end in the same message. The test
  // for a failed read has to stay first, because the others dereference the result.
  if (!manifest || manifest->name != kPackage || manifest->version != kVersion) {
    return fail(AppError::internal(
        fmt::format("The installed skills tool's package.json does not match {}@{}: {}", kPackage, kVersion,
                    reinstall_hint())));
  }
  const fs::path script = package / std::string(kScript);
  // The file test follows symbolic links, so inside() is needed as well to refuse a link that
  // leads out of the package.
  if (!fs::is_regular_file(script, ec) || !inside(script, package)) {
    return fail(AppError::internal(
        fmt::format("The skills tool's command {} is missing: {}", script.string(), reinstall_hint())));
  }
  return script;
}

std::optional<std::string> locate_node(const std::optional<std::map<std::string, std::string>>& env) {
  if (env) {
    if (auto path = env->find("PATH"); path != env->end()) {
      std::string_view rest = path->second;
      // Walks the PATH entries from left to right and takes the first that holds an executable
      // "node". With "/a::/b" it tries /a/node, skips the empty entry and tries /b/node.
      while (!rest.empty()) {
        const auto end = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, end)) / "node";
        // An empty entry yields the bare name "node", which would be looked up in the current
        // folder; the parent test rules that out.
        if (!candidate.parent_path().empty() && agents::is_executable_path(candidate)) return candidate.string();
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
  }
  return agents::find_cli_binary("node");
}

Result<platform::ProcessSpec> skills_tool_process(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& tools) {
  auto node = locate_node(tools);
  // Node.js is looked for before the install is verified, so when both are missing the user is
  // told about Node.js.
  if (!node) return fail(AppError::internal("node not found. Install Node.js to manage skills."));
  auto script = verify_skills_tool(skills_tool_dir());
  if (!script) return fail(script.error());
  platform::ProcessSpec spec;
  spec.program = *node;
  spec.env = tools;
  spec.args.reserve(args.size() + 1);
  // The script has to be the first argument: Node.js takes what follows it as the script's own
  // arguments.
  spec.args.push_back(script->string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

}  // namespace quaverlin::skills_tool
