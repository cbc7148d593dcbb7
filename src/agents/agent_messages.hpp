#pragma once
// Short texts written by an agent CLI run once, non-interactively: commit
// messages for squashes and publishes, and checkpoint titles. Each has a
// local fallback for when no agent can write it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::agents {

// What the prompts and fallbacks read of a session.
struct MessageSession {
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> issue_title;
  std::optional<std::int64_t> pr_number;
};

struct PublishCheckpoint {
  std::string kind;
  std::optional<std::string> body;
};

[[nodiscard]] std::string build_squash_message_prompt(const MessageSession& session, std::string_view base_branch,
                                                      const std::vector<std::string>& subjects_newest_first);
[[nodiscard]] std::string build_publish_commit_message_prompt(const MessageSession& session,
                                                              std::string_view base_branch,
                                                              const std::vector<PublishCheckpoint>& checkpoints,
                                                              const std::vector<std::string>& base_subjects);

// One run of an agent CLI whose only product is a line of text. The prompt
// carries text others wrote and the run is outside any sandbox, so every
// agent type is started with no tool it could act with and none of the MCP
// servers or settings of the folder it runs in.
struct AgentPromptArgs {
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
  // Added to the run's environment.
  std::map<std::string, std::string> env;
  // Settings files the arguments name, written before the run starts.
  std::vector<std::pair<std::filesystem::path, std::string>> files;
};
// `settings_folder` is where the run's own settings files go: the private
// folder that holds the one the agent runs in, never that folder itself.
Result<AgentPromptArgs> agent_prompt_args(std::string_view agent_type, const std::string& prompt,
                                          const std::filesystem::path& settings_folder);

// The agent to run: its type and its executable.
struct MessageAgent {
  std::string agent_type;
  std::string executable;
};

// Runs the agent in an empty folder inside a fresh private one (all removed
// afterwards), at most `limit`, and returns the first usable line of its
// answer.
Result<std::string> generate_commit_message_with_agent(const MessageAgent& agent, const std::string& prompt,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(45));
[[nodiscard]] std::string clean_generated_commit_message(std::string_view output);
[[nodiscard]] std::string fallback_squash_message(const MessageSession& session,
                                                  const std::vector<std::string>& subjects_newest_first);
[[nodiscard]] std::string fallback_publish_commit_message(const MessageSession& session);

// A proposed checkpoint title and one-sentence description.
struct CheckpointTitle {
  std::string title;
  std::string description;
};
constexpr auto describe(records::tag<CheckpointTitle>) {
  using R = CheckpointTitle;
  return records::record<R>("CheckpointTitle", records::field("title", &R::title),
                            records::field("description", &R::description));
}

[[nodiscard]] std::string build_title_prompt(std::string_view diff, const std::vector<std::string>& excerpts);
struct TitleCommand {
  std::string program;
  std::vector<std::string> args;
  std::string stdin_text;  // the prompt
};
[[nodiscard]] std::optional<TitleCommand> title_command_for_agent(std::string_view agent_type,
                                                                  const std::string& prompt);
[[nodiscard]] std::optional<std::string> find_marker_value(std::string_view line, std::string_view marker);
// The error text is the parse failure's: "could not parse agent output: ...".
Result<CheckpointTitle> parse_title_output(std::string_view output);
// Runs the session's agent CLI for at most 15 seconds, in an empty folder of
// its own (the prompt carries the diff); errors carry the texts of the title
// generation's failure kinds.
Result<CheckpointTitle> generate_checkpoint_title(std::string_view agent_type, std::string_view diff,
                                                  const std::vector<std::string>& excerpts);

}  // namespace quaverlin::agents
