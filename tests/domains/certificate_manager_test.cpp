/*
 * Drives the certificate authority through real files in a temporary directory and has the openssl
 * program judge the results, so that the verdict does not rest on the code under test.
 * load_or_create makes the CA pair under ca/ when there is none and reads it afterwards; issue
 * signs and writes a pair under certs/, while get_or_issue first looks for a stored pair listing
 * the same names. Several tests overwrite, rename or link those files between two calls, then
 * check what was accepted and what was left untouched on disk.
 */
#include "domains/certificate_manager.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Joins both outputs because "openssl verify" prints its OK on one and its errors on the other.
// The exit status is not looked at, so callers must judge by the text or by the file that should
// have been written.
std::string openssl(std::vector<std::string> args) {
  auto out = platform::run_process({.program = "openssl", .args = std::move(args)});
  EXPECT_TRUE(out.has_value());
  return out ? out->stdout_text + out->stderr_text : "";
}

TEST(CertificateManager, CreatesTheCaWithNameConstraintsAndAnOwnerOnlyKey) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value()) << manager.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "certs"));
  EXPECT_TRUE(manager->ca_cert_exists());
  struct stat st {};
  ASSERT_EQ(::stat(manager->ca_key_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 is read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(slurp(manager->ca_cert_path()).find("\r\n"), std::string::npos);

  std::string text = openssl({"x509", "-noout", "-text", "-in", manager->ca_cert_path().string()});
  // This and the searches below follow the openssl tool's own spelling, such as the spaces round
  // the equals sign.
  EXPECT_NE(text.find("Subject: CN = Quaverlin Local CA, O = Quaverlin"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos);
  // Critical matters here: a verifier that does not understand a critical extension has to refuse
  // the certificate, so the constraints cannot be silently passed over.
  EXPECT_NE(text.find("X509v3 Name Constraints: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:zorv"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
}

TEST(CertificateManager, LoadingKeepsTheFileAndIssuedCertificatesVerifyAgainstIt) {
  quaverlin::testing::TempDir dir;
  ASSERT_TRUE(CertificateManager::load_or_create(dir.path()).has_value());
  // Taken between the two loads: the second must read the pair the first one made. A new CA in its
  // place would leave earlier certificates without their issuer.
  const std::string before = slurp(dir / "ca" / "quaverlin-ca.crt");
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(slurp(manager->ca_cert_path()), before);

  auto issued = manager->issue({"a.zorv", "*.a.zorv"});
  ASSERT_TRUE(issued.has_value()) << issued.error().display();
  const std::string stem = domain_pair_stem({"a.zorv", "*.a.zorv"});
  // The stem is the first name with its dots as underscores, a hyphen and 12 more characters:
  // "a_zorv-" is 7 long, which makes 19. Those 12 keep apart lists that begin with the same name.
  EXPECT_TRUE(stem.starts_with("a_zorv-") && stem.size() == 19) << stem;
  EXPECT_EQ(issued->cert_path, dir / "certs" / (stem + ".crt"));
  EXPECT_EQ(issued->key_path, dir / "certs" / (stem + ".key"));
  std::string verify = openssl({"verify", "-CAfile", manager->ca_cert_path().string(), issued->cert_path.string()});
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  std::string text = openssl({"x509", "-noout", "-text", "-in", issued->cert_path.string()});
  EXPECT_NE(text.find("Subject: CN = a.zorv"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.zorv, DNS:*.a.zorv"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
  // A star is written as an underscore too, so "*.a.zorv" begins with two of them.
  EXPECT_TRUE(manager->issue({"*.a.zorv"})->cert_path.filename().string().starts_with("__a_zorv-"));
}

TEST(CertificateManager, RefusesNamesOutsideTheLocalNamespace) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  // Apart from the plain public name, these are near misses: the namespace as a leading label of a
  // public name, a final dot, a space, and a label that merely ends in the letters of the
  // namespace.
  for (const char* name : {"example.com", "zorv.example.com", "a.zorv.", "bad name.zorv", "a.xzorv"}) {
    auto r = manager->get_or_issue({name});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), error::ErrorCode::invalid_operation);
  }
  EXPECT_FALSE(fs::exists(dir / "certs" / "example_com.crt"));
  EXPECT_TRUE(manager->issue({"localhost", "web.localhost"}).has_value());
  // The subject and the file name both come from the first name, so an empty list has nothing to
  // build on and gets a message of its own.
  auto empty = manager->get_or_issue({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "No domains specified");

}

// The web remote is reached from a phone by this machine's address: the
// authority signs loopback and private network addresses, never a public one.
TEST(CertificateManager, SignsLoopbackAndPrivateAddressesOnly) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  // One list may mix names with IPv4 and IPv6 addresses.
  auto issued = manager->issue({"localhost", "127.0.0.1", "192.168.1.20", "10.1.2.3", "::1", "fd00::5"});
  ASSERT_TRUE(issued.has_value()) << issued.error().display();
  std::string verify = openssl({"verify", "-CAfile", manager->ca_cert_path().string(), issued->cert_path.string()});
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  std::string text = openssl({"x509", "-noout", "-text", "-in", issued->cert_path.string()});
  // Addresses must be listed as IP entries, not as DNS ones, because a client that connects by
  // address looks for it there.
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20"), std::string::npos) << text;
  for (const char* address : {"8.8.8.8", "172.32.0.1", "2001:db8::1"}) {
    auto refused = manager->issue({"localhost", address});
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation) << address;
  }
  // Signed with the key by other means for a public address: the constraints reject it.
  const auto rogue = dir / "rogue-ip.crt";
  // With -CA and -CAkey the request is signed by the authority and not by its own new key, which
  // goes round the manager's checks and leaves the constraints in the CA certificate as the sole
  // barrier.
  openssl({"req", "-new", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           (dir / "rogue-ip.key").string(), "-subj", "/CN=8.8.8.8", "-addext", "subjectAltName=IP:8.8.8.8", "-CA",
           manager->ca_cert_path().string(), "-CAkey", manager->ca_key_path().string(), "-out", rogue.string()});
  // The helper ignores openssl's exit status, so a signing that failed is caught here and not
  // mistaken for a refusal below.
  ASSERT_TRUE(fs::exists(rogue));
  verify = openssl({"verify", "-CAfile", manager->ca_cert_path().string(), rogue.string()});
  EXPECT_NE(verify.find("permitted subtree violation"), std::string::npos) << verify;
}

TEST(CertificateManager, NameConstraintsRejectACertificateSignedOutsideThem) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  // Signed with the CA key by other means, as a thief of the key would.
  const auto rogue = dir / "rogue.crt";
  openssl({"req", "-new", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           (dir / "rogue.key").string(), "-subj", "/CN=example.com", "-addext", "subjectAltName=DNS:example.com",
           "-CA", manager->ca_cert_path().string(), "-CAkey", manager->ca_key_path().string(), "-out",
           rogue.string()});
  ASSERT_TRUE(fs::exists(rogue));
  std::string verify = openssl({"verify", "-CAfile", manager->ca_cert_path().string(), rogue.string()});
  // The missing OK alone would also fit an openssl that failed for some other reason; the next
  // check pins the refusal to the constraints.
  EXPECT_EQ(verify.find(": OK"), std::string::npos) << verify;
  EXPECT_NE(verify.find("permitted subtree violation"), std::string::npos) << verify;
}

TEST(CertificateManager, ReusesAStoredCertificateAndReportsGarbage) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  auto first = manager->get_or_issue({"web.zorv"});
  ASSERT_TRUE(first.has_value());
  auto second = manager->get_or_issue({"web.zorv"});
  ASSERT_TRUE(second.has_value());
  // Equal text shows that the stored pair was read back, since a certificate signed anew would
  // normally differ at least in its ECDSA signature.
  EXPECT_EQ(first->cert_pem, second->cert_pem);

  {
    // The stream is a temporary, destroyed at the end of this statement, so the text has reached
    // the file before the next call reads it. The other overwrites in these tests rely on the
    // same.
    std::ofstream(first->cert_path, std::ios::trunc) << "garbage";
  }
  // A stored file that does not parse is reported, not quietly replaced: the call fails and the
  // damaged text stays where it was.
  auto broken = manager->get_or_issue({"web.zorv"});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("Failed to parse PEM"), std::string::npos);
  EXPECT_EQ(slurp(first->cert_path), "garbage");
}

// A later request sharing the first name, or with a first name written to
// the same file name, gets the names it asked for.
TEST(CertificateManager, AStoredCertificateAnswersOnlyForTheNamesItLists) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  auto alt_names = [&](const IssuedCertificate& issued) {
    return openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", issued.cert_path.string()});
  };
  struct Case {
    std::vector<std::string> domains;
    std::string listed;
  };
  // The rows run in order in one directory. The second shares its first name with the first, and
  // "*.app.zorv" and "_.app.zorv" both turn into "__app_zorv", so a lookup by the first name alone
  // would hand out the wrong certificate.
  for (const auto& [domains, listed] : std::vector<Case>{
           {{"api.app.zorv", "app.zorv"}, "DNS:api.app.zorv, DNS:app.zorv"},
           {{"api.app.zorv", "admin.app.zorv"}, "DNS:api.app.zorv, DNS:admin.app.zorv"},
           {{"*.app.zorv"}, "DNS:*.app.zorv"},
           {{"_.app.zorv"}, "DNS:_.app.zorv"},
       }) {
    auto issued = manager->get_or_issue(domains);
    ASSERT_TRUE(issued.has_value()) << domains.front() << ": " << issued.error().display();
    // The line break closes the list, so a certificate with a further name at the end would not
    // match.
    EXPECT_NE(alt_names(*issued).find(listed + "\n"), std::string::npos) << alt_names(*issued);
    EXPECT_EQ(issued->cert_path.filename(), domain_pair_stem(domains) + ".crt");
  }
  // A name given twice counts once: this request must find the pair stored by the second row
  // above.
  auto same = manager->get_or_issue({"api.app.zorv", "admin.app.zorv", "admin.app.zorv"});
  auto again = manager->get_or_issue({"api.app.zorv", "admin.app.zorv"});
  ASSERT_TRUE(same && again);
  EXPECT_EQ(same->cert_pem, again->cert_pem);
  // A refused name is refused even when a stored pair has its file name.
  ASSERT_TRUE(manager->get_or_issue({"a._.zorv"}).has_value());
  // Both first names turn into "a___zorv", so the request has to be checked before a stored file
  // can answer it. A star is accepted as the leading label, as in "*.app.zorv", but not in the
  // middle.
  auto refused = manager->get_or_issue({"a.*.zorv"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
}

// Two lists that share their first name each keep a pair of their own, and a
// pair stored under the first name alone, as pairs once were, is still found
// for its very names and never written again.
TEST(CertificateManager, ListsSharingTheirFirstNameKeepAPairEach) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  const std::vector<std::string> x{"a.app.zorv", "x.zorv"};
  const std::vector<std::string> y{"a.app.zorv", "y.zorv"};
  auto for_x = manager->get_or_issue(x);
  auto for_y = manager->get_or_issue(y);
  ASSERT_TRUE(for_x && for_y);
  EXPECT_NE(for_x->cert_path, for_y->cert_path);
  // Asked again once both pairs exist, so a second write that displaced the first would show. The
  // key is compared as well, because a certificate beside another pair's key is of no use in a
  // handshake.
  for (const auto& [domains, first] : {std::pair{x, *for_x}, std::pair{y, *for_y}}) {
    auto again = manager->get_or_issue(domains);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->cert_pem, first.cert_pem) << domains.back();
    EXPECT_EQ(again->key_pem, first.key_pem) << domains.back();
    EXPECT_EQ(slurp(first.cert_path), first.cert_pem) << domains.back();
  }

  // Under the old name: the pair of x.
  const fs::path old_cert = dir / "certs" / "a_app_zorv.crt";
  const fs::path old_key = dir / "certs" / "a_app_zorv.key";
  fs::rename(for_x->cert_path, old_cert);
  fs::rename(for_x->key_path, old_key);
  auto old = manager->get_or_issue(x);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->cert_path, old_cert);
  EXPECT_EQ(old->cert_pem, for_x->cert_pem);
  // This list begins with the same name, but the certificate in the old file lists x.zorv and not
  // z.zorv, so it must neither be returned nor overwritten.
  auto other = manager->get_or_issue({"a.app.zorv", "z.zorv"});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->cert_path, old_cert);
  EXPECT_EQ(slurp(old_cert), for_x->cert_pem);

  // A link where a pair goes is replaced, not written through.
  const fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "kept";
  // Creating a link fails where a file already stands, so the key has to go first.
  fs::remove(for_y->key_path);
  fs::create_symlink(outside, for_y->key_path);
  // Calls issue and not get_or_issue in order to force a write. If that write followed the link,
  // the private key would land in outside.txt.
  ASSERT_TRUE(manager->issue(y).has_value());
  EXPECT_EQ(slurp(outside), "kept");
  EXPECT_FALSE(fs::is_symlink(for_y->key_path));
}

TEST(CertificateManager, ACorruptedKeyFailsLoading) {
  quaverlin::testing::TempDir dir;
  ASSERT_TRUE(CertificateManager::load_or_create(dir.path()).has_value());
  {
    std::ofstream(dir / "ca" / "quaverlin-ca.key", std::ios::trunc) << "not a key";
  }
  auto r = CertificateManager::load_or_create(dir.path());
  // The certificate is still intact, so a new key made in place of the damaged one would not
  // belong to it; the load has to fail instead.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Failed to load CA key: "), std::string::npos);
}

// A CA certificate made with openssl from `key_args` ("-key <file>" or a new
// key), with the extensions given besides the basic constraints (CA:TRUE,
// unless `ca` is false).
std::string openssl_ca(const quaverlin::testing::TempDir& dir, std::vector<std::string> key_args,
                       const std::string& extensions, bool ca = true) {
  const fs::path config = dir / "ca.cnf";
  // The given extensions come last and so fall into the [ext] section; each must be a full line of
  // it.
  std::ofstream(config, std::ios::trunc)
      << "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n[dn]\nCN = Quaverlin Local CA\n"
         "O = Quaverlin\n[ext]\nkeyUsage = critical,keyCertSign,cRLSign\n"
      << "basicConstraints = critical,CA:" << (ca ? "TRUE" : "FALSE") << "\n"
      << extensions;
  const fs::path out = dir / "made-ca.crt";
  // Every call writes to the same path, so the old file is removed first; otherwise a failed run
  // would return the certificate of the call before.
  fs::remove(out);
  std::vector<std::string> args{"req", "-x509", "-config", config.string(), "-days", "30", "-out", out.string()};
  args.insert(args.end(), key_args.begin(), key_args.end());
  openssl(args);
  EXPECT_TRUE(fs::exists(out)) << extensions;
  return slurp(out);
}

// The certificate file is what root installs into the system's trust and
// what phones are shown: a file that is not the CA key's own constrained
// certificate fails the load and stays as it is, for the user to see.
TEST(CertificateManager, ACaFileThatIsNotTheKeysOwnFailsLoading) {
  quaverlin::testing::TempDir dir;
  ASSERT_TRUE(CertificateManager::load_or_create(dir.path()).has_value());
  const fs::path cert_file = dir / "ca" / "quaverlin-ca.crt";
  const std::string genuine = slurp(cert_file);
  // Made with the CA's own key, a certificate passes the comparison of keys, which leaves its
  // constraints and its CA flag to be judged.
  const std::vector<std::string> own_key{"-key", (dir / "ca" / "quaverlin-ca.key").string()};
  const std::vector<std::string> new_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                         (dir / "other.key").string()};
  const std::string local = "nameConstraints = critical,permitted;DNS:zorv,permitted;DNS:localhost\n";
  struct Case {
    std::string name;
    std::string file;
    std::string reason;
  };
  // All rows are made before the loop, through one output file, which works because the helper
  // returns the text and not the path. The row that only excludes a name is refused because
  // constraints without a permitted part leave every other name allowed. The first row has both a
  // foreign key and no constraints, and its reason shows that the key is compared first.
  const std::vector<Case> cases{
      {"another root", openssl_ca(dir, new_key, ""), "its public key is not the CA key's"},
      {"another constrained root", openssl_ca(dir, new_key, local), "its public key is not the CA key's"},
      {"the key without constraints", openssl_ca(dir, own_key, ""), "no critical name constraints"},
      {"the key with constraints not critical",
       openssl_ca(dir, own_key, "nameConstraints = permitted;DNS:zorv\n"), "no critical name constraints"},
      {"the key for public names",
       openssl_ca(dir, own_key, "nameConstraints = critical,permitted;DNS:zorv,permitted;DNS:com\n"),
       "names outside the local ones"},
      {"the key, excluding only", openssl_ca(dir, own_key, "nameConstraints = critical,excluded;DNS:example.com\n"),
       "permit every name"},
      {"the key, not a CA", openssl_ca(dir, own_key, local, false), "not a CA certificate"},
      {"the genuine one and another root", genuine + openssl_ca(dir, new_key, ""), "2 certificates instead of one"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\r\nbm90\r\n-----END CERTIFICATE-----\r\n",
       "cannot be read as a certificate"},
  };
  for (const auto& [name, file, reason] : cases) {
    SCOPED_TRACE(name);
    {
      std::ofstream(cert_file, std::ios::trunc | std::ios::binary) << file;
    }
    auto loaded = CertificateManager::load_or_create(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().text().find("is not the certificate of the CA key ("), std::string::npos)
        << loaded.error().text();
    // Without the reason, a row could pass by being refused for something it was not meant to
    // test.
    EXPECT_NE(loaded.error().text().find(reason), std::string::npos) << loaded.error().text();
    EXPECT_EQ(slurp(cert_file), file);
  }
  {
    std::ofstream(cert_file, std::ios::trunc | std::ios::binary) << genuine;
  }
  // With the genuine bytes back the load succeeds again, so the refusals left the key usable too.
  EXPECT_TRUE(CertificateManager::load_or_create(dir.path()).has_value());
}

// An authority made before private addresses were permitted, whose
// constraints permit local names alone, is still the key's own.
TEST(CertificateManager, AnAuthorityWithTheNarrowerConstraintsOfOldStillLoads) {
  quaverlin::testing::TempDir dir;
  ASSERT_TRUE(CertificateManager::load_or_create(dir.path()).has_value());
  const fs::path cert_file = dir / "ca" / "quaverlin-ca.crt";
  // Constraints work per kind of name: permitting DNS names says nothing about addresses. Hence
  // the two exclusions, which cover the whole of IPv4 and IPv6. The check on loading must
  // therefore accept constraints narrower than those written today, not just equal ones.
  const std::string old = openssl_ca(dir, {"-key", (dir / "ca" / "quaverlin-ca.key").string()},
                                     "nameConstraints = critical,permitted;DNS:zorv,permitted;DNS:localhost,"
                                     "excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::\n");
  {
    std::ofstream(cert_file, std::ios::trunc | std::ios::binary) << old;
  }
  auto loaded = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto parsed = parse_certificates_pem(old);
  ASSERT_TRUE(parsed && parsed->size() == 1u);
  // Compared as a certificate and not as text, so a difference in the PEM's line ends does not
  // count.
  EXPECT_TRUE(pem_holds_certificate(loaded->read_ca_cert().value(), parsed->front().get()));
}

// What is trusted and shown is the file as it was checked: one written over
// it later is not.
TEST(CertificateManager, TheCheckedCertificateIsKeptWhateverIsWrittenOverTheFileLater) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  const std::string genuine = slurp(manager->ca_cert_path());
  EXPECT_EQ(manager->read_ca_cert().value(), genuine);
  // A well-formed root, so that reading the file again would give a believable answer and the
  // comparison below would catch it.
  const std::string other = openssl_ca(dir, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                             "-keyout", (dir / "other.key").string()},
                                       "");
  {
    std::ofstream(manager->ca_cert_path(), std::ios::trunc | std::ios::binary) << other;
  }
  EXPECT_EQ(manager->read_ca_cert().value(), genuine);
}

// The key is read once, with the certificate it is checked against: the
// proxy started later gets that key, whatever became of the file since.
TEST(CertificateManager, TheCheckedKeyIsKeptWhateverBecomesOfTheFileLater) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  const std::string genuine = slurp(manager->ca_key_path());
  auto certs = parse_certificates_pem(manager->read_ca_cert().value());
  ASSERT_TRUE(certs && certs->size() == 1u);
  // A valid key of the same kind: if the file were read again it would parse, and just the
  // comparison with the first text would tell.
  auto other = generate_p256_key();
  ASSERT_TRUE(other.has_value());
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // The rows build on each other: the second removes the file that the first has already
  // overwritten.
  const std::vector<Case> cases{
      {"another key written over it",
       [&] {
         std::ofstream(manager->ca_key_path(), std::ios::trunc | std::ios::binary)
             << private_key_pem(other->get()).value();
       }},
      {"the file removed", [&] { fs::remove(manager->ca_key_path()); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    change();
    auto key = manager->read_ca_key();
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(*key, genuine);
    auto parsed = parse_private_key_pem(*key);
    ASSERT_TRUE(parsed.has_value());
    // Ties the key handed out to the certificate read at the start, by the check that takes both.
    EXPECT_TRUE(check_ca_certificate(certs->front().get(), parsed->get()).has_value());
  }
}

}  // namespace
}  // namespace quaverlin::domains
