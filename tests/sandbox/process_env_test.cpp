// A sandboxed agent's variables start from nothing: the application's own
// environment (its tokens and keys) never reaches the sandbox, while the
// search path, home, locale, git's prompt switch, the caller's variables,
// the names the user lets through and the proxy settings do, each later one
// winning over an earlier one of the same name.

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/process_env.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "support/io_thread.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::sandbox {
namespace {

const EnvMap kApplication = {{"PATH", "/app/bin:/usr/bin"},
                             {"HOME", "/home/app"},
                             {"LANG", "de_DE.UTF-8"},
                             {"XDG_CONFIG_HOME", "/home/app/.config"},
                             {"XDG_STATE_HOME", "/home/app/.state"},
                             {"HTTPS_PROXY", "http://corp-proxy:3128"},
                             {"GITHUB_TOKEN", "ghp_app"},
                             {"Windir", "C:\\Windows"}};

struct EnvCase {
  const char* name;
  SandboxEnvPolicy policy;
  std::optional<EnvMap> extra;
  std::optional<SandboxProxyRegistration> proxy;
  EnvMap expected;  // the whole result
};

class SandboxEnvCases : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SandboxEnvCases, BuildsTheSetFromNothing) {
  const auto& c = GetParam();
  EXPECT_EQ(sandbox_process_env(c.policy, c.extra, c.proxy, kApplication, std::filesystem::path("/home/app")),
            c.expected);
}

EnvMap base(std::string path) {
  return {{"PATH", std::move(path)},
          {"HOME", "/home/app"},
          {"USERPROFILE", "/home/app"},
          {"LANG", "de_DE.UTF-8"},
          {"XDG_CONFIG_HOME", "/home/app/.config"},
          {"XDG_STATE_HOME", "/home/app/.state"},
          {"GIT_TERMINAL_PROMPT", "0"}};
}

EnvMap with(EnvMap env, const EnvMap& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

const std::string kSystem = "/usr/local/bin:/usr/bin:/bin";
const EnvMap kProxy = {{"HTTP_PROXY", "http://tok:x@127.0.0.1:4100"},  {"HTTPS_PROXY", "http://tok:x@127.0.0.1:4100"},
                       {"http_proxy", "http://tok:x@127.0.0.1:4100"},  {"https_proxy", "http://tok:x@127.0.0.1:4100"},
                       {"ALL_PROXY", "socks5h://tok:x@127.0.0.1:4100"}, {"all_proxy", "socks5h://tok:x@127.0.0.1:4100"},
                       {"NO_PROXY", ""},                                {"no_proxy", ""}};

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxEnvCases,
    ::testing::Values(
        // Nothing of the application but the listed names; no proxy, no proxy settings.
        EnvCase{"NothingOfTheApplication", {}, std::nullopt, std::nullopt, base(kSystem)},
        EnvCase{"ToolFoldersFirst", {{"/home/app/.local/bin", "/home/app/.cargo/bin"}, {}}, std::nullopt, std::nullopt,
                base("/home/app/.local/bin:/home/app/.cargo/bin:" + kSystem)},
        // A folder that cannot stand on a search path leaves PATH unset.
        EnvCase{"UnjoinableFolder", {{"/opt/a:b"}, {}}, std::nullopt, std::nullopt,
                [] { auto e = base(""); e.erase("PATH"); return e; }()},
        // Without a proxy registration a pass-through name copies the application's value.
        EnvCase{"PassThroughProxyWithoutRegistration", {{}, {"HTTPS_PROXY"}}, std::nullopt, std::nullopt,
                with(base(kSystem), {{"HTTPS_PROXY", "http://corp-proxy:3128"}})},
        // The proxy settings win over an extra variable or a pass-through of the same name.
        EnvCase{"ProxyWins", {{}, {"HTTPS_PROXY"}}, EnvMap{{"http_proxy", "http://elsewhere"}},
                SandboxProxyRegistration{"tok", 4100}, with(base(kSystem), kProxy)},
        // An extra PATH replaces the built one; a pass-through PATH replaces both.
        EnvCase{"ExtraPath", {}, EnvMap{{"PATH", "/shim:/usr/bin"}, {"QUAVERLIN_SESSION_ID", "abc"}}, std::nullopt,
                with(base("/shim:/usr/bin"), {{"QUAVERLIN_SESSION_ID", "abc"}})},
        EnvCase{"PassThroughPath", {{}, {"PATH"}}, EnvMap{{"PATH", "/shim"}}, std::nullopt, base("/app/bin:/usr/bin")},
        // A pass-through name that is also an extra variable gets the application's value.
        EnvCase{"PassThroughOverExtra", {{}, {"GITHUB_TOKEN"}}, EnvMap{{"GITHUB_TOKEN", "mine"}}, std::nullopt,
                with(base(kSystem), {{"GITHUB_TOKEN", "ghp_app"}})},
        // Names are matched exactly, case included.
        EnvCase{"PassThroughIsCaseExact", {{}, {"github_token", "WINDIR"}}, std::nullopt, std::nullopt, base(kSystem)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SandboxProcessEnv, WithoutAHomeFolderNeitherHomeVariableIsSet) {
  const auto env = sandbox_process_env({}, std::nullopt, std::nullopt, kApplication, std::nullopt);
  EXPECT_FALSE(env.contains("HOME"));
  EXPECT_FALSE(env.contains("USERPROFILE"));
}

// Without a whole environment of its own (the standalone launcher), the
// proxy settings, which hold the session's token, still go in the
// environment and never on the command line.
// The relay inside finds its session's token in the settings it runs with.
TEST(SandboxProcessEnv, TheTokenReadsBackFromTheProxySettings) {
  const std::string token = "0d6f7c1e-8a2b-4c3d-9e4f-5a6b7c8d9e0f";
  EXPECT_EQ(sandbox_proxy_token(sandbox_proxy_env(4100, token).at("HTTP_PROXY")), token);
  for (const char* other : {"", "http://corp-proxy:3128", "socks5h://tok:x@127.0.0.1:4100", "http://:x@127.0.0.1:1",
                            "http://a@b:x@127.0.0.1:1", "http://tok:y@127.0.0.1:4100"}) {
    EXPECT_FALSE(sandbox_proxy_token(other).has_value()) << other;
  }
}

TEST(SandboxProcessEnv, TheProxyTokenNeverRidesOnTheCommandLine) {
  SandboxLaunch launch;
  launch.worktree = "/tmp/work";
  launch.proxy_socket = "/tmp/proxy.sock";
  launch.proxy_port = 4321;
  launch.token = "SECRET-SESSION-TOKEN";
  launch.launcher = "/usr/bin/quaverlin_sandbox";
  launch.command = {"/bin/true"};
  launch.env = {{"LANG", "C.UTF-8"}};
  const auto spec = bwrap_spec(launch);
  for (const auto& arg : spec.args) EXPECT_EQ(arg.find("SECRET-SESSION-TOKEN"), std::string::npos) << arg;
  EXPECT_FALSE(spec.env_clear);
  ASSERT_TRUE(spec.env.contains("HTTP_PROXY"));
  EXPECT_NE(spec.env.at("HTTP_PROXY").find("SECRET-SESSION-TOKEN"), std::string::npos);
  EXPECT_EQ(spec.env.at("LANG"), "C.UTF-8");
}

// End to end under bubblewrap: a secret-looking variable of the application
// is not seen by the sandboxed process, the listed ones are, and no value
// rides on bubblewrap's command line, which every local user can read.
TEST(SandboxProcessEnv, TheApplicationsSecretsStayOutsideTheSandbox) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  quaverlin::testing::ScopedEnv env;
  env.set("FOO_TOKEN", "app-secret-value");
  env.set("LANG", "C.UTF-8");
  env.set("LET_ME_THROUGH", "passed");
  quaverlin::testing::TempDir worktree;
  quaverlin::testing::TempDir private_dir;
  quaverlin::testing::IoThread io;
  SandboxProxy proxy(private_dir / "proxy.sock");
  auto port = proxy.ensure(io.io());
  ASSERT_TRUE(port) << port.error().display();
  const std::string token = proxy.register_session("env-test", {});

  SandboxLaunch launch;
  launch.worktree = worktree.path();
  launch.proxy_socket = proxy.unix_socket();
  launch.proxy_port = *port;
  launch.token = token;
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  launch.command = {"/usr/bin/env"};
  launch.whole_env = sandbox_process_env(SandboxEnvPolicy{{}, {"LET_ME_THROUGH"}},
                                         EnvMap{{"QUAVERLIN_SESSION_ID", "abc"}, {"TERM", "xterm-256color"}},
                                         SandboxProxyRegistration{token, *port});
  auto spec = bwrap_spec(launch);
  for (const auto& arg : spec.args) {
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
    EXPECT_NE(arg, "--setenv");
  }
  spec.timeout = std::chrono::milliseconds(30000);
  auto out = platform::run_process(spec);
  proxy.stop();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->success()) << out->stderr_text;
  std::map<std::string, std::string> seen;
  std::istringstream lines(out->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (const auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_FALSE(seen.contains("FOO_TOKEN")) << out->stdout_text;
  EXPECT_EQ(out->stdout_text.find("app-secret-value"), std::string::npos);
  EXPECT_EQ(seen["LANG"], "C.UTF-8");
  EXPECT_EQ(seen["LET_ME_THROUGH"], "passed");
  EXPECT_EQ(seen["QUAVERLIN_SESSION_ID"], "abc");
  EXPECT_EQ(seen["TERM"], "xterm-256color");
  EXPECT_EQ(seen["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(seen["PATH"], kSystem);
  EXPECT_FALSE(seen["HOME"].empty());
  EXPECT_EQ(seen["HTTPS_PROXY"], "http://" + token + ":x@127.0.0.1:" + std::to_string(*port));
}

}  // namespace
}  // namespace quaverlin::sandbox
