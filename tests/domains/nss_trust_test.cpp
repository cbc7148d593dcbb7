/*
 * Checks how Firefox profiles are found and given the local CA, from parsing profiles.ini text to
 * a set-up that writes through certutil. The tests that need files build a home folder and its
 * profiles in a temporary directory. The set-up test points HOME there, compares the reported
 * status before and after, and then asks certutil itself what each database holds.
 */
#include "domains/nss_trust.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "domains/certificates.hpp"
#include "domains/domain_system.hpp"
#include "domains/firefox_profiles.hpp"
#include "domains/nss_trust_memo.hpp"
#include "domains/trust.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "support/io_thread.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

namespace fs = std::filesystem;

// A home folder with Firefox's profiles.ini, listing the profiles added.
struct FirefoxHome {
  explicit FirefoxHome(const quaverlin::testing::TempDir& dir) : home(dir / "home"), root(home / ".mozilla" / "firefox") {
    fs::create_directories(root);
  }
  // A profile folder, listed as `path` (relative to the root or absolute).
  fs::path add(const std::string& path, bool relative) {
    // The text of earlier entries is kept in ini and the whole file is written again on each call,
    // so sections are numbered from 0 in the order added: the second call leaves [Profile0] and
    // [Profile1].
    ini += fmt::format("[Profile{}]\nName=p{}\nIsRelative={}\nPath={}\n\n", listed, listed, relative ? 1 : 0, path);
    ++listed;
    std::ofstream(root / "profiles.ini") << "[General]\nStartWithLastProfile=1\n\n" << ini;
    const fs::path folder = relative ? root / path : fs::path(path);
    fs::create_directories(folder);
    return folder;
  }

  fs::path home;
  fs::path root;
  std::string ini;
  int listed = 0;
};

// An error result means certutil could not be run; a run that failed is a value whose success() is
// false. Callers have to check both.
Result<platform::ProcessOutput> certutil(std::vector<std::string> args) {
  return platform::run_process({.program = "certutil", .args = std::move(args)});
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void make_database(const fs::path& folder) {
  auto made = certutil({"-N", "--empty-password", "-d", "sql:" + folder.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().display());
}

// False also when certutil cannot run, which is why the test that relies on it is skipped without
// certutil.
bool holds_ca(const fs::path& folder) {
  auto listed = certutil({"-L", "-d", "sql:" + folder.string(), "-n", std::string(ca_common_name)});
  return listed && listed->success();
}

TEST(NssTrustTest, ProfilesIniListsTheProfileFolders) {
  const fs::path root = "/home/u/.mozilla/firefox";
  const std::string text =
      "[Install4F96D1932A9F858E]\r\nDefault=install.default\r\nLocked=1\r\n\r\n"
      "[Profile1]\r\nName=default\r\nIsRelative=1\r\nPath=abc.default\r\n\r\n"
      "; a comment\n[Profile0]\nName=elsewhere\nIsRelative=0\nPath=/data/ff/work\nDefault=1\n\n"
      "[Profile2]\nIsRelative=0\nPath=relative-but-said-absolute\n\n"
      "[Profile3]\nName=no path\nIsRelative=1\n\n"
      "[General]\nPath=not-a-profile\nIsRelative=1\n\n"
      "[Profile4]\n  Path = spaced.default \nIsRelative=1";
  // The order is that of the text, so Profile1 comes before Profile0. Dropped are the sections
  // that are no profile, the profile without a Path and the one whose Path is relative although
  // IsRelative is 0. CRLF line ends, spaces around the key and value, and a last line without a
  // newline are all accepted.
  EXPECT_EQ(profiles_ini_paths(text, root),
            (std::vector<fs::path>{root / "abc.default", "/data/ff/work", root / "spaced.default"}));
}

// Only a profile whose database is there, and whose database files are no
// links, is written to; one folder named twice counts once.
TEST(NssTrustTest, FirefoxProfilesAreTheListedFoldersHoldingTheirOwnDatabase) {
  quaverlin::testing::TempDir dir;
  FirefoxHome firefox(dir);
  const fs::path good = firefox.add("good.default", true);
  // The content is no real database: for the listing it is enough that the file is there and is no
  // link.
  std::ofstream(good / "cert9.db") << "db";
  std::ofstream(good / "key4.db") << "db";
  // This and the next entry are other names for good.default, one absolute and one through "..".
  // Both lead to the same canonical folder, so the expected list has it once.
  firefox.add(good.string(), false);
  firefox.add("../firefox/good.default", true);
  firefox.add("fresh.default", true);  // never opened: no database
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "cert9.db") << "db";
  fs::create_symlink(elsewhere / "cert9.db", firefox.add("linked.default", true) / "cert9.db");
  const fs::path linked_key = firefox.add("linked-key.default", true);
  std::ofstream(linked_key / "cert9.db") << "db";
  // Here cert9.db is the profile's own file and only key4.db is a link, which is enough to leave
  // the profile out.
  fs::create_symlink(elsewhere / "cert9.db", linked_key / "key4.db");
  const fs::path outside = dir / "outside-profile";
  // The comma operator creates the folder first, since an ofstream does not create missing parent
  // folders.
  std::ofstream((fs::create_directories(outside), outside / "cert9.db")) << "db";
  firefox.add(outside.string(), false);
  EXPECT_EQ(firefox_profile_databases(firefox_profile_roots(firefox.home)),
            (std::vector<fs::path>{fs::canonical(good), fs::canonical(outside)}));

  // Without certutil nothing is added, and every profile is said to lack the CA.
  const NssTrustMemo memo(
      NssDatabase{dir / "nssdb", "quaverlin-test-no-certutil", firefox_profile_roots(firefox.home)});
  auto manager = CertificateManager::load_or_create(dir / "data");
  ASSERT_TRUE(manager.has_value());
  const std::string ca = manager->read_ca_cert().value();
  auto added = memo.add_if_missing(ca);
  ASSERT_TRUE(added.has_value()) << added.error().display();
  // A missing certutil is a successful result holding false, not an error.
  EXPECT_FALSE(*added);
  EXPECT_EQ(memo.firefox_profiles_missing(ca),
            (std::vector<std::string>{fs::canonical(good).string(), fs::canonical(outside).string()}));
}

// Firefox reads neither the system's anchors nor ~/.pki/nssdb: the set-up
// adds the CA to each profile's own database, and the status says which
// profiles lack it until then.
TEST(NssTrustTest, FirefoxProfilesGetCa) {
  if (!platform::find_executable("certutil")) GTEST_SKIP() << "certutil is not installed here";
  if (any_local_ca_anchor() || check_dns_rule()) GTEST_SKIP() << "this machine already trusts a Quaverlin CA";
  quaverlin::testing::TempDir dir;
  FirefoxHome firefox(dir);
  const fs::path profile = firefox.add("abc.default-esr", true);
  make_database(profile);
  // A database that a profile's link leads to stays as it was.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  make_database(elsewhere);
  // The link leads to a working database, so a write that followed it would show up in elsewhere
  // at the end of the test.
  fs::create_symlink(elsewhere / "cert9.db", firefox.add("linked.default", true) / "cert9.db");

  quaverlin::testing::ScopedEnv env("HOME", firefox.home.string());
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  quaverlin::testing::IoThread io;
  // Port 0 lets the system choose, so the test needs neither the standard ports nor the right to
  // bind them.
  DomainSystem system(io.io(), dir / "data", DomainPorts{.dns = 0, .proxy = {0}});
  auto before = system.status(false);
  ASSERT_TRUE(before.has_value()) << before.error().display();
  // linked.default is not reported as lacking the CA, because a profile with a linked database is
  // not one the set-up would write to.
  EXPECT_EQ(before->firefox_profiles_missing, std::vector<std::string>{fs::canonical(profile).string()});

  auto set_up = system.setup(false);
  ASSERT_TRUE(set_up.has_value()) << set_up.error().display();
  system.stop();
  EXPECT_TRUE(holds_ca(profile));
  EXPECT_TRUE(set_up->firefox_profiles_missing.empty());
  EXPECT_TRUE(set_up->nss_installed);
  EXPECT_FALSE(holds_ca(elsewhere));
}

}  // namespace
}  // namespace quaverlin::domains
