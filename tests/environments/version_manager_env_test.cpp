// Version managers on fixture folders: stand-in mise, direnv and friends on
// a PATH of the test's own (each records how it was called), tool folders of
// nvm, pyenv, rbenv, asdf and Volta laid out under a fixture home.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "environments/consent.hpp"
#include "environments/version_manager_detection.hpp"
#include "environments/version_manager_env.hpp"
#include "environments/version_manager_tools.hpp"
#include "logging/logger.hpp"
#include "version_manager_machine.hpp"

namespace quaverlin::environments {
namespace {

namespace fs = std::filesystem;

// Grants every action for every project: the plain answer for each file.
struct GrantAll final : ProjectConsent {
  bool granted(const std::string&, ConsentAction) const override { return true; }
};

const ConfigConsent kAllowed{std::make_shared<GrantAll>(), "p1"};

// Project p1's consent, given or not, covering the files approved.
struct ApprovedFiles final : ProjectConsent {
  bool granted(const std::string& project_id, ConsentAction) const override { return given && project_id == "p1"; }
  Result<void> granted_for_files(const std::string& project_id, ConsentAction action,
                                 const std::vector<TrustFile>& files) const override {
    if (auto allowed = require_consent(*this, project_id, action); !allowed) return allowed;
    for (const auto& file : files) {
      if (std::find(approved.begin(), approved.end(), file) == approved.end()) {
        return std::unexpected(unapproved_trust_file(action, file.path));
      }
    }
    return {};
  }
  bool given = true;
  std::vector<TrustFile> approved;
};

std::vector<std::string> names(const std::vector<DetectedManager>& detected) {
  std::vector<std::string> out;
  for (const auto& m : detected) {
    out.push_back(std::string(version_manager_name(m.manager)) + (m.has_project_config ? "+config" : "") +
                  (m.requires_trust ? "+trust" : ""));
  }
  return out;
}

TEST(VersionManagerDetection, OnlyInstalledManagersAndASharedFileGoesToTheFirst) {
  {
    Machine none({});
    write(none.project() / ".tool-versions", "nodejs 20\n");
    write(none.project() / ".nvmrc", "20\n");
    EXPECT_TRUE(detect_version_managers(none.project()).empty());
  }
  Machine machine({"mise", "asdf", "fnm", "volta"});
  write(machine.home() / ".nvm" / "nvm.sh", "# nvm\n");
  write(machine.project() / ".tool-versions", "nodejs 20\n");
  write(machine.project() / ".nvmrc", "20\n");
  write(machine.project() / "package.json", R"({"name":"x"})");
  write(machine.project() / "web" / "package.json", R"({"volta":{"node":"20.11.1"}})");
  const auto detected = detect_version_managers(machine.project());
  EXPECT_EQ(names(detected), (std::vector<std::string>{"Mise+config+trust", "Volta+config", "Fnm+config", "Nvm",
                                                       "Asdf"}));
  ASSERT_EQ(detected.size(), 5U);
  EXPECT_EQ(detected[0].executable_path, machine.dir / "bin" / "mise");
  EXPECT_EQ(detected[1].config_files, (std::vector<fs::path>{machine.project() / "web" / "package.json"}));
  EXPECT_EQ(detected[3].executable_path, machine.home() / ".nvm" / "nvm.sh");

  // Without mise, asdf has the file; with only ".node-version", fnm still
  // claims ".nvmrc" names for itself.
  fs::remove(machine.dir / "bin" / "mise");
  fs::remove(machine.project() / ".nvmrc");
  write(machine.project() / ".node-version", "20\n");
  write(machine.project() / "sub" / ".nvmrc", "18\n");
  const auto again = detect_version_managers(machine.project());
  EXPECT_EQ(names(again), (std::vector<std::string>{"Volta+config", "Fnm+config", "Nvm", "Asdf+config"}));
  EXPECT_EQ(again[1].config_files,
            (std::vector<fs::path>{machine.project() / ".node-version", machine.project() / "sub" / ".nvmrc"}));
}

TEST(VersionManagerTools, FindTheToolFoldersFromTheVersionFiles) {
  Machine machine({});
  const fs::path project = machine.project();
  const fs::path home = machine.home();
  // pyenv and rbenv under their default roots, then under a root variable.
  write(home / ".pyenv" / "versions" / "3.12.1" / "bin" / "python", "");
  write(project / ".python-version", "\n 3.12.1 \n");
  EXPECT_EQ(resolve_pyenv_env(project),
            (EnvResult{EnvVars{{"PATH", (home / ".pyenv/versions/3.12.1/bin").string()},
                               {"PYENV_VERSION", "3.12.1"},
                               {"PYENV_ROOT", (home / ".pyenv").string()}}}));
  // Several versions listed: the first is the one in use.
  write(project / ".python-version", "3.12.1 3.11\n3.10\n");
  EXPECT_EQ(resolve_pyenv_env(project)->at("PYENV_VERSION"), "3.12.1");
  write(project / ".python-version", "3.11\n3.12\n");
  EXPECT_EQ(resolve_pyenv_env(project).error(),
            "pyenv version not installed: 3.11 (expected " + (home / ".pyenv/versions/3.11/bin").string() + ")");
  write(project / ".python-version", "  \n");
  EXPECT_EQ(resolve_pyenv_env(project).error(), ".python-version is empty");
  EXPECT_TRUE(resolve_rbenv_env(project).error().starts_with("Failed to read .ruby-version: ")) <<
      resolve_rbenv_env(project).error();
  machine.env.set("RBENV_ROOT", (machine.dir / "rb").string());
  write(machine.dir / "rb" / "versions" / "3.3.0" / "bin" / "ruby", "");
  write(project / ".ruby-version", "3.3.0");
  EXPECT_EQ(resolve_rbenv_env(project)->at("PATH"), (machine.dir / "rb/versions/3.3.0/bin").string());

  // nvm: an exact build, else the highest by name among the prefix matches
  // (names compare byte by byte), builds without node skipped.
  const fs::path builds = home / ".nvm" / "versions" / "node";
  write(builds / "v18.9.0" / "bin" / "node", "");
  write(builds / "v18.17.0" / "bin" / "node", "");
  fs::create_directories(builds / "v18.99.0" / "bin");
  write(project / ".nvmrc", "v18\n");
  EXPECT_EQ(resolve_nvm_env(project),
            (EnvResult{EnvVars{{"PATH", (builds / "v18.9.0" / "bin").string()}, {"NVM_DIR", (home / ".nvm").string()}}}));
  write(project / ".nvmrc", "18.17.0");
  EXPECT_EQ(resolve_nvm_env(project)->at("PATH"), (builds / "v18.17.0" / "bin").string());
  write(project / ".nvmrc", "lts/iron");
  EXPECT_EQ(resolve_nvm_env(project).error(), "Node.js version 'lts/iron' not found in " + builds.string());
  write(project / ".nvmrc", " \t");
  EXPECT_EQ(resolve_nvm_env(project).error(), ".nvmrc is empty");

  // asdf: shims, and its bin when there is one.
  EXPECT_EQ(resolve_asdf_env().error(), "asdf shims directory not found: " + (home / ".asdf/shims").string());
  fs::create_directories(home / ".asdf" / "shims");
  EXPECT_EQ(resolve_asdf_env()->at("PATH"), (home / ".asdf/shims").string());
  fs::create_directories(home / ".asdf" / "bin");
  EXPECT_EQ(resolve_asdf_env()->at("PATH"), (home / ".asdf/shims").string() + ":" + (home / ".asdf/bin").string());
  EXPECT_EQ(resolve_volta_env().error(), "Volta bin directory not found: " + (home / ".volta/bin").string());

  EXPECT_EQ(parse_env_json(R"({"A":"1","B":null,"C":2})"), (EnvResult{EnvVars{{"A", "1"}}}));
  EXPECT_EQ(parse_env_json("[1]").error(), "Expected JSON object");
  EXPECT_TRUE(parse_env_json("{").error().starts_with("Invalid JSON: "));
  write(project / "package.json", R"({"volta":null})");
  EXPECT_TRUE(package_json_has_volta(project));
  write(project / "package.json", R"({"volta":)");
  EXPECT_FALSE(package_json_has_volta(project));
}

// A version file is the repository's: a name that is no single folder name
// would put a folder of its choosing first on the PATH, even one that exists.
TEST(VersionManagerTools, AVersionFileNamesOnlyAPlainVersion) {
  Machine machine({});
  const fs::path project = machine.project();
  const fs::path planted = machine.dir / "planted";
  fs::create_directories(planted / "bin");
  fs::create_directories(machine.home() / ".pyenv" / "versions" / "bin");
  fs::create_directories(machine.home() / ".pyenv" / "bin");
  const std::string relative = fs::relative(planted, machine.home() / ".pyenv" / "versions").string();
  for (const std::string& text : {planted.string(), relative, relative + "/bin/..", std::string(".."), std::string("."),
                                  std::string("3.12/../../x"), std::string("3.12\\x"), std::string("$(id)")}) {
    write(project / ".python-version", text + "\n");
    write(project / ".ruby-version", text + "\n");
    const auto python = resolve_pyenv_env(project);
    ASSERT_FALSE(python.has_value()) << text << " gave PATH " << python->at("PATH");
    // The message shows the word cut short: the file may hold anything.
    const std::string shown = text.size() <= 32 ? text : text.substr(0, 32) + "...";
    EXPECT_EQ(python.error(), ".python-version: '" + shown + "' is not a version name");
    EXPECT_EQ(resolve_rbenv_env(project).error(), ".ruby-version: '" + shown + "' is not a version name");
  }
  // nvm's builds are looked for by name too: a path in .nvmrc reaches no
  // folder outside them, even one that exists through a build's folder.
  fs::create_directories(machine.home() / ".nvm" / "versions" / "node" / "v18" / "bin");
  fs::create_directories(planted / "bin" / "bin");
  write(planted / "bin" / "bin" / "node", "#!/bin/sh\n");
  const std::string through = "18/" + fs::relative(planted / "bin", machine.home() / ".nvm" / "versions" / "node" / "v18").string();
  for (const std::string& text : {through, "v" + through, planted.string()}) {
    write(project / ".nvmrc", text + "\n");
    const auto node = resolve_nvm_env(project);
    ASSERT_FALSE(node.has_value()) << text << " gave PATH " << node->at("PATH");
  }
  for (const char* name : {"3.12.1", "pypy3.10-7.3.12", "miniconda3-latest", "2.7_custom", "3.3.0+dev"}) {
    write(project / ".python-version", name);
    EXPECT_EQ(resolve_pyenv_env(project).error().find("not a version name"), std::string::npos) << name;
  }
}

// A version file the repository links elsewhere (to a credentials file of
// the user's) is no version file, as detection has it: it is never read,
// and nothing of what it leads to reaches a message or the log.
TEST(VersionManagerEnv, ALinkedVersionFileIsNoFileAndNothingOfItsTargetIsLogged) {
  struct Case {
    const char* manager;
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {"nvm", ".nvmrc", "Failed to read .nvmrc: No such file or directory"},
      {"pyenv", ".python-version", "Failed to read .python-version: No such file or directory"},
      {"rbenv", ".ruby-version", "Failed to read .ruby-version: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager);
    Machine machine({});
    if (std::string(c.manager) == "nvm") {
      write(machine.home() / ".nvm" / "nvm.sh", "# nvm\n");
    } else {
      machine.install(c.manager, "exit 0");
    }
    write(machine.dir / "secret", "SECRET123 = aws_secret_access_key\n");
    // A sub-folder's file makes the manager the project's; the root's is a link.
    write(machine.project() / "web" / c.file, "20\n");
    fs::create_symlink(machine.dir / "secret", machine.project() / c.file);

    std::ostringstream logged;
    {
      logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_st>(logged),
                                        spdlog::level::trace);
      VersionManagerEnvCache cache;
      (void)resolve_version_manager_env(cache, machine.project(), {});
    }
    EXPECT_NE(logged.str().find(c.error), std::string::npos) << logged.str();
    EXPECT_EQ(logged.str().find("SECRET123"), std::string::npos) << logged.str();
    const auto resolved = std::string(c.manager) == "nvm"     ? resolve_nvm_env(machine.project())
                          : std::string(c.manager) == "pyenv" ? resolve_pyenv_env(machine.project())
                                                              : resolve_rbenv_env(machine.project());
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.error);
  }
}

TEST(VersionManagerEnv, MergesTheManagersInPriorityOrderAndCachesUntilAConfigChanges) {
  Machine machine({});
  machine.install("mise", R"(printf '{"PATH":"/opt/a:/opt/b::/opt/c","TOOL":"mise","Path":"odd","N":5}')");
  machine.install("direnv", R"(printf '{"PATH":"/opt/b:/opt/d","TOOL":"direnv","ONLY_DIRENV":"1"}')");
  machine.install("pyenv", "exit 0");  // installed, but the folder pins no Python
  write(machine.project() / "mise.toml", "[tools]\n");
  write(machine.project() / ".envrc", "use mise\n");

  VersionManagerEnvCache cache;
  const auto env = resolve_version_manager_env(cache, machine.project(), kAllowed);
  EXPECT_EQ(env.managers, (std::vector<VersionManager>{VersionManager::mise, VersionManager::direnv}));
  EXPECT_EQ(env.vars.at("TOOL"), "mise");
  EXPECT_EQ(env.vars.at("ONLY_DIRENV"), "1");
  EXPECT_EQ(env.vars.at("Path"), "odd");
  EXPECT_FALSE(env.vars.contains("N"));
  EXPECT_EQ(env.vars.at("PATH"), "/opt/b:/opt/d:/opt/a:/opt/c:" + (machine.dir / "bin").string() + ":/usr/bin:/bin");
  const std::string canonical = fs::canonical(machine.project()).string();
  EXPECT_EQ(machine.calls("mise"), "env --json @ " + canonical + "\n");
  EXPECT_EQ(machine.calls("direnv"), "export json @ " + canonical + "\n");
  EXPECT_EQ(machine.calls("pyenv"), "");

  // Served from the cache, also for another spelling of the folder.
  const auto relative = fs::relative(machine.project());
  EXPECT_EQ(resolve_version_manager_env(cache, relative, kAllowed).vars, env.vars);
  EXPECT_EQ(resolve_version_manager_env(cache, machine.project() / ".", kAllowed).vars, env.vars);
  EXPECT_EQ(machine.calls("mise"), "env --json @ " + canonical + "\n");

  // A changed configuration file: everything runs again.
  fs::last_write_time(machine.project() / ".envrc",
                      fs::last_write_time(machine.project() / ".envrc") + std::chrono::seconds(2));
  machine.install("direnv", "exit 0");  // now prints nothing: no variables from it
  const auto changed = resolve_version_manager_env(cache, machine.project(), kAllowed);
  EXPECT_EQ(changed.managers, (std::vector<VersionManager>{VersionManager::mise}));
  EXPECT_FALSE(changed.vars.contains("ONLY_DIRENV"));
  EXPECT_EQ(changed.vars.at("PATH").substr(0, 22), "/opt/a:/opt/b:/opt/c:/");

  // A failing manager is left out; a deleted configuration file also counts as a change.
  machine.install("mise", "printf '\\nno such tool\\n\\n' >&2; exit 1");
  fs::remove(machine.project() / "mise.toml");
  write(machine.project() / ".mise.toml", "[tools]\n");
  const auto failed = resolve_version_manager_env(cache, machine.project(), kAllowed);
  EXPECT_TRUE(failed.managers.empty());
  EXPECT_TRUE(failed.vars.empty());

  auto out = run_version_manager_command(std::chrono::seconds(5), (machine.dir / "bin" / "mise").string(), {"env"},
                                         machine.project());
  EXPECT_EQ(out.error(), (machine.dir / "bin" / "mise").string() + " exited with exit code: 1: no such tool");
  out = run_version_manager_command(std::chrono::milliseconds(200), "/bin/sleep", {"5"}, machine.project());
  EXPECT_EQ(out.error(), "/bin/sleep timed out after 0s");
  out = run_version_manager_command(std::chrono::seconds(5), (machine.dir / "missing").string(), {}, machine.project());
  EXPECT_TRUE(out.error().starts_with("Failed to spawn " + (machine.dir / "missing").string() + ": ")) << out.error();
}

TEST(VersionManagerEnv, MiseAndDirenvAreAskedOnlyForFilesTheConsentCovers) {
  Machine machine({});
  machine.install("mise", R"(printf '{"FROM_MISE":"1"}')");
  machine.install("direnv", R"(printf '{"FROM_DIRENV":"1"}')");
  machine.install("pyenv", "exit 0");
  write(machine.home() / ".pyenv" / "versions" / "3.12.1" / "bin" / "python", "");
  write(machine.project() / ".python-version", "3.12.1\n");
  write(machine.project() / "mise.toml", "[tools]\n");
  write(machine.project() / ".envrc", "use mise\n");
  const auto consent = std::make_shared<ApprovedFiles>();
  consent->approved = trust_files_in(machine.project());
  const ConfigConsent given{consent, "p1"};
  const std::string asked = "env --json @ " + fs::canonical(machine.project()).string() + "\n";
  VersionManagerEnvCache cache;
  const auto vars = [&](const ConfigConsent& with) {
    return resolve_version_manager_env(cache, machine.project(), with).vars;
  };

  EXPECT_TRUE(vars(given).contains("FROM_MISE"));
  EXPECT_EQ(machine.calls("mise"), asked);

  // The file changes (an agent, a pull): mise is not asked, direnv's
  // approved file still is, and pyenv needs no consent.
  write(machine.project() / "mise.toml", "[env]\n_.source = \"./x.sh\"\n");
  auto changed = vars(given);
  EXPECT_FALSE(changed.contains("FROM_MISE"));
  EXPECT_TRUE(changed.contains("FROM_DIRENV"));
  EXPECT_TRUE(changed.contains("PYENV_VERSION"));
  EXPECT_EQ(machine.calls("mise"), asked);

  // Approved again, then withdrawn with nothing changed on disk (the cache
  // holds the approved answer): neither manager is asked any more.
  consent->approved = trust_files_in(machine.project());
  EXPECT_TRUE(vars(given).contains("FROM_MISE"));
  EXPECT_EQ(machine.calls("mise"), asked + asked);
  consent->given = false;
  const auto withdrawn = vars(given);
  EXPECT_FALSE(withdrawn.contains("FROM_MISE"));
  EXPECT_FALSE(withdrawn.contains("FROM_DIRENV"));
  EXPECT_TRUE(withdrawn.contains("PYENV_VERSION"));
  // No consent at all: the same.
  EXPECT_EQ(vars({}), withdrawn);
  EXPECT_EQ(machine.calls("mise"), asked + asked);
}

TEST(VersionManagerEnv, TrustRunsForEachMiseAndDirenvFileOnly) {
  Machine machine({"mise", "direnv", "asdf", "fnm"});
  write(machine.project() / "mise.toml", "");
  write(machine.project() / ".envrc", "");
  write(machine.project() / "api" / ".envrc", "");
  write(machine.project() / ".nvmrc", "20");
  trust_version_manager_configs(machine.project());
  const std::string at = " @ " + machine.project().string() + "\n";
  EXPECT_EQ(machine.calls("mise"), "trust " + (machine.project() / "mise.toml").string() + at);
  const auto direnv = machine.calls("direnv");
  EXPECT_NE(direnv.find("allow " + (machine.project() / ".envrc").string() + at), std::string::npos) << direnv;
  EXPECT_NE(direnv.find("allow " + (machine.project() / "api" / ".envrc").string() + at), std::string::npos) << direnv;
  EXPECT_EQ(machine.calls("asdf"), "");
  EXPECT_EQ(machine.calls("fnm"), "");
}

}  // namespace
}  // namespace quaverlin::environments
