#include "agents/agent_messages.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agents/agent_discovery.hpp"
#include "files/atomic_write.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "terminal/agent_state.hpp"
#include "text/utf8.hpp"

namespace quaverlin::agents {
namespace {

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

std::string session_title(const MessageSession& session) {
  return blank(session.title) ? std::string{"Untitled session"} : std::string{trim(*session.title)};
}

std::string branch_tail(const std::string& branch) {
  const auto slash = branch.rfind('/');
  return slash == std::string::npos ? branch : branch.substr(slash + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

// A private scratch folder, removed when the object goes.
class ScratchFolder {
 public:
  static Result<ScratchFolder> create() {
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') base = runtime;
    std::string pattern = (base / "quaverlin-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(AppError::internal(fmt::format("Failed to create temp dir: {}", std::strerror(errno))));
    }
    return ScratchFolder{pattern};
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// OpenCode's agent for the run: every permission denied, which leaves it no
// tool at all. An agent of its own, so that permissions the user's settings
// give the built-in agents do not reach it, and the default agent as well, so
// that a CLI falling back from the name given still runs it.
constexpr std::string_view kOpenCodeAgent = "quaverlin-message";
constexpr std::string_view kOpenCodeConfig =
    R"({"agent":{"quaverlin-message":{"mode":"primary","description":"Writes one commit message","permission":"deny"}},)"
    R"("default_agent":"quaverlin-message","permission":"deny"})";

// Gemini CLI's policy for the run: no tool, built-in or from an MCP server.
// Passed as an administrator policy (above every user, workspace and extension
// rule) and as the user policy (in place of the user's own), which still holds
// when system policies make the CLI ignore an administrator policy passed in.
constexpr std::string_view kGeminiPolicy =
    "[[rule]]\n"
    "toolName = \"*\"\n"
    "decision = \"deny\"\n"
    "priority = 999\n";

}  // namespace

std::string build_squash_message_prompt(const MessageSession& session, std::string_view base_branch,
                                        const std::vector<std::string>& subjects_newest_first) {
  std::string subjects;
  std::size_t number = 1;
  for (auto it = subjects_newest_first.rbegin(); it != subjects_newest_first.rend(); ++it, ++number) {
    if (number > 1) subjects += '\n';
    subjects += fmt::format("{}. {}", number, trim(*it));
  }
  return fmt::format(
      "Write one git commit subject line that summarizes this stack of commits as a single commit.\n"
      "Requirements:\n"
      "- Return exactly one commit subject line and nothing else.\n"
      "- Do not mention squash, squashing, or merge mechanics.\n"
      "- Do not use bullets, numbering, quotes, code fences, or commentary.\n"
      "- Capture the combined intent of the changes in clear, specific language.\n"
      "\n"
      "Session title: {}\n"
      "Branch: {}\n"
      "Base branch: {}\n"
      "\n"
      "Commit subjects, oldest first:\n"
      "{}\n",
      session_title(session), session.branch_name.value_or("unknown"), base_branch, subjects);
}

std::string build_publish_commit_message_prompt(const MessageSession& session, std::string_view base_branch,
                                                const std::vector<PublishCheckpoint>& checkpoints,
                                                const std::vector<std::string>& base_subjects) {
  const std::string branch = session.branch_name.value_or("unknown");
  std::string context = fmt::format("Session title: {}\nSession branch: {}\nBase branch: {}", session_title(session),
                                    branch, base_branch);
  if (!blank(session.issue_title)) context += fmt::format("\nLinked issue title: {}", trim(*session.issue_title));
  if (session.pr_number) context += fmt::format("\nLinked PR number: #{}", *session.pr_number);
  std::string checkpoint_lines;
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    if (i > 0) checkpoint_lines += '\n';
    checkpoint_lines += fmt::format("{}. {}", i + 1, checkpoints[i].kind);
    if (checkpoints[i].body) checkpoint_lines += fmt::format("\n   {}", trim(*checkpoints[i].body));
  }
  if (checkpoints.empty()) checkpoint_lines = "(no explicit checkpoint titles)";
  std::string base_lines;
  for (std::size_t i = 0; i < base_subjects.size(); ++i) {
    if (i > 0) base_lines += '\n';
    base_lines += fmt::format("{}. {}", i + 1, trim(base_subjects[i]));
  }
  if (base_subjects.empty()) base_lines = "(no upstream history available)";
  return fmt::format(
      "Write one git commit message that summarizes the changes about to be pushed to '{}'.\n"
      "Requirements:\n"
      "- Return only the commit message body. No commentary, no code fences, no labels like \"Commit message:\".\n"
      "- First line is a concise subject line (under ~72 chars). Optional blank line and short body afterward.\n"
      "- Match the style of the recent commits on the base branch (verb tense, voice, scope prefixes if used).\n"
      "- Prioritize the linked issue title or session title for the subject line; treat the checkpoint titles\n"
      "as supporting context that may be too granular to include verbatim.\n"
      "- Do not mention publish, projection, quaverlin, or merge mechanics. Describe the user-visible change.\n"
      "\n"
      "{}\n"
      "\n"
      "Checkpoints in this publish (oldest first):\n"
      "{}\n"
      "\n"
      "Last commits on base '{}' for style reference:\n"
      "{}\n",
      branch, context, checkpoint_lines, base_branch, base_lines);
}

Result<AgentPromptArgs> agent_prompt_args(std::string_view agent_type, const std::string& prompt,
                                          const std::filesystem::path& settings_folder) {
  // The prompt carries text others wrote (commit subjects, base branch
  // subjects, issue titles) and the run is outside any sandbox: no agent type
  // gets a tool to act with (a shell, file edits, web fetches). Claude Code gets no built-in tool and no MCP
  // server, so skipping its permission checks leaves nothing to run.
  if (agent_type == "claude-code") {
    return AgentPromptArgs{{"-p", "--dangerously-skip-permissions", "--tools", "", "--strict-mcp-config"}, prompt, {}, {}};
  }
  // Codex in its read-only sandbox, without its shell, sub-agents or web
  // search, and without the user's or a project's command rules. The scratch
  // folder is neither a repository nor a trusted project, which
  // `codex exec` refuses without --skip-git-repo-check.
  if (agent_type == "codex") {
    return AgentPromptArgs{{"-c", "check_for_update_on_startup=false", "-a", "never", "exec", "-s", "read-only",
                            "--disable", "shell_tool", "--disable", "multi_agent", "-c", R"(web_search="disabled")",
                            "--ignore-rules", "--skip-git-repo-check", "-"},
                           prompt,
                           {},
                           {}};
  }
  // Never on the command line, which every local user can read: gemini's
  // empty -p keeps it headless and takes the prompt from standard input, as
  // opencode's `run` does. Gemini runs in its default approval mode whatever
  // the user's settings choose (headless, nothing that needs approval runs),
  // loads no extension (with their MCP servers and hooks) and has every tool
  // denied by the run's own policy.
  if (agent_type == "gemini-cli") {
    const auto policy = settings_folder / "deny-all-tools.toml";
    return AgentPromptArgs{{"-p", "", "--approval-mode", "default", "--extensions", "none", "--admin-policy",
                            policy.string(), "--policy", policy.string()},
                           prompt,
                           {},
                           {{policy, std::string{kGeminiPolicy}}}};
  }
  // OpenCode reads no settings from the folders above the one it runs in
  // (which may be the shared temporary folder), and runs as its own agent.
  if (agent_type == "opencode") {
    return AgentPromptArgs{{"run", "--agent", std::string{kOpenCodeAgent}},
                           prompt,
                           {{"OPENCODE_CONFIG_CONTENT", std::string{kOpenCodeConfig}},
                            {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"}},
                           {}};
  }
  return fail(AppError::invalid_operation(
      fmt::format("Agent type '{}' cannot generate a commit message automatically.", agent_type)));
}

Result<std::string> generate_commit_message_with_agent(const MessageAgent& agent, const std::string& prompt,
                                                       std::chrono::milliseconds limit) {
  // The agent runs in an empty folder; its settings files lie in the private
  // folder above it.
  auto scratch = ScratchFolder::create();
  if (!scratch) return fail(scratch.error());
  const auto run_folder = scratch->path() / "run";
  if (std::error_code ec; !std::filesystem::create_directory(run_folder, ec)) {
    return fail(AppError::internal(fmt::format("Failed to create temp dir: {}", ec.message())));
  }
  auto prompt_args = agent_prompt_args(agent.agent_type, prompt, scratch->path());
  if (!prompt_args) return fail(prompt_args.error());
  for (const auto& [path, text] : prompt_args->files) {
    if (auto written = files::write_file_atomic(path, text); !written) return fail(written.error());
  }
  platform::ProcessSpec spec;
  spec.program = resolve_executable_path(std::filesystem::path(agent.executable)).value_or(agent.executable).string();
  spec.args = prompt_args->args;
  spec.cwd = run_folder;
  spec.env = std::move(prompt_args->env);
  spec.env["NO_COLOR"] = "1";
  spec.env["CI"] = "1";
  spec.stdin_text = prompt_args->stdin_text.value_or("");
  spec.timeout = limit;
  auto output = platform::run_process(spec);
  if (!output) return fail(AppError::internal(fmt::format("Failed to run {}: {}", agent.agent_type, output.error().text())));
  if (output->timed_out) return fail(AppError::internal("Timed out while generating a commit message."));
  if (!output->success()) {
    std::string text{trim(text::lossy_utf8(output->stderr_text))};
    if (text.empty()) text = std::string{trim(text::lossy_utf8(output->stdout_text))};
    return fail(AppError::internal(fmt::format("{} could not generate a commit message: {}", agent.agent_type, text)));
  }
  std::string message = clean_generated_commit_message(text::lossy_utf8(output->stdout_text));
  if (message.empty()) {
    return fail(AppError::internal(fmt::format("{} returned an empty commit message.", agent.agent_type)));
  }
  return message;
}

std::string clean_generated_commit_message(std::string_view output) {
  const std::string plain = terminal::strip_ansi_escapes(output);
  for (auto line : split_lines(plain)) {
    line = trim(line);
    if (line.empty() || line.starts_with("```")) continue;
    for (std::string_view label : {"Commit message:", "commit message:"}) {
      if (line.starts_with(label)) line.remove_prefix(label.size());
    }
    line = trim(line);
    for (char quote : {'`', '"', '\''}) {
      while (!line.empty() && line.front() == quote) line.remove_prefix(1);
      while (!line.empty() && line.back() == quote) line.remove_suffix(1);
    }
    while (line.starts_with("- ")) line.remove_prefix(2);
    while (line.starts_with("* ")) line.remove_prefix(2);
    line = trim(line);
    if (!line.empty()) return std::string{line};
  }
  return {};
}

std::string fallback_squash_message(const MessageSession& session, const std::vector<std::string>& subjects) {
  if (subjects.size() == 1) return std::string{trim(subjects.front())};
  if (!blank(session.title)) return std::string{trim(*session.title)};
  if (subjects.size() >= 2) return std::string{trim(subjects.back())};
  if (session.branch_name) {
    const std::string tail = branch_tail(*session.branch_name);
    if (!trim(tail).empty()) return tail;
  }
  return "Update changes";
}

std::string fallback_publish_commit_message(const MessageSession& session) {
  if (!blank(session.issue_title)) return std::string{trim(*session.issue_title)};
  if (!blank(session.title)) return std::string{trim(*session.title)};
  if (session.branch_name) return branch_tail(*session.branch_name);
  return "Update";
}

std::string build_title_prompt(std::string_view diff, const std::vector<std::string>& excerpts) {
  std::string conversation;
  for (std::size_t i = 0; i < excerpts.size(); ++i) {
    if (i > 0) conversation += "\n---\n";
    conversation += excerpts[i];
  }
  if (excerpts.empty()) conversation = "(no recent conversation)";
  return fmt::format(
      "You are summarizing a code change for a checkpoint title. Output ONLY two lines, no preamble:\n"
      "TITLE: <short title, max 60 characters, imperative mood>\n"
      "DESCRIPTION: <one-sentence description of what changed and why>\n"
      "\n"
      "Recent conversation context (for tone / what the user was working on):\n"
      "{}\n\nDiff to summarize:\n{}\n",
      conversation, diff);
}

std::optional<TitleCommand> title_command_for_agent(std::string_view agent_type, const std::string& prompt) {
  if (agent_type != "claude-code") return std::nullopt;
  // The prompt carries the diff and the terminal's last output, which others
  // may have written: on standard input, never on the command line, and with
  // no built-in tool and no MCP server, as for the commit messages.
  return TitleCommand{"claude", {"-p", "--model", "claude-haiku-4-5", "--tools", "", "--strict-mcp-config"}, prompt};
}

std::optional<std::string> find_marker_value(std::string_view line, std::string_view marker) {
  const auto found = std::search(line.begin(), line.end(), marker.begin(), marker.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  if (found == line.end()) return std::nullopt;
  return std::string{line.substr(static_cast<std::size_t>(found - line.begin()) + marker.size())};
}

Result<CheckpointTitle> parse_title_output(std::string_view output) {
  std::optional<std::string> title;
  std::string description;
  for (auto piece : split_lines(output)) {
    piece = trim(piece);
    if (piece.empty()) continue;
    if (auto value = find_marker_value(piece, "TITLE:")) {
      title = std::string{trim(*value)};
    } else if (auto text = find_marker_value(piece, "DESCRIPTION:")) {
      description = std::string{trim(*text)};
    }
  }
  if (title && !title->empty()) return CheckpointTitle{*title, description};
  return fail(AppError::internal(fmt::format(
      "could not parse agent output: no TITLE line in response (got {} chars)", output.size())));
}

Result<CheckpointTitle> generate_checkpoint_title(std::string_view agent_type, std::string_view diff,
                                                  const std::vector<std::string>& excerpts) {
  const auto command = title_command_for_agent(agent_type, build_title_prompt(diff, excerpts));
  if (!command) {
    return fail(AppError::invalid_operation(fmt::format("agent type {} not supported for title generation", agent_type)));
  }
  // The prompt carries the diff: the CLI needs nothing of the worktree, and
  // run there, outside the sandbox, it would take up the repository's own
  // agent settings (hooks, allowed commands) whether its code is allowed or
  // not. It runs in an empty folder of its own, as the commit messages do.
  auto scratch = ScratchFolder::create();
  if (!scratch) return fail(scratch.error());
  platform::ProcessSpec spec;
  spec.program = command->program;
  spec.args = command->args;
  spec.cwd = scratch->path();
  spec.stdin_text = command->stdin_text;
  spec.timeout = std::chrono::seconds(15);
  auto output = platform::run_process(spec);
  if (!output) return fail(AppError::internal(fmt::format("could not spawn agent: {}", output.error().text())));
  if (output->timed_out) return fail(AppError::internal("agent process timed out after 15s"));
  if (!output->success()) {
    return fail(AppError::internal(fmt::format("agent process exited non-zero ({}): {}",
                                               output->exit_code ? std::to_string(*output->exit_code) : "signal",
                                               text::lossy_utf8(output->stderr_text))));
  }
  return parse_title_output(text::lossy_utf8(output->stdout_text));
}

}  // namespace quaverlin::agents
