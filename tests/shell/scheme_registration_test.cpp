#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/scheme_registration.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::shell {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in xdg-mime: records its arguments, answers a query with the file
// "answer" and ends `default` with the status in the file "status".
class SchemeDefault : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.env().set("HOME", env_.home_dir().string());
    fs::create_directories(stub_dir_);
    fs::create_directories(empty_dir_);
    const fs::path root = env_.root();
    std::ofstream(stub_dir_ / "xdg-mime") << "#!/bin/sh\n"
                                          << "echo \"$*\" >> '" << (root / "calls").string() << "'\n"
                                          << "if [ \"$1\" = query ]; then cat '" << (root / "answer").string()
                                          << "' 2>/dev/null; exit 0; fi\n"
                                          << "exit $(cat '" << (root / "status").string() << "' 2>/dev/null || echo 0)\n";
    fs::permissions(stub_dir_ / "xdg-mime", fs::perms::owner_all);
  }

  Result<void> register_with_path(const std::string& path) {
    env_.env().set("PATH", path);
    return register_deep_link_scheme(env_.xdg_data_home(), "/opt/quaverlin/quaverlin");
  }

  // The calls made since the last look.
  std::string calls() {
    std::string text = read_text(env_.root() / "calls");
    fs::remove(env_.root() / "calls");
    return text;
  }

  testing::TempEnv env_;
  const fs::path stub_dir_ = env_.root() / "stub-bin";
  const fs::path empty_dir_ = env_.root() / "empty-bin";
};

TEST_F(SchemeDefault, IsSetAgainUntilXdgMimeNamesTheEntry) {
  const std::string stub_path = stub_dir_.string() + ":/usr/bin:/bin";
  const std::string query = "query default x-scheme-handler/quaverlin\n";
  const std::string set_default = "default com.quaverlin.desktop.desktop x-scheme-handler/quaverlin\n";

  // First start without xdg-utils: the entry is written, nothing is asked.
  ASSERT_TRUE(register_with_path(empty_dir_.string()));
  EXPECT_EQ(calls(), "");

  // Installed later, and failing once: the entry is the same, still it is asked.
  std::ofstream(env_.root() / "status") << "1\n";
  EXPECT_FALSE(register_with_path(stub_path));
  EXPECT_EQ(calls(), query + set_default);

  std::ofstream(env_.root() / "status") << "0\n";
  ASSERT_TRUE(register_with_path(stub_path));
  EXPECT_EQ(calls(), query + set_default);

  // In place: only asked.
  std::ofstream(env_.root() / "answer") << "com.quaverlin.desktop.desktop\n";
  ASSERT_TRUE(register_with_path(stub_path));
  EXPECT_EQ(calls(), query);
}

}  // namespace
}  // namespace quaverlin::shell
