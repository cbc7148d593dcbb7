// Library sources: manifest detection, repository address normalisation, the
// registry lookups against a registry served on 127.0.0.1, the cache's folder
// names, its eviction, and the shallow clone from a git origin over HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "environment/git_cli.hpp"
#include "environment/remote_deadline.hpp"
#include "http_fetch/http_fetch.hpp"
#include "library_sources/cache.hpp"
#include "library_sources/ecosystems.hpp"
#include "library_sources/fetch.hpp"
#include "library_sources/registry.hpp"
#include "support/git_http_server.hpp"
#include "support/param_names.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/slow_remote.hpp"
#include "support/streaming_git_remote.hpp"
#include "support/temp_dir.hpp"
#include "themes/static_http_server.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"

namespace quaverlin::library_sources {
namespace {

namespace fs = std::filesystem;
using E = PackageEcosystem;
using quaverlin::testing::TempDir;

void touch(const fs::path& path, std::size_t bytes = 0) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The text of the file, or "" when there is none.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DetectionCase {
  std::string name;
  std::vector<std::string> files;
  std::vector<E> expected;
};

class EcosystemDetection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(EcosystemDetection, ReadsTheManifestsStandingInTheFolder) {
  TempDir dir;
  for (const auto& file : GetParam().files) {
    if (file.ends_with("/")) {
      fs::create_directories(dir.path() / file);
    } else {
      touch(dir.path() / file);
    }
  }
  EXPECT_EQ(detect_ecosystems(dir.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, EcosystemDetection,
    ::testing::Values(DetectionCase{"NpmThenPython", {"pyproject.toml", "package.json"}, {E::Npm, E::PyPi}},
                      DetectionCase{"CsprojIsNuGet", {"App.csproj"}, {E::NuGet}},
                      DetectionCase{"ExtensionCaseMatters", {"App.CSPROJ"}, {}},
                      DetectionCase{"BuildPropsIsNuGet", {"Directory.Build.props"}, {E::NuGet}},
                      DetectionCase{"FolderNamedLikeAManifest", {"package.json/"}, {E::Npm}},
                      DetectionCase{"DotGemspecAloneIsNoExtension", {".gemspec"}, {}},
                      DetectionCase{"GemspecIsRubyGems", {"mygem.gemspec"}, {E::RubyGems}},
                      DetectionCase{"SubFoldersAreNotSeen", {"src/package.json"}, {}},
                      DetectionCase{"EverythingInOrder",
                                    {"Gemfile", "x.sln", "pom.xml", "requirements.txt", "package.json"},
                                    {E::Npm, E::PyPi, E::Maven, E::NuGet, E::RubyGems}}),
    [](const auto& info) { return info.param.name; });

TEST(EcosystemDetection, AMissingFolderYieldsNothing) {
  TempDir dir;
  EXPECT_TRUE(detect_ecosystems(dir.path() / "missing").empty());
  EXPECT_FALSE(dir_has_extension(dir.path() / "missing", "sln"));
}

TEST(RepositoryAddress, NormalisesTheFormsRegistriesWrite) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"git+https://host/owner/repo.git", "https://host/owner/repo"},
      {"git://host/owner/repo.git", "https://host/owner/repo"},
      {"git@host:owner/repo.git", "https://host/owner/repo"},
      {"  https://host/owner/repo/ \n", "https://host/owner/repo/"},
      {"http://host/o/r/tree/main#x", "http://host/o/r/tree/main#x"},
      {"git+ssh://git@host/owner/repo.git", std::nullopt},
      {"ssh://git@host/owner/repo", std::nullopt},
      {"owner/repo", std::nullopt},
      {".git", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"--upload-pack=evil", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_repo_url(text), expected) << text;
}

TEST(CacheFolders, EachEcosystemNameAndVersionHasAFolderOfItsOwn) {
  using namespace std::string_literals;
  const fs::path cache = "/cache";
  EXPECT_EQ(cache_path(cache, E::Npm, "@types/node", "20.1.0"), fs::path("/cache/Npm/%40types%2Fnode/20.1.0"));
  EXPECT_NE(cache_path(cache, E::Npm, "redis", "4.6.0"), cache_path(cache, E::RubyGems, "redis", "4.6.0"));
  // Names that folders of an earlier version of the program mapped together.
  const std::vector<std::pair<std::string, std::string>> distinct = {
      {"@scope/pkg", "scope__pkg"}, {"@x", "x"},       {"a/b", "a\\b"},   {"a..b", "a_b"},   {"1.0/x", "1.0_x"},
      {"..", "_"},                 {".", "_"},         {"", "_"},          {"a\0b"s, "ab"},   {"%41", "A"},
      {"a.%2Eb", "a..b"},          {"...", ".%2E."},   {"", "%"},          {".a", "%2Ea"}};
  for (const auto& [a, b] : distinct) EXPECT_NE(folder_segment(a), folder_segment(b)) << a << " / " << b;
}

TEST(CacheFolders, NoNameMapsToTheParentOrBelowIt) {
  using namespace std::string_literals;
  const std::vector<std::string> names = {".\0."s, "@.\0."s, "\0"s, "..", ".", "a/b", ".\0./x"s, "\0.\0.\0"s,
                                          "", "...", "../x", ".git"};
  for (const auto& name : names) {
    const auto segment = folder_segment(name);
    EXPECT_FALSE(segment.empty() || segment.starts_with('.')) << segment;
    // ".." is what only the leftovers beside a version folder hold.
    EXPECT_EQ(segment.find(".."), std::string::npos) << segment;
    EXPECT_EQ(segment.find_first_of("/\\\0"s), std::string::npos) << segment;
  }
}

// A checkout git finished, also one an earlier version of the program made
// in place, is found; what a clone cut short in place leaves is not.
TEST(CacheFolders, OnlyAFinishedCheckoutIsCached) {
  TempDir dir;
  auto origin = quaverlin::testing::RepoBuilder::init(dir.path() / "origin");
  origin.commit_file("lib.js", "x\n", "first");
  const fs::path cache = dir.path() / "cache";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, false},
      {"an empty folder", [](const fs::path& folder) { fs::create_directories(folder); }, false},
      {"a file", [](const fs::path& folder) { touch(folder); }, false},
      {"files without git", [](const fs::path& folder) { touch(folder / "README"); }, false},
      {"a repository not checked out yet",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         quaverlin::testing::run_git(folder, {"init", "--quiet"});
       },
       false},
      {"a finished clone",
       [&](const fs::path& folder) {
         quaverlin::testing::run_git(dir.path(), {"clone", "--quiet", "--depth", "1", "--",
                                                  "file://" + origin.path().string(), folder.string()});
       },
       true},
  };
  for (const auto& c : cases) {
    c.make(cache_path(cache, E::Npm, c.name, "1.0"));
    EXPECT_EQ(is_cached(cache, E::Npm, c.name, "1.0"), c.cached) << c.name;
  }
}

// Version folders (<ecosystem>/<library>/<version>) of the given sizes, the
// first the oldest.
void make_versions(const fs::path& cache, const std::vector<std::pair<std::string, std::size_t>>& list) {
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(list.size());
  for (const auto& [version, bytes] : list) {
    const auto folder = cache / version;
    touch(folder / "src" / "file", bytes);
    fs::last_write_time(folder, when);
    when += std::chrono::hours(1);
  }
}

TEST(CacheEviction, RemovesTheOldestVersionsUntilWithinBudget) {
  TempDir dir;
  const auto cache = dir.path() / "library-sources";
  make_versions(cache, {{"Npm/old/1", 150}, {"Npm/mid/1", 100}, {"PyPi/mid/2", 10}});
  evict_cache(cache, 260);  // exactly the total: nothing goes
  EXPECT_EQ(source_tree_size(cache), 260u);

  evict_cache(cache, 200);  // 60 over: the oldest alone covers it
  EXPECT_FALSE(fs::exists(cache / "Npm" / "old"));  // its library folder went with it
  EXPECT_TRUE(fs::exists(cache / "Npm" / "mid" / "1"));

  make_versions(cache, {{"Npm/tiny/1", 5}});
  fs::last_write_time(cache / "Npm" / "tiny" / "1", fs::file_time_type::clock::now() - std::chrono::hours(100));
  evict_cache(cache, 50);  // 65 over: tiny (5) is not enough, mid/1 goes too
  EXPECT_FALSE(fs::exists(cache / "Npm"));  // the ecosystem folder once empty too
  EXPECT_TRUE(fs::exists(cache / "PyPi" / "mid" / "2"));
  evict_cache(dir.path() / "missing", 0);
}

// An earlier version of the program kept each checkout at
// <library>/<version>, with no ecosystem folder: those are evicted as the
// others, by age, and whole.
TEST(CacheEviction, CheckoutsOfTheEarlierLayoutAreEvictedToo) {
  TempDir dir;
  const auto cache = dir.path() / "library-sources";
  // A library named like an ecosystem folder, too.
  make_versions(cache, {{"types__node/20.1.0", 100}, {"Npm/10.2.0", 100}, {"Npm/lib/1.0.0", 100}, {"lib/1.0", 10}});
  for (const auto* old : {"types__node/20.1.0", "Npm/10.2.0", "lib/1.0"}) {
    const auto made = fs::last_write_time(cache / old);
    touch(cache / old / ".git" / "index", 0);
    fs::last_write_time(cache / old, made);
  }
  touch(cache / "gone" / "1..incoming-abc" / ".git" / "HEAD", 10);
  evict_cache(cache, 120);  // 200 over: the leftover, then the two oldest
  EXPECT_FALSE(fs::exists(cache / "gone"));
  EXPECT_FALSE(fs::exists(cache / "types__node"));
  EXPECT_FALSE(fs::exists(cache / "Npm" / "10.2.0"));
  EXPECT_TRUE(fs::exists(cache / "Npm" / "lib" / "1.0.0" / "src" / "file"));
  EXPECT_TRUE(fs::exists(cache / "lib" / "1.0" / "src" / "file"));
  EXPECT_EQ(source_tree_size(cache), 110u);
}

// A version whose removal fails midway is not left standing half removed:
// it was moved aside first. The next version goes instead.
TEST(CacheEviction, AVersionThatCannotBeRemovedIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes read-only folders";
  TempDir dir;
  const auto cache = dir.path() / "library-sources";
  make_versions(cache, {{"Npm/stuck/1", 100}, {"Npm/next/1", 100}});
  const auto made = fs::last_write_time(cache / "Npm" / "stuck" / "1");
  touch(cache / "Npm" / "stuck" / "1" / ".git" / "index");
  fs::last_write_time(cache / "Npm" / "stuck" / "1", made);  // still the oldest
  ASSERT_TRUE(is_cached(cache, E::Npm, "stuck", "1"));
  fs::permissions(cache / "Npm" / "stuck" / "1" / "src", fs::perms::owner_read | fs::perms::owner_exec);
  evict_cache(cache, 150);
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    fs::permissions(entry.path(), fs::perms::owner_all);
  }
  EXPECT_FALSE(is_cached(cache, E::Npm, "stuck", "1"));
  EXPECT_FALSE(fs::exists(cache / "Npm" / "next"));
}

// Every fresh clone starts an eviction, so two may run at once: between
// them they free what the budget needs, not twice that.
TEST(CacheEviction, TwoEvictionsAtOnceRemoveOnlyWhatTheBudgetNeeds) {
  TempDir dir;
  const auto cache = dir.path() / "library-sources";
  constexpr std::size_t kVersions = 40;
  constexpr std::size_t kSize = 100;
  std::vector<std::pair<std::string, std::size_t>> list;
  for (std::size_t i = 0; i < kVersions; ++i) list.emplace_back(fmt::format("Npm/lib{:02}/1", i), kSize);
  make_versions(cache, list);
  std::barrier start(2);
  std::vector<std::jthread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&] {
      start.arrive_and_wait();
      evict_cache(cache, (kVersions - 1) * kSize);
    });
  }
  runs.clear();
  EXPECT_FALSE(fs::exists(cache / "Npm" / "lib00"));
  EXPECT_EQ(source_tree_size(cache), (kVersions - 1) * kSize);
}

class Registries : public ::testing::Test {
 protected:
  void SetUp() override { http_fetch::allow_loopback_http_for_testing(true); }
  void TearDown() override { http_fetch::allow_loopback_http_for_testing(false); }
  [[nodiscard]] RegistryEndpoints endpoints() const {
    const auto base = server.url();
    return RegistryEndpoints{base + "/npm", base + "/pypi", base + "/maven", base + "/nuget", base + "/gems"};
  }
  quaverlin::testing::StaticHttpServer server;
};

TEST_F(Registries, NpmReadsTheRepositoryObjectOrString) {
  server.set("/npm/@scope/pkg", R"({"repository":{"type":"git","url":"git+https://github.com/o/pkg.git"}})");
  server.set("/npm/plain", R"({"repository":"git+https://host/o/r.git"})");
  server.set("/npm/none", R"({"name":"none"})");
  server.set("/npm/broken", "<html>");
  EXPECT_EQ(lookup_npm(endpoints(), "@scope/pkg"), "https://github.com/o/pkg");
  EXPECT_EQ(lookup_npm(endpoints(), "plain"), "https://host/o/r");
  EXPECT_EQ(lookup_npm(endpoints(), "none"), std::nullopt);
  EXPECT_EQ(lookup_npm(endpoints(), "broken"), std::nullopt);
  EXPECT_EQ(lookup_npm(endpoints(), "missing"), std::nullopt);
  // A name cannot reach other paths of the registry.
  EXPECT_EQ(lookup_npm(endpoints(), "../pypi/x?y#z"), std::nullopt);
  EXPECT_EQ(server.requests().back(), "/npm/..%2Fpypi%2Fx%3Fy%23z");
}

TEST_F(Registries, PypiTrustsProjectUrlsOnlyOnForgeHosts) {
  server.set("/pypi/pypi/lib/json",
             R"({"info":{"project_urls":{"Source":"https://example.org/src","Homepage":"https://github.com/o/lib"}}})");
  server.set("/pypi/pypi/nullurls/json", R"({"info":{"project_urls":null,"home_page":"https://github.com/o/x"}})");
  server.set("/pypi/pypi/home/json", R"({"info":{"project_urls":{},"home_page":"https://gitlab.com/o/home"}})");
  server.set("/pypi/pypi/bb/json", R"({"info":{"project_urls":{},"home_page":"https://bitbucket.org/o/bb"}})");
  EXPECT_EQ(lookup_pypi(endpoints(), "lib"), "https://github.com/o/lib");
  EXPECT_EQ(lookup_pypi(endpoints(), "nullurls"), std::nullopt);
  EXPECT_EQ(lookup_pypi(endpoints(), "home"), "https://gitlab.com/o/home");
  EXPECT_EQ(lookup_pypi(endpoints(), "bb"), std::nullopt);
}

TEST_F(Registries, MavenQueriesByGroupAndArtifact) {
  server.set("/maven/solrsearch/select?q=g%3A%22org.example%22%20AND%20a%3A%22lib%22&rows=1&wt=json",
             R"({"response":{"docs":[{"g":"org.example","a":"lib","scm":"scm:git:nothing"}]}})");
  server.set("/maven/solrsearch/select?q=a%3A%22tool%22&rows=1&wt=json",
             R"({"response":{"docs":[{"g":"io.github.alice","a":"tool"}]}})");
  server.set("/maven/solrsearch/select?q=a%3A%22guava%22&rows=1&wt=json",
             R"({"response":{"docs":[{"g":"com.google","scm":"https://github.com/google/guava.git"}]}})");
  EXPECT_EQ(lookup_maven(endpoints(), "org.example:lib:1.0"), std::nullopt);
  EXPECT_EQ(lookup_maven(endpoints(), "tool"), "https://github.com/alice/tool");
  EXPECT_EQ(lookup_maven(endpoints(), "guava"), "https://github.com/google/guava");
  EXPECT_EQ(server.requests().front(),
            "/maven/solrsearch/select?q=g%3A%22org.example%22%20AND%20a%3A%22lib%22&rows=1&wt=json");
}

TEST_F(Registries, NugetFollowsTheNewestPageAndLeaf) {
  server.set("/nuget/v3/registration5-gz-semver2/newtonsoft.json/index.json",
             R"({"items":[{"items":[]},{"@id":")" + server.url("/nuget/page2") + R"("}]})");
  server.set("/nuget/page2", R"({"items":[{"catalogEntry":{"repository":{"url":"https://example.org/old"}}},
                                           {"catalogEntry":{"repository":{"url":"nope"},
                                                            "projectUrl":"https://github.com/JamesNK/Newtonsoft.Json"}}]})");
  EXPECT_EQ(lookup_nuget(endpoints(), "Newtonsoft.Json"), "https://github.com/JamesNK/Newtonsoft.Json");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Registries, RubyGemsPrefersTheSourceCodeAddress) {
  server.set("/gems/api/v1/gems/empty.json", R"({"source_code_uri":"","homepage_uri":"https://github.com/o/empty"})");
  server.set("/gems/api/v1/gems/odd.json",
             R"({"source_code_uri":"svn://x/y","homepage_uri":"https://github.com/o/odd"})");
  EXPECT_EQ(lookup_rubygems(endpoints(), "empty"), "https://github.com/o/empty");
  EXPECT_EQ(lookup_rubygems(endpoints(), "odd"), std::nullopt);
}

// A library's repository served over HTTP, with a tag for version 1.0.0;
// with `required`, only to those who sign in.
class LibraryOrigin {
 public:
  explicit LibraryOrigin(std::optional<quaverlin::testing::BasicCredentials> required = std::nullopt) {
    auto work = quaverlin::testing::RepoBuilder::init(dir.path() / "work");
    work.commit_file("lib.js", "released\n", "release");
    work.git({"tag", "v1.0.0"});
    work.commit_file("lib.js", "unreleased\n", "later");
    fs::create_symlink("/etc/passwd", work.path() / "passwd");
    work.git({"add", "passwd"});
    work.git({"commit", "--quiet", "-m", "a link out of the tree"});
    quaverlin::testing::run_git(dir.path(), {"clone", "--quiet", "--bare", "--", work.path().string(),
                                             (dir.path() / "served" / "lib.git").string()});
    server = std::make_unique<quaverlin::testing::GitHttpServer>(
        quaverlin::testing::GitHttpServerOptions{.project_root = dir.path() / "served", .required = required});
  }
  TempDir dir;
  std::unique_ptr<quaverlin::testing::GitHttpServer> server;
};

TEST_F(Registries, FetchAsksTheProjectsEcosystemFirstClonesTheTagAndThenServesTheCache) {
  LibraryOrigin origin;
  TempDir data;
  TempDir project;
  touch(project.path() / "requirements.txt");
  server.set("/pypi/pypi/lib/json",
             R"({"info":{"project_urls":{"Source":"https://example.org/o/lib"}}})");  // not on a forge host: passed over
  server.set("/npm/lib", R"({"repository":{"url":"git+)" + origin.server->url("lib.git") + R"("}})");
  auto fetched = fetch_library_source(data.path(), project.path(), "lib", "1.0.0", endpoints(), {});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_TRUE(fetched->fresh);
  EXPECT_EQ(fetched->checkout, data.path() / "library-sources" / "Npm" / "lib" / "1.0.0");
  std::ifstream in(fetched->checkout / "lib.js");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "released\n");
  auto asked = server.requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/pypi/pypi/lib/json");
  EXPECT_EQ(asked[1], "/npm/lib");

  // From the cache: only the registry ahead of npm is asked again (it might
  // list the name now), npm no longer.
  const auto before = server.requests().size();
  auto again = fetch_library_source(data.path(), project.path(), "lib", "1.0.0", endpoints(), {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(again->checkout, fetched->checkout);
  asked = server.requests();
  EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()),
            std::vector<std::string>{"/pypi/pypi/lib/json"});
}

// One name and version on two registries are two libraries: each project
// gets the one its own ecosystem lists, cloned once and then from the cache
// without asking any registry.
TEST_F(Registries, OneNameOnTwoRegistriesIsTwoLibraries) {
  TempDir origins;
  for (const auto* side : {"node", "ruby"}) {
    auto work = quaverlin::testing::RepoBuilder::init(origins.path() / "work" / side);
    work.commit_file("lib.js", std::string(side) + "\n", "release");
    work.git({"tag", "v4.6.0"});
    quaverlin::testing::run_git(origins.path(), {"clone", "--quiet", "--bare", "--", work.path().string(),
                                                 (origins.path() / "served" / (std::string(side) + ".git")).string()});
  }
  quaverlin::testing::GitHttpServer git({.project_root = origins.path() / "served"});
  server.set("/npm/redis", R"({"repository":"git+)" + git.url("node.git") + R"("})");
  server.set("/gems/api/v1/gems/redis.json", R"({"source_code_uri":")" + git.url("ruby.git") + R"("})");
  TempDir data;
  TempDir node;
  TempDir ruby;
  touch(node.path() / "package.json");
  touch(ruby.path() / "Gemfile");
  for (int round = 0; round < 2; ++round) {
    for (const auto& [project, expected] : {std::pair{&ruby, "ruby\n"}, std::pair{&node, "node\n"}}) {
      const auto before = server.requests().size();
      auto fetched = fetch_library_source(data.path(), project->path(), "redis", "4.6.0", endpoints(), {});
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(file_text(fetched->checkout / "lib.js"), expected) << fetched->checkout;
      EXPECT_EQ(fetched->fresh, round == 0);
      if (round == 1) {
        EXPECT_EQ(server.requests().size(), before);
      }
    }
  }
}

TEST_F(Registries, FetchFailuresNameWhatWentWrong) {
  TempDir data;
  TempDir project;
  auto none = fetch_library_source(data.path(), project.path(), "ghost", "1.0", endpoints(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Could not find source repository for 'ghost'. The package registry does not contain a repository URL "
            "for this library.");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/npm/ghost", "/pypi/pypi/ghost/json",
                                      "/maven/solrsearch/select?q=a%3A%22ghost%22&rows=1&wt=json",
                                      "/nuget/v3/registration5-gz-semver2/ghost/index.json",
                                      "/gems/api/v1/gems/ghost.json"}));

  LibraryOrigin origin;
  server.set("/npm/gone", R"({"repository":")" + origin.server->url("gone.git") + R"("})");
  auto failed = fetch_library_source(data.path(), project.path(), "gone", "1.0", endpoints(), {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("git clone failed: ")) << failed.error();
  EXPECT_FALSE(is_cached(data.path() / "library-sources", E::Npm, "gone", "1.0"));

  // No registry reachable at all (no network) is not taken for a library
  // that no registry lists.
  const std::string nowhere = "http://127.0.0.1:1";
  const RegistryEndpoints offline{nowhere, nowhere, nowhere, nowhere, nowhere};
  auto unreachable = fetch_library_source(data.path(), project.path(), "ghost", "1.0", offline, {});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(),
            "Could not find source repository for 'ghost': no package registry could be reached. Is this machine "
            "offline?");
}

// A library's remote that goes silent ends the fetch at the silence limit,
// and the program's stop ends it at once, each in its own words; either way
// no other ref is tried and nothing is left in the cache.
TEST_F(Registries, ASilentRemoteOrTheProgramsStopEndsTheFetchWithAnErrorThatSaysSo) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool stop;
    std::string said;
  };
  const Case cases[] = {
      {"the remote stays silent", false, "git clone failed: the remote sent nothing for 1 s"},
      {"the program stops", true, "git clone was stopped: Quaverlin is closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    TempDir project;
    std::stop_source stop;
    std::atomic<int> connections{0};
    std::future<std::expected<LibrarySource, std::string>> fetching;
    bool ended = false;
    {
      // Stopped, the fetch must end long before the silence limit: the
      // remote's silence cannot be what ended it.
      quaverlin::testing::SilentRemote silent([&] {
        ++connections;
        if (c.stop) stop.request_stop();
      });
      server.set("/npm/lib", R"({"repository":"git+)" + silent.url("lib.git") + R"("})");
      if (!c.stop) environment::set_default_remote_silence_for_testing(1s);
      fetching = std::async(std::launch::async, [&] {
        return fetch_library_source(data.path(), project.path(), "lib", "1.0.0", endpoints(), stop.get_token());
      });
      ended = fetching.wait_for(60s) == std::future_status::ready;
      environment::set_default_remote_silence_for_testing(std::nullopt);
    }  // Closing the remote's connections ends a clone that waits on.
    auto fetched = fetching.get();
    ASSERT_TRUE(ended) << "the clone went on waiting for a silent remote";
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), c.said);
    EXPECT_EQ(connections.load(), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache_path(data.path() / "library-sources", E::Npm, "lib", "1.0.0"))));
  }
}

TEST(ShallowClone, ASlowButSteadyRemoteIsNotCut) {
  using namespace std::chrono_literals;
  LibraryOrigin origin;
  TempDir data;
  // Five seconds of an answer's content, a quarter of one between two
  // bytes: longer than the silence limit as a whole, far within it between
  // two bytes. (curl, which watches git's transfers, counts the content's
  // bytes only; a remote sends its headers at once.)
  quaverlin::testing::TrickleProxy slow(origin.server->port(), 20, 250ms,
                                             quaverlin::testing::TrickleFrom::http_body);
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, {}, 3s);
  const auto started = std::chrono::steady_clock::now();
  const auto destination = data.path() / "lib" / "1.0.0";
  auto cloned = clone_shallow({"v1.0.0"}, slow.url("lib.git"), destination);
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(quaverlin::testing::run_git(destination, {"show", "HEAD:lib.js"}), "released\n");
}

// A server with a large repository works on its pack for a while before the
// first byte of it: the clone asks for progress, hears of that work and is
// not cut, however long the work takes past the silence limit.
TEST(ShallowClone, AServerThatBuildsItsPackPastTheSilenceLimitIsNotCut) {
  using namespace std::chrono_literals;
  LibraryOrigin origin;
  TempDir data;
  quaverlin::testing::StreamingGitRemote server(origin.dir.path() / "served", 12s);
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, {}, 3s);
  const auto started = std::chrono::steady_clock::now();
  const auto destination = data.path() / "lib" / "1.0.0";
  auto cloned = clone_shallow({"v1.0.0"}, server.url("lib.git"), destination);
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_EQ(quaverlin::testing::run_git(destination, {"show", "HEAD:lib.js"}), "released\n");
}

TEST(ShallowClone, FallsBackToTheDefaultBranchAndKeepsCheckoutsWithinTheLimit) {
  LibraryOrigin origin;
  TempDir data;
  const auto destination = data.path() / "lib" / "9.9";
  auto cloned = clone_shallow({"v9.9", "9.9", "lib@9.9"}, origin.server->url("lib.git"), destination);
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(quaverlin::testing::run_git(destination, {"rev-list", "--count", "HEAD"}), "1\n");  // shallow
  EXPECT_EQ(quaverlin::testing::run_git(destination, {"show", "HEAD:lib.js"}), "unreleased\n");
  // A link in the library's tree is checked out as a plain file holding its text.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination / "passwd")));

  const auto big = data.path() / "lib" / "big";
  auto refused = clone_shallow({}, origin.server->url("lib.git"), big, 8);
  ASSERT_FALSE(refused);
  // Past the limit either way: the watch of the running clone may see it
  // grow past the cap before the checkout's own count does (a slow machine).
  EXPECT_TRUE(refused.error().starts_with("git clone failed: the checkout holds ") ||
              refused.error().starts_with("git clone failed: the clone grew past the 8 bytes"))
      << refused.error();
  EXPECT_FALSE(fs::exists(big));
}

// A transfer that grows past the cap is stopped while it runs, with whatever
// its git started, and leaves nothing behind. The stand-in git writes 4 MiB
// into the destination and then waits, as a stalled endless transfer would:
// without the watch the clone would only end at its time limit.
TEST(ShallowClone, StopsATransferThatGrowsPastTheCapWhileItRuns) {
  TempDir tools;
  TempDir data;
  const auto pid_file = tools.path() / "writer.pid";
  const auto real_git = environment::find_real_git();
  ASSERT_TRUE(real_git);
  {
    // Only the clone is the stand-in's; git's other runs (its configuration
    // checks) go to the real one.
    std::ofstream git(tools.path() / "git");
    git << "#!/bin/sh\n"
           "case \" $* \" in *\" clone \"*) ;; *) exec '" << real_git->string() << "' \"$@\";; esac\n"
           "for last; do :; done\n"
           "mkdir -p \"$last/.git/objects/pack\" || exit 1\n"
           "( i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero >> \"$last/.git/objects/pack/tmp_pack_in\"; "
           "i=$((i+1)); done; exec sleep 600 ) &\n"
           "echo $! > \"$WRITER_PID_FILE\"\n"
           "wait\n";
  }
  fs::permissions(tools.path() / "git", fs::perms::owner_all);
  quaverlin::testing::ScopedEnv env;
  env.set("PATH", tools.path().string() + ":" + std::getenv("PATH"));
  env.set("WRITER_PID_FILE", pid_file.string());
  const auto destination = data.path() / "lib" / "huge";
  auto stopped = clone_shallow({"v1"}, "https://example.invalid/huge.git", destination, 1024 * 1024);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "git clone failed: the clone grew past the 1048576 bytes one library may take in the cache and was stopped");
  EXPECT_FALSE(fs::exists(destination));
  // The writer the stand-in left running was ended with it.
  std::ifstream pid_in(pid_file);
  std::string pid;
  ASSERT_TRUE(std::getline(pid_in, pid));
  auto running = [&] {
    platform::ProcStat stat;
    return platform::read_proc_stat_of(std::stoi(pid), stat) && !stat.ended();
  };
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running());
}

// A repository that asks for credentials gets none: the clone fails at once
// and no askpass program or credential helper runs, whether the desktop
// session, the program's own environment or the user's git configuration
// names one. The host is named by package metadata: whatever a user typed
// into such a dialog, or a helper holds for the host, would go to it, and
// a private repository would land in the cache every project's agents read.
TEST(ShallowClone, ARepositoryAskingForCredentialsRunsNoAskpassOrHelperAndGetsNone) {
  struct Route {
    std::string name;
    std::string variable;  // holds the program, else `key` in the global configuration does
    std::string key;       // the configuration's "[section]\n\tkey", "{url}" standing for the remote's address
  };
  const std::vector<Route> routes = {{"SSH_ASKPASS", "SSH_ASKPASS", ""},
                                     {"GIT_ASKPASS", "GIT_ASKPASS", ""},
                                     {"core.askPass", "", "[core]\n\taskPass"},
                                     {"credential.helper", "", "[credential]\n\thelper"},
                                     {"credential.<url>.helper", "", "[credential \"{url}\"]\n\thelper"}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    LibraryOrigin origin(quaverlin::testing::BasicCredentials{"x", "secret"});
    TempDir tools;
    const auto asked = tools.path() / "asked";
    const auto program = tools.path() / "program";
    // As a helper it answers with the credentials the remote wants.
    std::ofstream(program) << "#!/bin/sh\ncat >/dev/null\necho \"$1\" >> '" << asked.string() << "'\n"
                           << "case \"$1\" in get) printf 'username=x\\npassword=secret\\n' ;; store|erase) ;; "
                              "*) echo x ;; esac\n";
    fs::permissions(program, fs::perms::owner_all);
    const auto config = tools.path() / "gitconfig";
    std::ofstream(config) << (route.variable.empty()
                                  ? fmt::format(fmt::runtime(route.key), fmt::arg("url", origin.server->url("lib.git"))) +
                                        " = " + program.string() + "\n"
                                  : "");
    quaverlin::testing::ScopedEnv env;
    env.set("GIT_CONFIG_GLOBAL", config.string());
    if (!route.variable.empty()) env.set(route.variable, program.string());

    TempDir data;
    const auto destination = data.path() / "lib" / "1.0.0";
    auto cloned = clone_shallow({"v1.0.0", "1.0.0"}, origin.server->url("lib.git"), destination);
    ASSERT_FALSE(cloned);
    EXPECT_TRUE(cloned.error().starts_with("git clone failed: ")) << cloned.error();
    EXPECT_EQ(file_text(asked), "");
    EXPECT_TRUE(origin.server->credential_attempts().empty());
    EXPECT_FALSE(origin.server->requests().empty()) << "the remote was asked";
  }
}

constexpr const char* kKilledFetchData = "QUAVERLIN_TEST_KILLED_FETCH_DATA";

// Disabled in ordinary runs; run as a process of its own by the test below:
// starts a fetch whose remote never answers and, once the clone waits on it,
// ends with SIGKILL, as a crash or a forced quit would end the program.
TEST(DISABLED_KilledFetchHelper, DiesWhileTheCloneRuns) {
  const char* data = std::getenv(kKilledFetchData);
  if (data == nullptr) GTEST_SKIP() << "helper process only";
  http_fetch::allow_loopback_http_for_testing(true);
  LibraryOrigin origin;
  origin.server->stall(true);
  quaverlin::testing::StaticHttpServer registry;
  registry.set("/npm/lib", R"({"repository":")" + origin.server->url("lib.git") + R"("})");
  const auto base = registry.url();
  const RegistryEndpoints endpoints{base + "/npm", base + "/pypi", base + "/maven", base + "/nuget", base + "/gems"};
  const fs::path data_dir = data;
  std::thread([=] { (void)fetch_library_source(data_dir, data_dir / "project", "lib", "1.0.0", endpoints, {}); })
      .detach();
  for (int i = 0; i < 6000 && origin.server->held_requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (origin.server->held_requests().empty()) ::_exit(3);
  ::kill(::getpid(), SIGKILL);
}

// The program ends (SIGKILL, and its git with it) while a library's clone
// runs: the next call does not answer with what that clone left, and
// removes it.
TEST(FetchCutShort, WhatAKilledCloneLeftIsNeverServed) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  TempDir scratch;
  const auto data = scratch.path() / "data";
  fs::create_directories(scratch.path() / "tmp");
  platform::ProcessSpec helper{.program = std::string(self, static_cast<std::size_t>(length)),
                               .args = {"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=DISABLED_KilledFetchHelper.*"}};
  helper.env[kKilledFetchData] = data.string();
  // The helper's own folders, never removed by it, go with this test's.
  helper.env["TMPDIR"] = (scratch.path() / "tmp").string();
  helper.timeout = std::chrono::seconds(120);
  const auto output = platform::run_process(helper);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  ASSERT_EQ(output->signal, SIGKILL) << output->status_text() << "\n" << output->stdout_text << output->stderr_text;

  const auto library = data / "library-sources" / "Npm" / "lib";
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(library)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(fs::exists(left[0] / ".git")) << "the clone was under way";

  const std::string nowhere = "http://127.0.0.1:1";
  auto again = fetch_library_source(data, data / "project", "lib", "1.0.0",
                                    RegistryEndpoints{nowhere, nowhere, nowhere, nowhere, nowhere}, {});
  ASSERT_FALSE(again) << "answered with " << again->checkout;
  EXPECT_EQ(again.error(),
            "Could not find source repository for 'lib': no package registry could be reached. Is this machine "
            "offline?");
  EXPECT_TRUE(fs::is_empty(library));
}

// An eviction that runs while a version is being cloned leaves that clone
// alone, and removes what is free: an older version, and what a clone cut
// short left.
TEST_F(Registries, AnEvictionDuringAFetchLeavesTheCloneAlone) {
  LibraryOrigin origin;
  TempDir data;
  const auto cache = data.path() / "library-sources";
  make_versions(cache, {{"Npm/old/1", 100}});
  touch(cache / "Npm" / "gone" / "1..incoming-abc" / ".git" / "HEAD", 10);
  server.set("/npm/lib", R"({"repository":")" + origin.server->url("lib.git") + R"("})");
  origin.server->stall(true);
  auto fetching = std::async(std::launch::async, [&] {
    return fetch_library_source(data.path(), data.path() / "project", "lib", "1.0.0", endpoints(), {});
  });
  for (int i = 0; i < 6000 && origin.server->held_requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(origin.server->held_requests().empty()) << "the clone never reached its remote";
  evict_cache(cache, 0);
  EXPECT_FALSE(fs::exists(cache / "Npm" / "old"));
  EXPECT_FALSE(fs::exists(cache / "Npm" / "gone"));
  origin.server->stall(false);
  auto fetched = fetching.get();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(file_text(fetched->checkout / "lib.js"), "released\n");
  EXPECT_TRUE(is_cached(cache, E::Npm, "lib", "1.0.0"));
}

}  // namespace
}  // namespace quaverlin::library_sources
