#include "terminal_commands/agent_sandbox.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/claude_config_folder.hpp"
#include "agent_configs/config_file.hpp"
#include "agent_configs/gemini_trusted_folders.hpp"
#include "agents/agent_command_line.hpp"
#include "agents/claude_history.hpp"
#include "agents/codex_session.hpp"
#include "config_records/sandbox.hpp"
#include "db/projects.hpp"
#include "environment/git_folders.hpp"
#include "files/read_regular_file.hpp"
#include "environments/process_manager.hpp"
#include "json/value.hpp"
#include "agents/agent_discovery.hpp"
#include "agents/session_agent_settings.hpp"
#include "logging/logger.hpp"
#include "mcp_auth/server_address.hpp"
#include "platform/executables.hpp"
#include "platform/program_path.hpp"
#include "platform/unique_fd.hpp"
#include "sandbox/data_folders.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/private_folders.hpp"
#include "sandbox/process_env.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "session_workspace/worktree_walk.hpp"
#include "session_registry/session_manager.hpp"
#include "settings/settings_state.hpp"
#include "terminal/pasted_image.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_id.hpp"
#include "terminal_commands/instruction_imports.hpp"
#include "terminal_commands/sandbox_git_objects.hpp"
#include "terminal_commands/settings_named_programs.hpp"
#include "text/ascii_case.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"
#include "settings/repositories.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

fs::path home_dir() { return sandbox::sandbox_home_dir(); }

fs::path xdg_dir(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && text::is_valid_utf8(value) ? fs::path(value) : fallback;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// A file or folder inside an agent CLI's state folders that names programs
// for the CLI to run (hooks, MCP server and notification commands, plugins),
// with what it holds when made empty.
struct ProgramSetting {
  fs::path path;
  bool folder = false;
  std::string_view empty_text = "{}\n";
  // Not made when an empty one would change what the CLI does outside.
  bool make_missing = true;
  // What it holds as JSON, where it was read already for more than the
  // programs it names.
  std::optional<json::Value> read = std::nullopt;
};

// OpenCode would write this line into a configuration file without it.
constexpr std::string_view kEmptyOpencodeConfig = "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n";

// Where each agent CLI keeps its own state, which it must be able to write
// and which must outlive the sandbox, and the variables that point it there.
// Only folders: a file bound by itself would stay the old one once a writer
// outside renames a new one over it. Except the settings that name programs
// to run: bound read-only, since what a confined agent wrote there would be
// run unconfined by the next start outside the sandbox, the resolver agent
// or the user's own terminal. The program writes them itself from outside
// (registrations, auto-approval), before the start; a sandbox already
// running keeps the copy it started with.
// A file that outside must hold what `source` holds, so that the CLI reads
// the same settings in the same order there, and that inside shows empty
// and read-only (the source lies where the sandbox hides it).
struct CopiedSetting {
  fs::path path;
  fs::path source;
};

// A file that names programs to run and that the CLI must still write
// inside: each start gives the agent a copy of its own in its place (made
// from the file, or from `empty_text` when the file is missing and
// `make_missing`), so that what the agent writes there reaches neither the
// file nor any later start.
struct SessionCopiedSetting {
  fs::path path;
  std::string_view empty_text = "{}\n";
  // Not made when a made one would change what the CLI reads outside; a
  // missing one stays missing, and is not covered.
  bool make_missing = true;
  // The program's own entries that reach the file while the sandbox runs
  // (its server's registration) reach the copy too (claude_config_folder.hpp).
  bool followed = false;
  // Made empty rather than from the file: what the file holds is every
  // session's (the prompts of every project), none of it the agent's.
  bool fresh = false;
};

// A file of the user's standing instructions whose `@path` imports the CLI
// reads with it.
struct InstructionsFile {
  fs::path path;
  ImportSyntax syntax;
};

// The session's own record of its conversation in a folder of
// AgentStatePaths::conversations: a folder, made when missing, or a file
// that is there.
struct OwnConversation {
  fs::path path;
  bool folder = true;
};

struct AgentStatePaths {
  std::vector<fs::path> folders;
  sandbox::EnvMap env;
  std::vector<ProgramSetting> read_only;
  std::vector<CopiedSetting> copied;
  std::vector<SessionCopiedSetting> session_copies;
  std::vector<InstructionsFile> instructions;
  // Where the CLI keeps what every session and project said and did, which
  // outside the program reads into checkpoints and the CLI resumes, shows
  // again or sources: each start sees them empty, and what it writes there
  // stays inside. The session's own records in them are bound back.
  std::vector<fs::path> conversations;
  std::vector<OwnConversation> own_conversations;
};

// Every "*.md" file in `folder` and the folders in it, links to folders not
// entered, past the folders that cannot be read; no more than a sensible set
// of instructions holds.
std::vector<fs::path> markdown_files_in(const fs::path& folder) {
  constexpr std::size_t kMostFiles = 256;
  std::vector<fs::path> out;
  // A folder missing or unreadable holds none.
  (void)session_workspace::walk_worktree(folder, [&](const session_workspace::WalkedEntry& walked) {
    if (out.size() >= kMostFiles) return false;
    std::error_code ec;
    if (walked.entry.path().extension() == ".md" && walked.entry.is_regular_file(ec) && !ec) {
      out.push_back(walked.entry.path());
    }
    return true;
  });
  return out;
}

// `worktree` is where the CLI runs; `cli_id` the id of the conversation its
// command line names, when it names one.
AgentStatePaths agent_state_paths(std::string_view agent_type, const fs::path& worktree,
                                  const std::optional<std::string>& cli_id) {
  const fs::path home = home_dir();
  const auto [config, data, cache, state] = sandbox::user_folders();
  if (agent_type == "claude-code") {
    // npm's cache (for npx) is the sandbox's own: see npm_cache_folder.
    AgentStatePaths paths{{config / "claude", cache / "claude-cli-nodejs"}, {}, {}};
    // Its configuration folder holds a copy of ~/.claude.json kept in step
    // (see claude_config_folder.hpp), which the CLI reads there.
    auto folder = agent_configs::prepare_claude_config_folder();
    if (!folder) {
      logging::logger("quaverlin_lib::sandbox")
          ->warn("Sandbox: Claude Code's configuration was not prepared: {}", folder.error().display());
      folder = home / ".claude";
    }
    paths.folders.push_back(*folder);
    paths.env["CLAUDE_CONFIG_DIR"] = folder->string();
    // The settings the program writes its auto-approval into.
    paths.read_only = {{agent_configs::claude_settings_path().value_or(*folder / "settings.json")},
                       {*folder / "settings.local.json"}};
    // The user's standing instructions, which every run outside reads: with
    // the rules beside them, the files they import and the output styles
    // (one that the settings select stands in the system prompt).
    paths.read_only.push_back({*folder / "CLAUDE.md", false, ""});
    for (const char* name : {"rules", "output-styles"}) paths.read_only.push_back({*folder / name, true});
    paths.instructions.push_back({*folder / "CLAUDE.md", ImportSyntax::claude_code});
    for (auto& rules : markdown_files_in(*folder / "rules")) {
      paths.instructions.push_back({std::move(rules), ImportSyntax::claude_code});
    }
    // Plugins bring hooks and MCP servers; commands and skills run the shell
    // lines they hold, and agents and skills declare hooks of their own.
    for (const char* name : {"plugins", "commands", "skills", "agents"}) {
      paths.read_only.push_back({*folder / name, true});
    }
    // Its own program where its local install puts it, which the user runs
    // outside through the alias the install wrote. Not made: an empty one
    // would pass for an install.
    paths.read_only.push_back({*folder / "local", true, "", false});
    // Its user file, which it rewrites as it runs (its sign-in's account, its
    // projects), also lists MCP servers for every folder or one, and lets a
    // project's own servers start: a server the agent added would run in
    // every later sandbox, and unconfined where the folder's file is the
    // user's own (CLAUDE_CONFIG_DIR set). It reads .config.json in its place
    // whenever one is there, and .claude-custom-oauth.json when signed in
    // through another identity provider: each is covered where there is one,
    // and neither is made (a .config.json made would be read outside in
    // place of .claude.json).
    paths.session_copies = {{*folder / ".claude.json", "{}\n", true, true},
                            {*folder / ".config.json", "", false},
                            {*folder / ".claude-custom-oauth.json", "", false}};
    // Every session's transcripts (which a resume reads), the backups of the
    // files it changed, the shell snapshots a running CLI sources before
    // each command, the todos and the environment its hooks leave for later
    // commands; and the prompts' history, which starts empty. The folder of
    // the worktree's transcripts is the session's own (named as the CLI
    // names its working folder, links resolved), and so are the backups of
    // the conversation it resumes.
    for (const char* name : {"projects", "file-history", "shell-snapshots", "todos", "session-env"}) {
      paths.conversations.push_back(*folder / name);
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(worktree, ec);
    paths.own_conversations.push_back(
        {*folder / "projects" / agents::claude_project_folder_name((ec ? worktree : resolved).string())});
    if (cli_id) paths.own_conversations.push_back({*folder / "file-history" / *cli_id});
    paths.session_copies.push_back({*folder / "history.jsonl", "", true, false, true});
    return paths;
  }
  if (agent_type == "codex") {
    AgentStatePaths paths{{home / ".codex"}, {}, {}};
    // Set, CODEX_HOME names the folder the program itself works in
    // (resolve_codex_home): its server's registration, the history a resumed
    // session reads. The CLI inside is pointed there too.
    if (!xdg_dir("CODEX_HOME", {}).empty()) {
      if (const auto codex_home = agents::resolve_codex_home()) {
        if (*codex_home != home / ".codex") paths.folders.push_back(*codex_home);
        paths.env["CODEX_HOME"] = codex_home->string();
      }
    }
    for (const auto& folder : paths.folders) {
      // Its environment at start (.env), hooks, the rules that let commands
      // run without asking, and plugins with their MCP servers.
      for (const char* name : {"config.toml", ".env"}) paths.read_only.push_back({folder / name, false, ""});
      paths.read_only.push_back({folder / "hooks.json"});
      // Skills run the shell lines and scripts they hold.
      for (const char* name : {"rules", "plugins", "skills"}) paths.read_only.push_back({folder / name, true});
      // The user's standing instructions, which every run outside reads, and
      // the file it reads in their place whenever that holds any (made
      // empty, it reads AGENTS.md as before).
      for (const char* name : {"AGENTS.md", "AGENTS.override.md"}) {
        paths.read_only.push_back({folder / name, false, ""});
      }
      // Every session's rollouts, and those archived; the prompts' history
      // starts empty.
      for (const char* name : {"sessions", "archived_sessions"}) paths.conversations.push_back(folder / name);
      paths.session_copies.push_back({folder / "history.jsonl", "", true, false, true});
    }
    // The rollout of the conversation it resumes, which the start put in
    // place (prepare_codex_session) where the program reads it back: the
    // CLI goes on writing it there. One it begins inside stays inside.
    if (const auto codex_home = agents::resolve_codex_home(); codex_home && cli_id) {
      if (auto own = agents::find_session_log_file(*codex_home / "sessions", *cli_id).found) {
        paths.own_conversations.push_back({std::move(*own), false});
      }
    }
    return paths;
  }
  if (agent_type == "opencode") {
    // The folder the program writes its registration and servers into.
    const fs::path settings = agent_configs::opencode_config_dir().value_or(config / "opencode");
    AgentStatePaths paths{
        {settings, data / "opencode", cache / "opencode", state / "opencode", home / ".opencode"}, {}, {}};
    paths.read_only.push_back({settings / "config.json", false, kEmptyOpencodeConfig});
    // Its oldest configuration, in TOML, which it merges into config.json; a
    // folder of that name does not read and is passed over.
    paths.read_only.push_back({settings / "config", true});
    // The user's standing instructions, which every run outside reads.
    paths.read_only.push_back({settings / "AGENTS.md", false, ""});
    // ~/.opencode is read as a configuration folder too.
    for (const fs::path& folder : {settings, home / ".opencode"}) {
      for (const char* name : {"opencode.json", "opencode.jsonc"}) {
        paths.read_only.push_back({folder / name, false, kEmptyOpencodeConfig});
      }
      // The code it loads and runs at its start; commands and skills run the
      // shell lines they hold, and agents and modes set their own permissions.
      for (const char* name : {"plugin", "plugins", "tool", "tools", "command", "commands", "agent", "agents", "mode",
                               "modes", "skill", "skills"}) {
        paths.read_only.push_back({folder / name, true});
      }
      // It installs with npm there what its plugins import, and loads it from
      // node_modules: what npm installs follows the package's list, its lock
      // files and npm's settings there (empty ones are passed over).
      paths.read_only.push_back({folder / "package.json"});
      for (const char* name : {"package-lock.json", "npm-shrinkwrap.json", "yarn.lock", ".npmrc"}) {
        paths.read_only.push_back({folder / name, false, ""});
      }
      paths.read_only.push_back({folder / "node_modules", true});
    }
    // Its own program, which the user runs outside.
    paths.read_only.push_back({home / ".opencode" / "bin", true});
    // Its cache holds code it runs as found there: the language servers and
    // tools it downloads into bin, and the plugins named in its settings,
    // imported from packages (node_modules in older releases) when present.
    for (const char* name : {"bin", "packages", "node_modules"}) {
      paths.read_only.push_back({cache / "opencode" / name, true});
    }
    return paths;
  }
  // Gemini CLI keeps its settings, trusted folders and sign-in there.
  if (agent_type == "gemini-cli") {
    const fs::path folder = agent_configs::gemini_dir().value_or(home / ".gemini");
    // Its settings are read once: for the names they give its instructions
    // and for the programs they name.
    ProgramSetting settings{folder / "settings.json"};
    settings.read = read_json_settings(settings.path);
    AgentStatePaths paths{{folder}, {}, {settings}};
    // Set, GEMINI_CLI_HOME stands for the home that holds its folder, for
    // the CLI inside as for the program.
    if (!xdg_dir("GEMINI_CLI_HOME", {}).empty()) paths.env["GEMINI_CLI_HOME"] = folder.parent_path().string();
    // The user's standing instructions, which every run outside reads, under
    // each name its settings give them, and the files they import.
    paths.read_only.push_back({folder / "GEMINI.md", false, ""});
    paths.instructions.push_back({folder / "GEMINI.md", ImportSyntax::gemini_cli});
    if (settings.read) {
      for (auto& named : gemini_context_files(*settings.read, folder)) {
        if (named == folder / "GEMINI.md") continue;
        paths.read_only.push_back({named, false, ""});
        paths.instructions.push_back({std::move(named), ImportSyntax::gemini_cli});
      }
    }
    // Its environment at start: the first .env found in the working folder
    // and its parents, in its folder, then in its home. One made empty in
    // its folder would hide a ~/.env that sets something: it is kept a copy
    // of ~/.env outside instead, which inside shows empty. ~/.env made empty
    // sets nothing, as a missing one does.
    const fs::path home_env = folder.parent_path() / ".env";
    std::error_code ec;
    const bool home_env_sets_nothing = !fs::exists(home_env, ec) ? !ec : fs::file_size(home_env, ec) == 0 && !ec;
    if (home_env_sets_nothing) {
      paths.read_only.push_back({folder / ".env", false, ""});
    } else {
      paths.copied.push_back({folder / ".env", home_env});
    }
    paths.read_only.push_back({home_env, false, ""});
    // Trusting a folder lets the repository's own settings there start
    // programs; the program enters its worktrees itself, from outside.
    if (const auto trusted = agent_configs::gemini_trusted_folders_path(); trusted && inside(*trusted, folder)) {
      paths.read_only.push_back({*trusted});
    }
    // Extensions bring MCP servers and hooks, commands, agents and skills run
    // shell lines and MCP servers, policies let tools run without asking,
    // and bin holds a server it starts.
    for (const char* name : {"extensions", "commands", "agents", "policies", "bin", "skills"}) {
      paths.read_only.push_back({folder / name, true});
    }
    return paths;
  }
  return {};
}

// Where package managers and language tools keep their toolchains and
// settings: visible inside the sandbox, read-only, so that the programs they
// installed run there but cannot be replaced from inside.
constexpr std::string_view kToolchainPaths[] = {
    "~/.gitconfig", "~/.npmrc",  "~/.local/share/pnpm", "~/.local/share/fnm", "~/.nvm",
    "~/.bun",       "~/.cargo",  "~/.rustup",           "~/.pyenv",           "~/.local/share/pyenv",
    "~/.rbenv",     "~/.rvm",    "~/.local/share/gem",  "~/.nuget",           "~/.dotnet",
    "~/go",         "~/.local/share/mise", "~/.config/mise", "~/.asdf",       "~/.local/share/rtx",
    // Where nvm installs itself once XDG_CONFIG_HOME is set.
    "~/.config/nvm"};

fs::path expand_home(std::string_view path) {
  return path.starts_with("~/") ? home_dir() / path.substr(2) : fs::path(path);
}

// The paths a fixed entry of the lists here names ("~/" for the home): one
// in the home's place of the user's settings, data, cache or state folder
// (~/.config, ~/.local/share, ~/.cache, ~/.local/state) names the same file
// in that folder too, wherever the user moved it, which is where the tools
// read it then.
std::vector<fs::path> user_paths(std::string_view entry) {
  const fs::path named = expand_home(entry);
  std::vector<fs::path> out{named};
  if (!entry.starts_with("~/")) return out;
  const fs::path home = home_dir();
  const auto folders = sandbox::user_folders();
  const std::pair<fs::path, fs::path> places[] = {{home / ".config", folders.config},
                                                  {home / ".local" / "share", folders.data},
                                                  {home / ".cache", folders.cache},
                                                  {home / ".local" / "state", folders.state}};
  for (const auto& [place, folder] : places) {
    if (!inside(named, place)) continue;
    const fs::path below = named.lexically_relative(place);
    fs::path moved = below == "." ? folder : folder / below;
    if (std::find(out.begin(), out.end(), moved) == out.end()) out.push_back(std::move(moved));
  }
  return out;
}

// npm's settings without its credentials: the lines that set a token, a
// password, a user name or a client certificate, for any registry.
std::string npmrc_without_credentials(std::string_view text) {
  constexpr std::string_view kSecretKeys[] = {"_auth", "_authToken", "_password", "username", "certfile", "keyfile"};
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view key = line.substr(0, line.find('='));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    const bool secret = std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys), [&](std::string_view k) {
      return key == k || key.ends_with(":" + std::string(k));
    });
    if (!secret) out.append(line).push_back('\n');
  }
  return out;
}

// Java properties without the lines whose key names a secret (a password, a
// token, a signing key), continuation lines included; the build's own
// settings (its memory, its proxy's host) stay.
std::string properties_without_credentials(std::string_view text) {
  constexpr std::string_view kSecretWords[] = {"password", "passwd", "secret", "token", "key", "credential", "auth"};
  std::string out;
  bool dropping = false;  // the line before was a dropped one that goes on
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\r')) body.remove_suffix(1);
    const bool goes_on = body.ends_with('\\');
    if (!dropping) {
      const std::string key = text::ascii_lowercase(line.substr(0, line.find_first_of("=: \t")));
      dropping = std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                             [&](std::string_view w) { return key.find(w) != std::string::npos; });
      if (!dropping) out.append(line).push_back('\n');
    }
    dropping = dropping && goes_on;
  }
  return out;
}

// XML without the elements of the names given, whole with what they hold;
// one left open takes the rest of the text with it.
std::string xml_without_elements(std::string_view text, std::initializer_list<std::string_view> names) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = std::string_view::npos;
    std::string_view name;
    for (const auto n : names) {
      const std::string tag = "<" + std::string(n);
      for (auto found = text.find(tag, at); found != std::string_view::npos; found = text.find(tag, found + 1)) {
        const auto after = found + tag.size();
        if (after < text.size() && std::string_view(" \t\r\n/>").find(text[after]) == std::string_view::npos) continue;
        if (found < open) open = found, name = n;
        break;
      }
    }
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const auto tag_end = text.find('>', open);
    if (tag_end == std::string_view::npos) return out;
    if (text[tag_end - 1] == '/') {
      at = tag_end + 1;
      continue;
    }
    const auto close = text.find("</" + std::string(name), tag_end);
    const auto close_end = close == std::string_view::npos ? close : text.find('>', close);
    if (close_end == std::string_view::npos) return out;
    at = close_end + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string nuget_config_without_credentials(std::string_view text) {
  return xml_without_elements(text, {"packageSourceCredentials", "apikeys"});
}
std::string maven_settings_without_credentials(std::string_view text) {
  return xml_without_elements(text, {"servers"});
}

// TOML settings with `strip` applied, written back; settings that do not
// parse show as none, which the tools read as no settings.
std::string toml_settings_without(std::string_view text, const std::function<void(toml::table&)>& strip) {
  toml::table config;
  try {
    config = toml::parse(text);
  } catch (const toml::parse_error&) {
    return {};
  }
  strip(config);
  std::ostringstream out;
  out << config << '\n';
  return out.str();
}

// Cargo's settings without the registries' tokens: `token` (and a
// `credential-provider` that may carry one on its command line) in
// `[registry]` and in each of `[registries.<name>]`. Settings that do not
// parse show as none, which cargo reads as no settings.
std::string cargo_config_without_credentials(std::string_view text) {
  return toml_settings_without(text, [](toml::table& config) {
    const auto strip = [](toml::table* registry) {
      if (registry == nullptr) return;
      registry->erase("token");
      registry->erase("credential-provider");
      registry->erase("global-credential-providers");
    };
    strip(config["registry"].as_table());
    if (auto* registries = config["registries"].as_table()) {
      for (auto& [name, registry] : *registries) strip(registry.as_table());
    }
  });
}

// mise's settings without the variables it sets for the tools (its [env],
// where users keep tokens or name the files that hold them), its template
// variables and each task's own variables: the tools and their versions
// stay. Settings that do not parse show as none, which
// mise reads as no settings.
std::string mise_config_without_env(std::string_view text) {
  return toml_settings_without(text, [](toml::table& config) {
    config.erase("env");
    config.erase("vars");
    if (auto* tasks = config["tasks"].as_table()) {
      for (auto& [name, task] : *tasks) {
        if (auto* own = task.as_table()) own->erase("env");
      }
    }
  });
}

// Whether `text` holds a URL that carries a secret in its user part: a
// password (`scheme://user:token@host/`), or any user part of a web address
// (`https://token@host/`), where forges take a token. An SSH user name
// (`ssh://git@host/`) is none.
bool holds_url_secret(std::string_view value) {
  for (auto scheme = value.find("://"); scheme != std::string_view::npos; scheme = value.find("://", scheme + 3)) {
    const auto rest = value.substr(scheme + 3);
    const auto at = rest.find('@');
    if (at == std::string_view::npos || rest.substr(0, at).find_first_of("/ \t\"") != std::string_view::npos) continue;
    auto name_start = scheme;
    while (name_start > 0 && (text::is_ascii_letter(value[name_start - 1]) || text::is_ascii_digit(value[name_start - 1]) ||
                              std::string_view("+-.").find(value[name_start - 1]) != std::string_view::npos)) {
      --name_start;
    }
    const std::string name = text::ascii_lowercase(value.substr(name_start, scheme - name_start));
    const bool web = name.ends_with("http") || name.ends_with("https");
    if (web || rest.substr(0, at).find(':') != std::string_view::npos) return true;
  }
  return false;
}

// Git's settings without what carries a forge's or a server's secret: the
// sections of credential helpers and their user names, the rewrites of a URL
// holding a token (a section whose header holds one goes whole), any value
// that holds such a URL, the HTTP headers sent along (a bearer token), and
// the keys that name a token or a password ([github] token, [hub]
// oauthtoken). Included files are not shown filtered, so their [include] and
// [includeIf] sections are left out, with a line that says so. A key line
// dropped takes its continuation lines with it.
std::string gitconfig_without_credentials(std::string_view text) {
  constexpr std::string_view kSecretKeys[] = {"token", "oauthtoken", "password", "smtppass"};
  std::string out;
  std::string section;         // its name, lower case
  bool whole_section = false;  // the section's header and keys are left out
  bool going_on = false;       // the line before goes on in this one
  bool dropping = false;       // and was left out
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view body = line;
    while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    std::size_t backslashes = 0;
    while (backslashes < body.size() && body[body.size() - 1 - backslashes] == '\\') ++backslashes;
    const bool goes_on = backslashes % 2 == 1;
    if (going_on) {
      if (!dropping) out.append(line).push_back('\n');
      going_on = goes_on;
      continue;
    }
    std::string_view rest = body.substr(std::min(body.find_first_not_of(" \t"), body.size()));
    const bool header_line = rest.starts_with('[');
    if (header_line) {
      // `[name]`, `[name "subsection"]` or `[name.subsection]`, which a key
      // may follow on the same line.
      const auto quote = rest.find('"');
      auto close = rest.find(']');
      if (quote < close) {
        auto closing = quote + 1;
        while (closing < rest.size() && rest[closing] != '"') closing += rest[closing] == '\\' ? 2 : 1;
        close = rest.find(']', closing);
      }
      close = std::min(close, rest.size() - 1);
      const std::string_view header = rest.substr(0, close + 1);
      section = text::ascii_lowercase(header.substr(1, header.find_first_of(" \t\".]", 1) - 1));
      const bool include = section == "include" || section == "includeif";
      whole_section = include || section == "credential" || holds_url_secret(header);
      if (include) out.append("# ").append(header).append(" left out in the sandbox: the file it names is not shown\n");
      if (!whole_section) out.append(header).push_back('\n');
      rest = rest.substr(close + 1);
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      if (rest.empty() || rest.starts_with('#') || rest.starts_with(';')) continue;
    } else if (rest.empty() || rest.starts_with('#') || rest.starts_with(';')) {
      if (!whole_section || rest.empty()) out.append(line).push_back('\n');
      continue;
    }
    const std::string key = text::ascii_lowercase(rest.substr(0, rest.find_first_of("= \t")));
    dropping = whole_section || holds_url_secret(rest) || (section == "http" && key == "extraheader") ||
               std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
    going_on = goes_on;
    // A key that followed its section's header gets a line of its own.
    if (!dropping) out.append(header_line ? std::string_view(rest.data(), line.data() + line.size() - rest.data()) : line)
                       .push_back('\n');
  }
  return out;
}

std::string nothing_of(std::string_view) { return {}; }
std::string no_json_settings(std::string_view) { return "{}\n"; }

// The registries' credentials where the toolchains keep them, and what each
// shows inside instead: the file without them, or nothing (what the tools
// read as no settings). With them an agent would publish as the user
// through the registries, which are allowed hosts; and what it reads leaves
// through any allowed host. One the sandbox hides already is left as it is.
// A path that ends in "/*.toml" stands for each such file in its folder.
struct CredentialFile {
  std::string_view path;
  std::string (*shown)(std::string_view text) = nothing_of;
};
constexpr CredentialFile kRegistryCredentials[] = {
    {"~/.npmrc", npmrc_without_credentials},
    {"~/.cargo/credentials"},
    {"~/.cargo/credentials.toml"},
    {"~/.cargo/config.toml", cargo_config_without_credentials},
    {"~/.cargo/config", cargo_config_without_credentials},
    {"~/.local/share/gem/credentials"},
    {"~/.gem/credentials"},
    {"~/.pypirc"},
    {"~/.nuget/NuGet/NuGet.Config", nuget_config_without_credentials},
    {"~/.config/NuGet/NuGet.Config", nuget_config_without_credentials},
    {"~/.docker/config.json", no_json_settings},
    {"~/.gradle/gradle.properties", properties_without_credentials},
    {"~/.m2/settings.xml", maven_settings_without_credentials},
    // The forges' tokens in git's own settings, which git reads inside.
    {"~/.gitconfig", gitconfig_without_credentials},
    {"~/.config/git/config", gitconfig_without_credentials},
    // What git's credential store keeps there: the forges' tokens alone.
    {"~/.config/git/credentials"},
    // The variables mise sets, tokens among them.
    {"~/.config/mise/config.toml", mise_config_without_env},
    {"~/.config/mise/config.local.toml", mise_config_without_env},
    {"~/.config/mise/conf.d/*.toml", mise_config_without_env},
};

// The files an entry of kRegistryCredentials stands for (see user_paths),
// as far as they are there.
std::vector<fs::path> credential_files(std::string_view entry) {
  constexpr std::string_view kEachToml = "/*.toml";
  constexpr std::size_t kMostFiles = 64;
  std::vector<fs::path> out;
  if (!entry.ends_with(kEachToml)) {
    for (auto& path : user_paths(entry)) {
      std::error_code ec;
      if (fs::exists(path, ec)) out.push_back(std::move(path));
    }
    return out;
  }
  for (const auto& folder : user_paths(entry.substr(0, entry.size() - kEachToml.size()))) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->path().extension() == ".toml" && fs::is_regular_file(it->path(), type_ec)) found.push_back(it->path());
      if (found.size() >= kMostFiles) break;
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

// The file at `path` written whole without following a link at it:
// beside it first, then renamed over it.
bool replace_file(const fs::path& path, std::string_view text) {
  // Two starts at once each write their own.
  static std::atomic<unsigned> made{0};
  const fs::path temporary =
      path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), made.fetch_add(1));
  bool written = false;
  {
    const platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    written = fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::error_code ec;
  if (written) fs::rename(temporary, path, ec);
  if (!written || ec) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

// The outermost node_modules folder that holds `folder` (or is it).
std::optional<fs::path> enclosing_node_modules(const fs::path& folder) {
  std::optional<fs::path> found;
  for (fs::path at = folder.lexically_normal(); at.has_relative_path(); at = at.parent_path()) {
    if (at.filename() == "node_modules") found = at;
  }
  return found;
}

// Made when missing (an empty file or folder), so that the sandbox has it
// to bind read-only: the agent could make it otherwise.
void make_missing(const ProgramSetting& setting) {
  if (!setting.make_missing) return;
  std::error_code ec;
  // One that is there (or cannot be told) is bound as it is.
  if (fs::symlink_status(setting.path, ec).type() != fs::file_type::not_found) return;
  bool made = false;
  if (setting.folder) {
    made = fs::create_directory(setting.path, ec) && !ec;
  } else {
    const platform::UniqueFd fd(
        ::open(setting.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    made = fd && (setting.empty_text.empty() ||
                  ::write(fd.get(), setting.empty_text.data(), setting.empty_text.size()) ==
                      static_cast<ssize_t>(setting.empty_text.size()));
  }
  if (!made) {
    logging::logger("quaverlin_lib::sandbox")
        ->warn("Sandbox: {} could not be made, so the agent can make it", setting.path.string());
  }
}

// The first line of a copy `keep_copy` made, by which it tells its own
// copies (which it makes again) from a file the user wrote there.
constexpr std::string_view kCopyMark = "# A copy of ~/.env for Gemini CLI, made again at each sandboxed start\n";
constexpr std::size_t kLargestCopiedSetting = 1024 * 1024;
constexpr std::size_t kLargestSessionCopy = agent_configs::kMaxConfigFileBytes;

enum class CopyKept { copied, users_own, failed };

// Makes `setting.path` a copy of its source, unless the user's own file is
// there: written beside it without following links and renamed over it.
CopyKept keep_copy(const CopiedSetting& setting) {
  std::error_code ec;
  const auto status = fs::symlink_status(setting.path, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec || !fs::is_regular_file(status)) return CopyKept::users_own;
    const auto current = files::read_regular_file(setting.path, setting.path.string(), kLargestCopiedSetting);
    if (!current || !current->starts_with(kCopyMark)) return CopyKept::users_own;
  }
  // The user's ~/.env may be a link (a dotfile manager's).
  const auto text = files::read_user_file(setting.source, setting.source.string(), kLargestCopiedSetting);
  if (!text) return CopyKept::failed;
  return replace_file(setting.path, std::string(kCopyMark) + *text) ? CopyKept::copied : CopyKept::failed;
}

// The terminal's own copy of `setting`, made anew in a folder of its own
// under the data folder's sandbox folder: from the file (where a link leads:
// a dotfile manager's), or from its empty text where it is missing, made
// outside too so that the sandbox has it to bind over. Nothing (an empty
// path) where it is missing and is not to be made.
Result<fs::path> make_session_copy(const fs::path& data_dir, std::string_view terminal_id,
                                   const SessionCopiedSetting& setting) {
  std::error_code ec;
  if (fs::symlink_status(setting.path, ec).type() == fs::file_type::not_found) {
    if (!setting.make_missing) return fs::path();
    make_missing({setting.path, false, setting.empty_text});
  }
  const auto failed = [&] {
    return fail(AppError::internal(fmt::format(
        "Cannot start the agent sandboxed: {} could not be copied for it, and the agent could write it",
        setting.path.string())));
  };
  const auto text = setting.fresh ? Result<std::string>(std::string())
                                  : files::read_user_file(setting.path, setting.path.string(), kLargestSessionCopy);
  if (!text) return failed();
  auto folder = sandbox::sandbox_data_folder(data_dir, sandbox::SandboxDataKind::session_copies,
                                             {terminal::base_session_id(terminal_id), terminal_id});
  if (!folder) return fail(AppError::internal("Cannot start the agent sandboxed: " + folder.error().display()));
  const fs::path copy = *folder / setting.path.filename();
  if (!replace_file(copy, *text)) return failed();
  return copy;
}

// An empty file, read-only, shown over what the sandbox must keep from the
// agent; made again whenever it is not one.
Result<fs::path> empty_setting_file(const fs::path& data_dir) {
  auto folder = sandbox::sandbox_data_folder(data_dir, sandbox::SandboxDataKind::own);
  if (!folder) return fail(AppError::internal("Cannot start the agent sandboxed: " + folder.error().display()));
  const fs::path path = *folder / "empty";
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return path;
  std::error_code ec;
  fs::remove(path, ec);
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
  if (!fd) {
    return fail(AppError::internal(
        fmt::format("Cannot start the agent sandboxed: {} could not be made", path.string())));
  }
  return path;
}

// Whether `path` lies where the sandbox hides things: the user's home, its
// own empty /tmp, or one of the program's folders (resolved as the sandbox
// resolves them).
bool in_hidden_folder(const fs::path& path, const std::vector<fs::path>& hidden) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  for (const auto& folder : hidden) {
    if (inside(path, folder)) return true;
    std::error_code fec;
    if (!ec && inside(real, fs::weakly_canonical(folder, fec)) && !fec) return true;
  }
  return false;
}

// Whether `path` lies in one of the CLI's state folders, as named or where
// its links lead.
bool in_state_folder(const fs::path& path, const std::vector<fs::path>& folders) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    if (inside(path, folder) && path != folder.lexically_normal()) return true;
    std::error_code folder_ec;
    const fs::path real_folder = fs::weakly_canonical(folder, folder_ec);
    return !ec && !folder_ec && inside(real, real_folder) && real != real_folder;
  });
}

// The files the CLI's read-only settings name for it to run.
std::vector<fs::path> programs_named_in_settings(const AgentStatePaths& paths) {
  std::vector<fs::path> out;
  for (const auto& setting : paths.read_only) {
    if (setting.folder) continue;
    auto named = setting.read ? settings_named_programs(*setting.read, home_dir())
                              : settings_named_programs(setting.path, home_dir());
    out.insert(out.end(), std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
  }
  return out;
}

// The files the user's standing instructions import.
std::vector<fs::path> instructions_imported(const AgentStatePaths& paths) {
  std::vector<fs::path> out;
  for (const auto& instructions : paths.instructions) {
    auto named = instruction_imports(instructions.path, home_dir(), instructions.syntax);
    out.insert(out.end(), std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
  }
  return out;
}

// Who names the files keep_named_files keeps.
enum class NamedBy {
  // The CLI's settings, for it to run: one missing is made whatever its
  // name (it fails to run there as a missing one does), and one there is
  // kept whatever it is.
  settings,
  // The user's standing instructions, as imports: one missing is made only
  // when named as instructions are (".md"), which the CLI reads as no
  // instructions, and other words that only look like imports make
  // nothing; never a folder.
  instructions,
};

// Keeps the files of `named` that lie in one of the CLI's state folders,
// which the agent writes (as named or where links lead), read-only inside;
// one that is a link (or lies past one) where the agent could replace the
// link counts too. One missing is made empty, as `by` allows, with the
// folders on its way, so that the agent cannot make it either; never where
// a link leads out of the writable folders. Never a file the sandbox gives
// the agent a copy of.
void keep_named_files(sandbox::SandboxLaunch& launch, const AgentStatePaths& paths,
                      const std::vector<fs::path>& named, NamedBy by) {
  const auto copied = [&](const fs::path& file) {
    return std::any_of(paths.copied.begin(), paths.copied.end(), [&](const auto& c) { return c.path == file; }) ||
           std::any_of(paths.session_copies.begin(), paths.session_copies.end(),
                       [&](const auto& c) { return c.path == file; });
  };
  std::vector<fs::path> kept;
  for (const auto& file : named) {
    if (std::find(kept.begin(), kept.end(), file) != kept.end() || !in_state_folder(file, paths.folders) ||
        copied(file) || !sandbox::changes_reach_outside(launch, file)) {
      continue;
    }
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (status.type() == fs::file_type::not_found) {
      if (by == NamedBy::instructions && file.extension() != ".md") continue;
      if (sandbox::writes_reach_outside(launch, file)) {
        fs::create_directories(file.parent_path(), ec);
        make_missing({file, false, ""});
      }
    } else if (by == NamedBy::instructions && (ec || !fs::is_regular_file(status))) {
      continue;
    }
    kept.push_back(file);
    launch.read_only_inside.push_back(file);
  }
}

std::string command_search_path(const terminal::PtyCommand& command) {
  const auto search = command.env.find("PATH");
  return search != command.env.end() ? search->second : std::string();
}

// The folders of the command's program, and where a link to it leads (an npm
// bin link into its package); a package's dependencies lie beside it (Codex
// starts its platform build from a sibling package), so the whole
// node_modules folder that holds it is one of them.
std::vector<fs::path> program_folders(const terminal::PtyCommand& command) {
  std::vector<fs::path> folders;
  if (auto program = platform::find_executable_in(command.program, command_search_path(command))) {
    folders.push_back(program->parent_path());
    std::error_code ec;
    if (const auto real = fs::canonical(*program, ec); !ec) {
      folders.push_back(real.parent_path());
      if (auto modules = enclosing_node_modules(real.parent_path())) folders.push_back(std::move(*modules));
    }
  }
  return folders;
}

// What the sandboxed process reads besides the system: the toolchains and
// the paths the user allows, the folders of its search path and of its
// program, the library sources, the shared git folder of its worktree and
// the launcher.
std::vector<fs::path> readable_paths(const app::AppState& state, std::string_view terminal_id,
                                     const terminal::PtyCommand& command,
                                     const std::vector<std::string>& allowed_paths,
                                     const std::optional<fs::path>& shared_git_dir, const fs::path& launcher,
                                     const std::vector<fs::path>& hidden) {
  std::vector<fs::path> paths;
  for (const auto entry : kToolchainPaths) {
    for (auto& path : user_paths(entry)) paths.push_back(std::move(path));
  }
  for (const auto& path : allowed_paths) paths.push_back(expand_home(path));
  if (const auto data_dir = state.data_dir(); !data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(data_dir / "library-sources", ec);
    paths.push_back(data_dir / "library-sources");
    // The images pasted into this terminal, which the agent is given by path.
    if (terminal::is_valid_terminal_id(terminal_id)) {
      const auto pasted = terminal::pasted_images_folder(data_dir, terminal_id);
      fs::create_directories(pasted, ec);
      paths.push_back(pasted);
    }
  }
  for (auto& folder : agents::agent_binary_search_dirs()) paths.push_back(std::move(folder));
  const std::string search_path = command_search_path(command);
  for (std::size_t start = 0; start <= search_path.size();) {
    const auto end = std::min(search_path.find(':', start), search_path.size());
    const fs::path folder(search_path.substr(start, end - start));
    if (folder.is_absolute()) {
      paths.push_back(folder);
      // A package's program folder on the search path (node_modules/.bin)
      // runs links into the packages beside it.
      if (auto modules = enclosing_node_modules(folder)) paths.push_back(std::move(*modules));
    }
    start = end + 1;
  }
  for (auto& folder : program_folders(command)) paths.push_back(std::move(folder));
  // The session's own OpenCode configuration, which its start names (its
  // project's MCP servers with this session's values); another session's
  // stays hidden.
  if (const auto named = command.env.find("OPENCODE_CONFIG"); named != command.env.end()) {
    const fs::path own = agents::session_opencode_config(terminal::base_session_id(terminal_id));
    if (fs::path(named->second) == own) paths.push_back(own.parent_path());
  }
  if (shared_git_dir) paths.push_back(*shared_git_dir);
  paths.push_back(launcher.parent_path());
  // Only what lies in a hidden folder or the sandbox's own empty /tmp needs
  // binding back (a program built or installed under /tmp runs there too).
  std::vector<fs::path> kept;
  std::error_code ec;
  for (auto& path : paths) {
    if (!in_hidden_folder(path, hidden) || !fs::exists(path, ec)) continue;
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(std::move(path));
  }
  return kept;
}

// Whether the program's folder `folder` is bound read-only over the
// writable folder that shows it, as the settings are: not where the agent's
// work lies (the worktree), nor a folder given writable itself, nor one
// whose bind would cover what is bound writable or hidden inside it.
bool program_folder_kept(const sandbox::SandboxLaunch& launch, const fs::path& folder) {
  if (!sandbox::changes_reach_outside(launch, folder)) return false;
  auto real_of = [](const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
  };
  const fs::path real = real_of(folder);
  if (inside(real, real_of(launch.worktree))) return false;
  std::vector<fs::path> bound{launch.worktree, launch.private_home};
  bound.insert(bound.end(), launch.writable.begin(), launch.writable.end());
  bound.insert(bound.end(), launch.hidden.begin(), launch.hidden.end());
  return std::none_of(bound.begin(), bound.end(),
                      [&](const fs::path& b) { return !b.empty() && inside(real_of(b), real); });
}

std::optional<fs::path> sandbox_launcher() {
  if (const char* named = std::getenv("QUAVERLIN_SANDBOX_BIN"); named != nullptr && *named != '\0') {
    return fs::path(named);
  }
  const auto self = platform::program_path();
  if (!self) return std::nullopt;
  std::error_code ec;
  for (const auto& candidate : {self->parent_path() / "quaverlin_sandbox",
                                self->parent_path().parent_path() / "quaverlin_sandbox" / "quaverlin_sandbox"}) {
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// One proxy for the application, started on the first sandboxed start; its
// Unix socket lives in the private data folder.
struct ProxyHolder {
  std::mutex mutex;
  std::unique_ptr<sandbox::SandboxProxy> proxy;
  // Where each sandboxed terminal's refusals are kept: its session's log.
  std::mutex logs_mutex;
  std::map<std::string, std::weak_ptr<environments::ProcessManager>, std::less<>> logs;
  // Proxies of an earlier application state (another data folder): their
  // listeners belong to a runtime that may be gone, so they are kept, never
  // touched again, rather than torn down on it.
  std::vector<std::unique_ptr<sandbox::SandboxProxy>> retired;
  // The data folder each sandboxed terminal's copies of settings were made
  // in (under logs_mutex): they go when it is unregistered.
  std::map<std::string, fs::path, std::less<>> copies;
};

ProxyHolder& proxy_holder() {
  static auto* holder = new ProxyHolder;  // outlives every terminal
  return *holder;
}

void note_session_copies(std::string_view terminal_id, const fs::path& data_dir) {
  auto& holder = proxy_holder();
  std::lock_guard lock(holder.logs_mutex);
  holder.copies.insert_or_assign(std::string(terminal_id), data_dir);
}

// The refusal's notice goes into the log of the terminal's session, beside
// the lines of its commands; the terminal itself has it from the relay.
void keep_in_session_log(const sandbox::BlockedAttempt& attempt) {
  auto& holder = proxy_holder();
  std::shared_ptr<environments::ProcessManager> processes;
  {
    std::lock_guard lock(holder.logs_mutex);
    if (auto found = holder.logs.find(attempt.session_id); found != holder.logs.end()) processes = found->second.lock();
  }
  if (!processes) return;
  processes->append_log(std::string(terminal::base_session_id(attempt.session_id)),
                        environments::LogLine{time::now_rfc3339(), "stderr", "sandbox", sandbox::blocked_notice(attempt)});
}

// The user's allowed sockets that exist as sockets, their links resolved;
// anything else named there (a folder, a file) is not bound in.
std::vector<fs::path> allowed_socket_paths(const std::vector<std::string>& configured) {
  std::vector<fs::path> out;
  for (const auto& entry : configured) {
    std::error_code ec;
    const fs::path named = expand_home(entry);
    const fs::path path = named.is_absolute() ? fs::canonical(named, ec) : fs::path();
    struct stat st{};
    if (path.empty() || ec || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      logging::logger("quaverlin_lib::sandbox")->warn("Sandbox: allowed socket {} is not a socket here; left out", entry);
      continue;
    }
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

Result<sandbox::SandboxProxy*> running_proxy(app::AppState& state) {
  auto& holder = proxy_holder();
  std::lock_guard lock(holder.mutex);
  const fs::path data_dir = state.data_dir();
  if (data_dir.empty()) return fail(AppError::internal("Data directory not initialized"));
  const fs::path socket = sandbox::sandbox_data_path(data_dir, sandbox::SandboxDataKind::own) / "proxy.sock";
  if (holder.proxy && holder.proxy->unix_socket() != socket) {
    holder.retired.push_back(std::move(holder.proxy));
  }
  if (!holder.proxy) {
    if (auto folder = sandbox::sandbox_data_folder(data_dir, sandbox::SandboxDataKind::own); !folder) {
      return fail(AppError::internal("Cannot start the agent sandboxed: " + folder.error().display()));
    }
    sandbox::remove_earlier_run_sandbox_folders(data_dir);
    holder.proxy = std::make_unique<sandbox::SandboxProxy>(socket);
    holder.proxy->set_block_listener(keep_in_session_log);
  }
  auto port = holder.proxy->ensure(state.runtime().io());
  if (!port) {
    return fail(AppError::internal("Cannot start the agent sandboxed: its network proxy did not start: " +
                                   port.error().display()));
  }
  return holder.proxy.get();
}

// The terminal's registration with the proxy: its token.
std::string register_with_proxy(app::AppState& state, sandbox::SandboxProxy& proxy, std::string_view terminal_id) {
  sandbox::SessionPolicy policy;
  policy.allowed_hosts = sandbox_allowed_hosts(state.settings()->current().sandbox.allowed_domains);
  // The MCP server answers only holders of a session token; the agent needs
  // it, on the port the server holds (which a test or a busy port may have
  // moved from the default). No server listening: no port opened for one.
  if (const auto mcp_port = mcp_auth::listening_mcp_server_port()) policy.loopback_ports.insert(*mcp_port);
  const std::string token = proxy.register_session(std::string(terminal_id), std::move(policy));
  {
    auto& holder = proxy_holder();
    std::lock_guard lock(holder.logs_mutex);
    holder.logs.insert_or_assign(std::string(terminal_id), state.processes());
  }
  // A guest agent's terminal reaches its session's port as the session's own
  // agent does. Read once the terminal is listed: a port given from here on
  // is opened to it by open_session_port_to_sandboxes.
  if (auto sessions = state.sessions()) {
    if (auto session = sessions->get_session_state(terminal::base_session_id(terminal_id));
        session && session->assigned_port) {
      proxy.add_loopback_port(std::string(terminal_id), static_cast<std::uint16_t>(*session->assigned_port));
    }
  }
  return token;
}

// The variables the agent start set for the agent itself: those of its
// command that the application's own environment does not hold with the same
// value (the session's variables, the tools' search path, the MCP token).
// The terminal's kind goes along whatever its value.
sandbox::EnvMap agent_own_variables(const std::map<std::string, std::string>& command_env) {
  const auto own = agents::process_environment();
  sandbox::EnvMap extra;
  for (const auto& [name, value] : command_env) {
    const auto found = own.find(name);
    if (found == own.end() || found->second != value || name == "TERM" || name == "COLORTERM") extra[name] = value;
  }
  return extra;
}

// The agent writes its worktree, ".git" and its own git folder included:
// what they name is bound only when git's own two-way link holds. A ".git"
// folder of the worktree's own (no link) with no shared folder, or a linked
// worktree's folder under "<shared>/worktrees/" whose "gitdir" names this
// worktree's ".git" back. A ".git" rewritten to name another folder (the
// home, another repository) would otherwise have it bound writable.
bool own_git_folders(const fs::path& worktree, const SandboxGitFolders& folders) {
  std::error_code ec;
  const fs::path dot_git = worktree / ".git";
  const auto status = fs::symlink_status(dot_git, ec);
  if (ec) return false;
  if (fs::is_directory(status)) return !folders.shared && folders.own == fs::canonical(dot_git, ec) && !ec;
  if (!fs::is_regular_file(status) || !folders.shared) return false;
  if (folders.own.parent_path() != *folders.shared / "worktrees") return false;
  // The agent can make "gitdir" a pipe or a link to a device: read as git's
  // other pointer files are, never blocking nor without bound.
  const auto text = environment::read_git_pointer_file(folders.own / "gitdir");
  if (!text) return false;
  const std::string named = text->substr(0, text->find('\n'));
  if (named.empty()) return false;
  const auto back = fs::weakly_canonical(fs::path(named).is_absolute() ? fs::path(named) : folders.own / named, ec);
  return !ec && back == fs::canonical(dot_git, ec) && !ec;
}

// Makes the folder at `path` when nothing is there, never through a link at
// its name; whether anything is there now.
bool made_unless_there(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno == ENOENT && (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
}

// The CLI's records of every session's conversations (see
// AgentStatePaths::conversations) show empty inside wherever the sandbox
// shows them, and the session's own are bound back where the agent wrote
// them already. Each folder is made first when missing: one the agent made
// there itself would be the one the CLI outside then fills. Something else
// at its name (a file, a link that leads nowhere) is kept as it is, so that
// the agent cannot put a folder there; a link to a folder is hidden where it
// leads and kept by its name.
Result<void> keep_conversations_apart(sandbox::SandboxLaunch& launch, const AgentStatePaths& paths) {
  std::vector<fs::path> hidden;
  for (const auto& folder : paths.conversations) {
    const bool changed = sandbox::changes_reach_outside(launch, folder);
    if (!changed && !sandbox::shows_outside(launch, folder)) continue;
    if (sandbox::writes_reach_outside(launch, folder) && !made_unless_there(folder)) {
      return fail(AppError::internal(fmt::format(
          "Cannot start the agent sandboxed: {} could not be made, and the agent could fill it for the CLI outside",
          folder.string())));
    }
    struct stat st{};
    const bool own_folder = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::error_code ec;
    if (fs::is_directory(folder, ec)) hidden.push_back(folder);
    if (!own_folder && changed) launch.read_only_inside.push_back(folder);
  }
  // Only where the agent writes already, and never where a link leads: one
  // at its name may be the agent's, from before the folder was hidden. One
  // that is not there keeps what the CLI writes inside.
  std::vector<fs::path> own;
  for (const auto& record : paths.own_conversations) {
    if (!sandbox::writes_reach_outside(launch, record.path)) continue;
    struct stat st{};
    if ((record.folder && !made_unless_there(record.path)) || ::lstat(record.path.c_str(), &st) != 0 ||
        !(record.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
      logging::logger("quaverlin_lib::sandbox")
          ->warn("Sandbox: {} is not a {} of its own; what the agent writes there stays in the sandbox",
                 record.path.string(), record.folder ? "folder" : "file");
      continue;
    }
    own.push_back(record.path);
  }
  launch.hidden.insert(launch.hidden.end(), hidden.begin(), hidden.end());
  // A file among them is bound by itself: the program writes it only before
  // a start, and the CLI appends to it.
  launch.writable.insert(launch.writable.end(), own.begin(), own.end());
  return {};
}

// npm's cache for the sandboxes of the session's project, one for each
// project: what npx runs from the user's own would run unconfined there the
// next time, and what one project's agent left in a shared one would run in
// another project's sandbox, with that project's keys and hosts. A session
// no project is known for has one of its own.
Result<fs::path> npm_cache_folder(const app::AppState& state, std::string_view terminal_id) {
  const auto base = std::string(terminal::base_session_id(terminal_id));
  std::string owner = sandbox::session_npm_cache_owner(base);
  if (auto sessions = state.sessions()) {
    if (auto session = sessions->get_session_state(base); session && !session->project_id.empty()) {
      owner = sandbox::project_npm_cache_owner(session->project_id);
    }
  }
  return sandbox::sandbox_data_folder(state.data_dir(), sandbox::SandboxDataKind::npm_caches, {owner});
}

}  // namespace

Result<SandboxGitFolders> sandbox_git_folders(const fs::path& worktree) {
  // A worktree without a git folder that can be told binds none of its own.
  const auto own = environment::work_tree_git_dir(worktree);
  SandboxGitFolders folders{own.value_or(worktree / ".git"), std::nullopt};
  if (!own) return folders;
  // A linked worktree's objects and refs live in its repository's folder.
  if (auto common = environment::git_common_dir(folders.own); common && *common != folders.own) {
    folders.shared = std::move(*common);
  }
  if (!own_git_folders(worktree, folders)) {
    return fail(AppError::invalid_operation(fmt::format(
        "Cannot start the agent sandboxed: the worktree's .git names {}, which is not a git folder of this worktree. "
        "Restore the session's .git or remove the session's worktree so that it is made again.",
        folders.own.string())));
  }
  return folders;
}

std::vector<std::string> sandbox_allowed_hosts(const std::vector<std::string>& configured) {
  std::vector<std::string> hosts = configured;
  for (const auto host : config_records::kBuiltinSandboxDomains) {
    bool listed = false;
    for (const auto& have : hosts) listed = listed || same_host(have, host);
    if (!listed) hosts.emplace_back(host);
  }
  return hosts;
}

Result<terminal::PtyCommand> wrap_in_sandbox(app::AppState& state, std::string_view terminal_id,
                                             std::string_view agent_type, const fs::path& worktree,
                                             terminal::PtyCommand command) {
  const auto& capability = sandbox::current_sandbox_capability();
  if (!capability.available) {
    return fail(AppError::internal("Sandbox not available on this platform: " + capability.reason));
  }
  const auto launcher = sandbox_launcher();
  if (!launcher) return fail(AppError::internal("Sandbox not available: the quaverlin_sandbox program is missing"));
  auto found_git_folders = sandbox_git_folders(worktree);
  if (!found_git_folders) return fail(found_git_folders.error());
  auto proxy = running_proxy(state);
  if (!proxy) return fail(proxy.error());
  const std::string token = register_with_proxy(state, **proxy, terminal_id);

  const auto config = state.settings()->current();
  sandbox::SandboxLaunch launch;
  launch.worktree = worktree;
  std::error_code ec;
  const auto& git_folders = *found_git_folders;
  // The agent's state folders are made first: inside the private home a
  // folder the agent made itself would be lost with the sandbox.
  const auto agent_paths =
      agent_state_paths(agent_type, worktree, agents::cli_session_id_from_args(agent_type, command.args));
  for (const auto& folder : agent_paths.folders) fs::create_directories(folder, ec);
  auto writable = agent_paths.folders;
  writable.push_back(git_folders.own);
  auto made_npm_cache = npm_cache_folder(state, terminal_id);
  if (!made_npm_cache) {
    return fail(AppError::internal("Cannot start the agent sandboxed: " + made_npm_cache.error().display()));
  }
  const fs::path npm_cache = std::move(*made_npm_cache);
  writable.push_back(npm_cache);
  // Hidden as every sandbox hides them, with this program's own data folder
  // and the clone folder.
  std::vector<fs::path> also_hidden{state.data_dir()};
  if (const auto& clone = config.repositories.clone_directory; !clone.empty()) {
    also_hidden.push_back(settings::clone_directory_path(clone));
  }
  // Every project's folder, wherever it lies (outside the home too): what is
  // there (another project's .env, the user's own work in a checkout) is no
  // agent's. This session's worktree and git folders are bound back in.
  if (auto db = state.db().get()) {
    if (auto projects = db::fetch_projects(*db->pool)) {
      for (const auto& project : *projects) {
        if (!project.path.empty()) also_hidden.emplace_back(project.path);
      }
    }
  }
  sandbox::hide_private_folders(launch, also_hidden);
  std::vector<fs::path> hidden = launch.hidden;
  hidden.insert(hidden.end(), {launch.private_home, "/tmp"});
  launch.readable =
      readable_paths(state, terminal_id, command, config.sandbox.allowed_paths, git_folders.shared, *launcher, hidden);
  // Only what exists can be bound into the sandbox.
  for (const auto& path : writable) {
    if (fs::exists(path, ec) && path != worktree) launch.writable.push_back(path);
  }
  // Another session's conversations are no agent's to read or rewrite.
  if (auto kept = keep_conversations_apart(launch, agent_paths); !kept) return fail(kept.error());
  // A linked worktree's git writes the objects it makes into the worktree's
  // own object folder, never into the repository's store.
  if (git_folders.shared) {
    if (auto binds = sandbox_object_binds(git_folders.own, *git_folders.shared)) {
      launch.bound_elsewhere = std::move(*binds);
      note_sandboxed_worktree(terminal_id, worktree, git_folders.own, *git_folders.shared);
    } else {
      logging::logger("quaverlin_lib::sandbox")
          ->warn("Sandbox: git cannot store objects in {}: {}", worktree.string(), binds.error().display());
    }
  }
  // Its reflogs, too, in a folder of the sandboxes' own: a link it put in
  // the real ones would have git outside write through it.
  if (fs::is_directory(fs::symlink_status(git_folders.own, ec))) {
    auto logs = sandbox_logs_bind(git_folders.own, state.data_dir(), terminal::base_session_id(terminal_id));
    if (!logs) {
      return fail(AppError::internal("Cannot start the agent sandboxed: its git folder's logs cannot be its own: " +
                                     logs.error().display()));
    }
    launch.bound_elsewhere.push_back(std::move(*logs));
  }
  // What outside holds a copy of the settings the sandbox hides shows empty
  // inside: the agent can neither read nor change it.
  for (const auto& setting : agent_paths.copied) {
    if (!sandbox::changes_reach_outside(launch, setting.path)) continue;
    const auto kept = keep_copy(setting);
    if (kept == CopyKept::users_own) {
      launch.read_only_inside.push_back(setting.path);
      continue;
    }
    if (kept == CopyKept::failed) {
      return fail(AppError::internal(fmt::format(
          "Cannot start the agent sandboxed: {} could not be made a copy of {}, and the agent could write it",
          setting.path.string(), setting.source.string())));
    }
    auto empty = empty_setting_file(state.data_dir());
    if (!empty) return fail(empty.error());
    launch.bound_elsewhere.push_back({*empty, setting.path, false});
  }
  // What the CLI writes as it runs but must not keep from one start to the
  // next: the agent writes a copy of its own in its place, which no later
  // start reads.
  if (!agent_paths.session_copies.empty()) note_session_copies(terminal_id, state.data_dir());
  for (const auto& setting : agent_paths.session_copies) {
    if (!sandbox::changes_reach_outside(launch, setting.path)) continue;
    auto copy = make_session_copy(state.data_dir(), terminal_id, setting);
    if (!copy) return fail(copy.error());
    if (copy->empty()) continue;
    // Bound where a link leads, as a mount at a link would be; the link
    // itself (a dotfile manager's) is kept, else the agent could put a file
    // of its own in its place. The copy is then read-only too.
    const fs::path real = fs::weakly_canonical(setting.path, ec);
    launch.bound_elsewhere.push_back({*copy, ec ? setting.path : real, true});
    if (fs::is_symlink(fs::symlink_status(setting.path, ec))) launch.read_only_inside.push_back(setting.path);
    if (!setting.followed) continue;
    if (auto followed = agent_configs::follow_claude_config_copy(std::string(terminal_id), *copy); !followed) {
      logging::logger("quaverlin_lib::sandbox")
          ->warn("Sandbox: {} may miss the program's later registrations: {}", copy->string(),
                 followed.error().display());
    }
  }
  // The registries' credentials where the sandbox shows them: what is left
  // of each file without them, read-only.
  std::optional<fs::path> credentials_folder;
  for (const auto& file : kRegistryCredentials) {
    for (const auto& path : credential_files(file.path)) {
      if (!sandbox::shows_outside(launch, path)) continue;
      // The user's file may be a link (a dotfile manager's).
      const auto text = files::read_user_file(path, path.string(), kLargestCopiedSetting);
      // Named from the home, or from the root where it lies elsewhere (an
      // XDG folder the user moved out of the home).
      std::string name =
          inside(path, home_dir()) ? path.lexically_relative(home_dir()).string() : "@" + path.relative_path().string();
      std::replace(name.begin(), name.end(), '/', '_');
      if (!credentials_folder) {
        auto folder = sandbox::sandbox_data_folder(state.data_dir(), sandbox::SandboxDataKind::credentials);
        if (!folder) return fail(AppError::internal("Cannot start the agent sandboxed: " + folder.error().display()));
        credentials_folder = std::move(*folder);
      }
      const fs::path shown = *credentials_folder / name;
      if (!text || !replace_file(shown, file.shown(*text))) {
        return fail(AppError::internal(fmt::format(
            "Cannot start the agent sandboxed: {} could not be read to leave its credentials out", path.string())));
      }
      launch.bound_elsewhere.push_back({shown, path, false});
      // And where a link at it leads (into a folder outside the home, a
      // dotfile manager's store), which the sandbox may show too.
      std::error_code real_ec;
      if (const fs::path real = fs::weakly_canonical(path, real_ec); !real_ec && real != path) {
        launch.bound_elsewhere.push_back({shown, real, false});
      }
      launch.read_only_inside.push_back(path);
    }
  }
  launch.allowed_sockets = allowed_socket_paths(config.sandbox.allowed_sockets);
  launch.proxy_socket = (*proxy)->unix_socket();
  launch.proxy_port = (*proxy)->port();
  launch.token = token;
  launch.launcher = *launcher;
  // Where nothing the agent does reaches outside (the home, while hidden),
  // nothing is kept read-only nor made: the bind would show what the sandbox
  // hides. One that is a link (a dotfile manager's) is kept by its name too,
  // wherever it leads: the agent could replace the link itself.
  for (const auto& setting : agent_paths.read_only) {
    if (!sandbox::changes_reach_outside(launch, setting.path)) continue;
    // Never made where a link leads out of the writable folders.
    if (sandbox::writes_reach_outside(launch, setting.path)) make_missing(setting);
    launch.read_only_inside.push_back(setting.path);
  }
  // What those settings name for the CLI to run (a status line's script, a
  // hook's, Codex's notify program) in the CLI's own writable folders, and
  // what the user's standing instructions import from there.
  keep_named_files(launch, agent_paths, programs_named_in_settings(agent_paths), NamedBy::settings);
  keep_named_files(launch, agent_paths, instructions_imported(agent_paths), NamedBy::instructions);
  // The program itself, which the user runs outside too, where a writable
  // folder holds it (one allowed, an agent's folder).
  for (const auto& folder : program_folders(command)) {
    if (program_folder_kept(launch, folder)) launch.read_only_inside.push_back(folder);
  }
  launch.command.push_back(command.program);
  launch.command.insert(launch.command.end(), command.args.begin(), command.args.end());
  launch.report_start = true;
  sandbox::SandboxEnvPolicy env_policy;
  env_policy.executable_folders = agents::agent_binary_search_dirs();
  env_policy.passthrough = config.sandbox.env_passthrough;
  auto own_variables = agent_own_variables(command.env);
  for (const auto& [name, value] : agent_paths.env) own_variables[name] = value;
  own_variables["npm_config_cache"] = npm_cache.string();
  launch.whole_env = sandbox::sandbox_process_env(env_policy, own_variables,
                                                  sandbox::SandboxProxyRegistration{token, launch.proxy_port});
  auto spec = sandbox::bwrap_spec(launch);
  terminal::PtyCommand wrapped;
  wrapped.program = spec.program;
  wrapped.args = std::move(spec.args);
  wrapped.cwd = command.cwd;
  // bwrap's own environment is the agent's: it hands it on unchanged.
  wrapped.env = std::move(spec.env);
  // A program that cannot start inside fails the spawn, not only the terminal.
  wrapped.start_report_fd = sandbox::sandbox_start_fd;
  logging::logger("quaverlin_lib::sandbox")->info("Sandboxed terminal {} (proxy port {})", terminal_id, launch.proxy_port);
  return wrapped;
}

Result<sandbox::SandboxProxyRegistration> register_sandboxed_terminal(app::AppState& state,
                                                                      std::string_view terminal_id) {
  auto proxy = running_proxy(state);
  if (!proxy) return fail(proxy.error());
  return sandbox::SandboxProxyRegistration{register_with_proxy(state, **proxy, terminal_id), (*proxy)->port()};
}

bool is_sandboxed_terminal(std::string_view terminal_id) {
  auto& holder = proxy_holder();
  std::lock_guard lock(holder.logs_mutex);
  return holder.logs.contains(terminal_id);
}

std::vector<std::string> sandboxed_terminals_of(std::string_view session_id) {
  auto& holder = proxy_holder();
  std::set<std::string, std::less<>> found;
  std::lock_guard lock(holder.logs_mutex);
  for (const auto& [terminal_id, processes] : holder.logs) {
    if (terminal::base_session_id(terminal_id) == session_id) found.insert(terminal_id);
  }
  for (const auto& [terminal_id, data_dir] : holder.copies) {
    if (terminal::base_session_id(terminal_id) == session_id) found.insert(terminal_id);
  }
  return {found.begin(), found.end()};
}

void open_session_port_to_sandboxes(std::string_view session_id, std::uint16_t port) {
  auto& holder = proxy_holder();
  std::vector<std::string> terminals;
  {
    std::lock_guard lock(holder.logs_mutex);
    for (const auto& [terminal_id, processes] : holder.logs) {
      if (terminal::base_session_id(terminal_id) == session_id) terminals.push_back(terminal_id);
    }
  }
  std::lock_guard lock(holder.mutex);
  if (!holder.proxy) return;
  for (const auto& terminal_id : terminals) holder.proxy->add_loopback_port(terminal_id, port);
}

void remove_project_npm_cache(const fs::path& data_dir, std::string_view project_id) {
  if (data_dir.empty() || project_id.empty()) return;
  sandbox::remove_sandbox_data_folder(data_dir, sandbox::SandboxDataKind::npm_caches,
                                      {sandbox::project_npm_cache_owner(project_id)});
}

void unregister_sandbox_session(std::string_view terminal_id) {
  agent_configs::stop_following_claude_config_copy(terminal_id);
  auto& holder = proxy_holder();
  std::optional<fs::path> copies_in;
  {
    std::lock_guard lock(holder.logs_mutex);
    if (auto found = holder.logs.find(terminal_id); found != holder.logs.end()) holder.logs.erase(found);
    if (auto found = holder.copies.find(terminal_id); found != holder.copies.end()) {
      copies_in = std::move(found->second);
      holder.copies.erase(found);
    }
  }
  // Its copies of the settings were its start's alone.
  if (copies_in) {
    sandbox::remove_sandbox_data_folder(*copies_in, sandbox::SandboxDataKind::session_copies,
                                        {terminal::base_session_id(terminal_id), terminal_id});
  }
  std::lock_guard lock(holder.mutex);
  if (holder.proxy) holder.proxy->unregister_session(std::string(terminal_id));
}

}  // namespace quaverlin::terminal_commands
