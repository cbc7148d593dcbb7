// The tools read the project's working configuration document only when a
// regular file stands there: a repository may track it as a link to any
// file of the user's.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mcp/git_workflow_tools.hpp"
#include "mcp_fixture.hpp"

namespace quaverlin::mcp::testing {
namespace {

namespace fs = std::filesystem;

TEST(ProjectConfigLink, AWorkingDocumentThatIsALinkIsNotRead) {
  McpFixture f;
  const fs::path outside = f.env_.root() / "outside.yaml";
  std::ofstream(outside) << "git:\n  integration_mode: merge\n";
  const fs::path document = f.project.bare / ".zorv" / "project.yaml";
  fs::create_directories(document.parent_path());
  fs::create_symlink(outside, document);
  EXPECT_FALSE(is_direct_merge_project(f.state(), f.project_id));

  fs::remove(document);
  fs::copy_file(outside, document);
  EXPECT_TRUE(is_direct_merge_project(f.state(), f.project_id)) << "a regular file is read";
}

}  // namespace
}  // namespace quaverlin::mcp::testing
