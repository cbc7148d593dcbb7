/*
 * Checks sealing at three levels: a blob under a key given directly, the key file in a data
 * folder, and text sealed with that folder's key. Sealing text makes the key file when there is
 * none, while opening only loads it. The key tests therefore look at the file itself: its size,
 * its permissions, and whether it was made, kept or left absent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "secrets/secrets.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::secrets {
namespace {

Key key_of(std::uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

TEST(SealedBlob, OpensOnlyUnderItsKeyAndUnchanged) {
  const Key key = key_of(7);
  auto blob = seal_blob(key, "ghp_secret");
  ASSERT_TRUE(blob.has_value());
  // The overhead is 28 bytes whatever the text: 10 bytes become 38, and an empty text becomes 28.
  EXPECT_EQ(blob->size(), std::string("ghp_secret").size() + 28);
  EXPECT_EQ(open_blob(key, *blob).value(), "ghp_secret");

  auto again = seal_blob(key, "ghp_secret");
  EXPECT_NE(*again, *blob);  // a fresh nonce each time
  EXPECT_EQ(open_blob(key, *again).value(), "ghp_secret");

  EXPECT_EQ(open_blob(key_of(8), *blob).error().text(), "Decryption failed (wrong machine or tampered data)");
  // Flipping one bit in each byte in turn shows that no part of the blob, its overhead included,
  // can change unnoticed.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string tampered = *blob;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    EXPECT_FALSE(open_blob(key, tampered).has_value()) << "byte " << i;
  }
}

TEST(SealedBlob, EmptyAndShortBlobs) {
  const Key key = key_of(1);
  auto empty = seal_blob(key, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(open_blob(key, *empty).value(), "");
  EXPECT_EQ(open_blob(key, std::string(11, 'x')).error().text(), "Encrypted blob too short");
  // Only blobs under 12 bytes are reported as too short; from 12 to 27 they are still smaller than
  // any sealed blob, but fail as a decryption.
  for (std::size_t n : {12u, 20u, 27u}) {
    EXPECT_EQ(open_blob(key, std::string(n, 'x')).error().text(), "Decryption failed (wrong machine or tampered data)");
  }
}

TEST(KeyFile, MadeOnceForTheOwnerOnlyAndReused) {
  testing::TempDir dir;
  // This subfolder does not exist yet, so the call has to make it, open to its owner only, along
  // with the key.
  const auto data_dir = dir / "data";
  auto first = load_or_create_key(data_dir);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto path = key_file_path(data_dir);
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(data_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(load_or_create_key(data_dir).value(), *first);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir), {}), 1);
}

TEST(KeyFile, ConcurrentFirstUsesAgreeOnOneKey) {
  testing::TempDir dir;
  std::vector<Key> keys(8);
  // The count must equal the number of threads, or they wait here forever.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto k = load_or_create_key(dir.path());
      ASSERT_TRUE(k.has_value());
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed;
      // the keys are read after the joins.
      keys[i] = *k;
    });
  }
  for (auto& t : threads) t.join();
  for (const Key& k : keys) EXPECT_EQ(k, keys.front());
}

TEST(KeyFile, ADamagedKeyFileIsAnErrorNotReplaced) {
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so all 5 bytes are on disk before
  // the key is loaded.
  std::ofstream(key_file_path(dir.path())) << "short";
  auto k = load_or_create_key(dir.path());
  ASSERT_FALSE(k.has_value());
  EXPECT_NE(k.error().text().find("damaged"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(key_file_path(dir.path())), 5u);
}

TEST(SealedText, MarkedSealedAndClearValuesPassThrough) {
  testing::TempDir dir;
  auto sealed = seal("glpat-abc", dir.path());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(is_sealed(*sealed));
  EXPECT_EQ(sealed->find("glpat"), std::string::npos);
  EXPECT_EQ(unseal(*sealed, dir.path()).value(), "glpat-abc");
  EXPECT_EQ(unseal("plain-old-token", dir.path()).value(), "plain-old-token");

  // Another data folder has another key: the value cannot be opened there.
  testing::TempDir elsewhere;
  // Opening makes no key, so without this line the failure would be a missing key file, not a
  // wrong key.
  ASSERT_TRUE(load_or_create_key(elsewhere.path()).has_value());
  EXPECT_EQ(unseal(*sealed, elsewhere.path()).error().text(), "Decryption failed (wrong machine or tampered data)");

  auto b64 = seal_to_base64("[]", dir.path());
  ASSERT_TRUE(b64.has_value());
  // This form carries no mark, so it has to be opened with `open_from_base64`.
  EXPECT_FALSE(is_sealed(*b64));
  EXPECT_EQ(open_from_base64(*b64, dir.path()).value(), "[]");
}

// A data folder restored without its key file: opening fails and makes no
// key, so the old key file can still be put back and values sealed later are
// sealed under it, not under a stray new one.
TEST(SealedText, OpeningWithoutTheKeyFileFailsAndMakesNoKey) {
  testing::TempDir dir;
  const auto sealed = seal("glpat-abc", dir.path()).value();
  const auto b64 = seal_to_base64("[]", dir.path()).value();
  const auto key = key_file_path(dir.path());
  // `remove` is true only if the file existed, which also shows that sealing made it.
  ASSERT_TRUE(std::filesystem::remove(key));

  auto opened = unseal(sealed, dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().text().find("missing"), std::string::npos) << opened.error().text();
  EXPECT_FALSE(open_from_base64(b64, dir.path()).has_value());
  EXPECT_FALSE(load_key(dir.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(key));
}

}  // namespace
}  // namespace quaverlin::secrets
