#include "legacy_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "db/startup.hpp"
#include "migration/delta_reader.hpp"
#include "migration/run.hpp"
#include "platform/process.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::migration::testing {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string run_program(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::filesystem::path>& cwd = std::nullopt) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = cwd;
  auto out = platform::run_process(spec);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0) << program << " failed: " << out->stderr_text;
  return out->stdout_text;
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string add_op(const std::string& path, const std::string& text) {
  return "{\"op\":\"Add\",\"path\":\"" + path + "\",\"content\":\"" + base64(text) + "\"}";
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string state_text(const LegacyFixture& f) {
  std::ifstream in(f.home / ".migration-state.json");
  return {std::istreambuf_iterator<char>(in), {}};
}

LegacyFixture::LegacyFixture(std::optional<quaverlin::testing::BasicCredentials> origin_credentials) {
  quaverlin::testing::isolate_git_configuration();
  data = root_ / "data";
  home = root_ / "home";
  env_.set("QUAVERLIN_DATA_DIR", data.string());
  env_.set("QUAVERLIN_HOME", home.string());
  env_.set("QUAVERLIN_CONVEX_URL", std::nullopt);
  env_.set("USER", "Migrating Tester");
  auto opened = db::initialize_database(data);
  if (!opened) throw std::runtime_error(opened.error().text());
  db = *opened;
  auto exec = [&](std::string_view sql, std::initializer_list<db::Param> params) {
    auto done = db.pool->execute(sql, params);
    if (!done) throw std::runtime_error(done.error().text());
  };
  exec("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
       "VALUES ('ac1', 'Claude', 'claude-code', 'claude', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
       {});
  exec("INSERT INTO projects (id, name, path, created_at, updated_at, clone_url) VALUES ('p1', 'app', '/src/app', "
       "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 'https://github.com/acme/app.git')",
       {});
  exec("INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) VALUES ('e1', 'p1', "
       "'default', 'app', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
       {});

  auto work = quaverlin::testing::RepoBuilder::init(root_ / "work");
  work.write("a.txt", "alpha\n");
  work.write("src/lib.txt", "one\ntwo\nthree\n");
  std::filesystem::create_symlink("a.txt", work.path() / "link");
  base_oid = work.commit("base");
  bare = home / "repos" / "acme" / "app";
  upstream = root_ / "remotes" / "upstream.git";
  std::filesystem::create_directories(bare.parent_path());
  std::filesystem::create_directories(upstream.parent_path());
  run_program("git", {"clone", "-q", "--bare", work.path().string(), bare.string()});
  run_program("git", {"clone", "-q", "--bare", bare.string(), upstream.string()});
  server = std::make_unique<quaverlin::testing::GitHttpServer>(
      quaverlin::testing::GitHttpServerOptions{.project_root = root_ / "remotes", .required = origin_credentials});
  origin_url = server->url("upstream.git");
  run_program("git", {"--git-dir", bare.string(), "remote", "set-url", "origin", origin_url});
}

void LegacyFixture::add_session(const SessionSpec& spec) {
  auto done = db.pool->execute(
      "INSERT INTO sessions (id, agent_config_id, environment_id, title, agent_type, project_id, branch_name, "
      "base_branch, pr_number, current_checkpoint_id, last_published_checkpoint_id, deleted_at, terminal_scrollback, "
      "created_at, updated_at) VALUES (?, 'ac1', 'e1', ?, ?, ?, ?, ?, ?, ?, ?, ?, X'00FF10', "
      "'2024-05-01T09:00:00+00:00', '2024-05-01T09:30:00+00:00')",
      {spec.id, spec.title, spec.agent_type, spec.project_id, spec.branch_name, spec.base_branch, spec.pr_number,
       spec.current_checkpoint_id, spec.last_published_checkpoint_id, spec.deleted_at});
  if (!done) throw std::runtime_error(done.error().text());
}

void LegacyFixture::add_checkpoint(const std::string& session_id, const CheckpointSpec& spec) {
  const auto folder = data / "checkpoints" / session_id / spec.id;
  std::string manifest = "{\"checkpoint_id\":\"" + spec.id + "\"";
  if (spec.operations) {
    const auto delta = folder / "workspace.delta.json";
    write_file(delta, "{\"format_version\":1,\"operations\":" + *spec.operations + "}");
    manifest += ",\"workspace_delta_artifact\":{\"artifact_path\":\"" +
                std::filesystem::relative(delta, data).string() + "\"}";
  }
  manifest += spec.manifest_members + "}";
  write_file(folder / "manifest.json", manifest);
  auto done = db.pool->execute(
      "INSERT INTO session_checkpoints (id, session_id, parent_checkpoint_id, kind, title, description, status, "
      "head_oid, base_oid, manifest_path, convex_node_id, created_by_display_name, hydration_status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'ready', ?, ?, ?, ?, ?, COALESCE(?, 'ready'), ?)",
      {spec.id, session_id, spec.parent, spec.kind, spec.title, spec.description, spec.head_oid,
       spec.base_oid.value_or(base_oid),
       (folder / "manifest.json").string(), spec.convex_node_id, spec.display_name, spec.hydration_status,
       spec.created_at});
  if (!done) throw std::runtime_error(done.error().text());
}

ToolRun LegacyFixture::run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ToolRun result;
  result.status = migrate_tool_main(args, {out, err}, workspace_delta_reader());
  result.out = out.str();
  result.err = err.str();
  return result;
}

std::map<std::string, std::string> LegacyFixture::refs() const {
  std::map<std::string, std::string> refs;
  std::istringstream lines(git({"for-each-ref", "--format=%(refname) %(objectname)"}));
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space != std::string::npos) refs[line.substr(0, space)] = line.substr(space + 1);
  }
  return refs;
}

std::string LegacyFixture::git(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"--git-dir", bare.string()};
  full.insert(full.end(), args.begin(), args.end());
  return run_program("git", full);
}

std::string LegacyFixture::dump() const {
  return run_program("sqlite3", {(data / "quaverlin.db").string(), ".dump"});
}

std::string LegacyFixture::tree_digest(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string line = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      line += " = " + std::to_string(std::hash<std::string>{}(bytes.str()));
    }
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  std::string digest;
  for (const auto& line : entries) digest += line + "\n";
  return digest;
}

}  // namespace quaverlin::migration::testing
