#include "mcp/repo_git_tool.hpp"

#include <chrono>

#include "mcp/repo_git_check.hpp"
#include "platform/process.hpp"

namespace quaverlin::mcp {

namespace {

constexpr std::size_t kStdoutCap = 262144;

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const auto d = static_cast<unsigned char>(bytes[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && len == 4) {
      const auto d = static_cast<unsigned char>(bytes[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

JsonRpcResponse repo_git(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  const auto* args_value = call.arg("args");
  if (args_value == nullptr) return call.error(kInvalidParams, "Missing `args` argument");
  if (!args_value->is_array()) return call.error(kInvalidParams, "`args` must be an array of strings");
  std::vector<std::string> args;
  for (const auto& element : args_value->as_array()) {
    if (!element.is_string()) return call.error(kInvalidParams, "All elements of `args` must be strings");
    args.push_back(element.as_string());
  }
  if (args.empty()) {
    return call.error(kInvalidParams, "`args` must include at least the git subcommand (e.g. [\"log\", \"-20\"])");
  }
  if (auto refusal = check_repo_git_args(args)) {
    return call.failure("Refused: " + *refusal +
                        ".\nrepo_git only runs read-only inspection commands against the project's bare repo. To "
                        "merge or push, use `prepare_merge` / `push` / `prepare_pull_request`.");
  }
  auto session = call.resolve_session(*directory);
  if (!session) return call.text(std::string(kNoActiveSession));
  auto path = project_path(call.state, session->project_id);
  if (!path) return call.failure("Could not resolve project path.");

  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", *path};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // No pager, no prompt: the command only prints.
  spec.env = {{"GIT_PAGER", "cat"}, {"PAGER", "cat"}, {"GIT_TERMINAL_PROMPT", "0"}};
  spec.timeout = std::chrono::seconds(30);
  // Keep a little more than the cap so a cut can be told from an exact fit,
  // and stop a command that would print without end.
  spec.output_limit = 8 * 1024 * 1024;
  auto out = platform::run_process(spec);
  if (!out) return call.failure("Failed to run git: " + out.error().display());
  if (out->timed_out) {
    return call.failure("git command timed out after 30s. Narrow the query with -n / --max-count / a pathspec.");
  }
  std::string text = lossy_utf8(out->stdout_text);
  if (text.size() > kStdoutCap || out->output_truncated) {
    text.resize(std::min(text.size(), kStdoutCap));
    text += "\n\n[output truncated at 262144 bytes \xE2\x80\x94 narrow with -n, --max-count, or a pathspec]";
  }
  std::string err = lossy_utf8(out->stderr_text);
  err = trim_unicode_space("x" + err).substr(1);  // the end only
  if (!err.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "--- stderr ---\n" + err;
  }
  if (out->exit_code == 0 && !out->output_truncated) return call.text(std::move(text));
  return call.failure(std::move(text));
}

}  // namespace quaverlin::mcp
