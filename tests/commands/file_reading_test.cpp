// The two readers of a working-tree file as a web client calls them: a path
// that leads outside answers the same whether or not something exists there,
// and paths that name no file get a plain error, never a library's text.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace quaverlin::commands {
namespace {

class FileReadingTest : public ::testing::Test {
 protected:
  FileReadingTest() {
    app.show_project();
    outside = app.env().root() / "elsewhere";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret\n";
    std::filesystem::create_directories(app.repo().path() / "sub");
    std::filesystem::create_symlink(outside / "secret.txt", app.repo().path() / "link-existing");
    std::filesystem::create_symlink(outside / "absent.txt", app.repo().path() / "link-missing");
    std::filesystem::create_symlink(outside, app.repo().path() / "dir-out");
  }

  // The answer as JSON text, or "error: <text>".
  std::string remote(std::string_view command, const std::string& file_path) {
    std::string params = "{\"path\":";
    json::write_quoted(params, app.repo_path());
    params += ",\"file_path\":";
    json::write_quoted(params, file_path);
    params += "}";
    auto answer = app.table().dispatch_web_remote(app.state(), command, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  }

  testing::AppFixture app;
  std::filesystem::path outside;
};

TEST_F(FileReadingTest, OutsideAnswersTheSameWhetherOrNotTheFileExists) {
  const std::string denied = "error: Git error: Access denied: path is outside repository";
  for (const char* command : {"git_file_info", "git_read_binary_file"}) {
    for (const std::string file : {"../elsewhere/secret.txt", "../elsewhere/absent.txt", "link-existing",
                                   "link-missing", "dir-out/secret.txt", "dir-out/absent.txt",
                                   "sub/../../elsewhere/absent.txt", "missing/../../elsewhere/secret.txt",
                                   "/etc/hostname", "/no/such/file"}) {
      EXPECT_EQ(remote(command, file), denied) << command << " " << file;
    }
    // Inside, a missing file is still reported as missing.
    EXPECT_EQ(remote(command, "absent.txt"),
              "error: Git error: Failed to resolve absent.txt: No such file or directory")
        << command;
  }
  EXPECT_EQ(remote("git_read_binary_file", "README.md"), "\"aGVsbG8K\"");
  EXPECT_EQ(remote("git_file_info", "README.md"), R"({"size":6,"is_binary":false})");
}

TEST_F(FileReadingTest, AnEmptyPathAFolderOrAPipeIsAPlainError) {
  for (const char* command : {"git_file_info", "git_read_binary_file"}) {
    for (const char* empty : {"", ".", "./", "sub/.."}) {
      EXPECT_EQ(remote(command, empty), "error: Git error: File path is empty") << command << " '" << empty << "'";
    }
  }
  EXPECT_EQ(remote("git_read_binary_file", "sub"), "error: Git error: Failed to read sub: Is a directory");
  // A named pipe is no file to read: the request must not wait for a writer.
  ASSERT_EQ(::mkfifo((app.repo().path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(remote("git_read_binary_file", "pipe"), "error: Git error: Failed to read pipe: not a regular file");
}

}  // namespace
}  // namespace quaverlin::commands
