/*
 * Gathers source files from fixed places on this machine and joins them into one text. A language
 * first becomes an ordered list of paths, and files are then read from its front until enough
 * lines are held. A folder that is absent adds nothing, so the text can be shorter than asked, or
 * empty.
 */
#include "bench_support/real_sources.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quaverlin::bench {

namespace fs = std::filesystem;

namespace {

// The npm packages of the source tree (benchmarks run from the build folder).
fs::path npm_modules(std::string_view package) {
  return fs::path(QUAVERLIN_SOURCE_DIR) / "npm" / std::string(package) / "node_modules";
}

// `skip` is looked for in the whole path, folders included, not just in the file's name.
std::vector<fs::path> files_under(const fs::path& root, std::string_view extension, std::string_view skip = {}) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    if (it->path().extension() != extension) continue;
    if (!skip.empty() && path.find(skip) != std::string::npos) continue;
    out.push_back(it->path());
  }
  // Directory iteration has no set order; sorting keeps the text the same from run to run over the
  // same files.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> sources_of(std::string_view language) {
  std::vector<fs::path> out;
  auto add = [&out](std::vector<fs::path> more) { out.insert(out.end(), more.begin(), more.end()); };
  if (language == "python") {
    for (const char* root : {"/usr/lib/python3.13", "/usr/lib/python3.12", "/usr/lib/python3.11"}) {
      add(files_under(root, ".py", "/test"));
      // The newest version that has files is used alone, so two libraries are never mixed.
      if (!out.empty()) break;
    }
  } else if (language == "typescript") {
    for (auto& f : files_under(npm_modules("frontend") / "@xterm" / "xterm" / "src", ".ts")) {
      const std::string name = f.filename().string();
      // Both endings also have the extension ".ts", so the search above lets them through.
      if (!name.ends_with(".test.ts") && !name.ends_with(".d.ts")) out.push_back(f);
    }
  } else if (language == "c") {
    const fs::path modules = npm_modules("tree_sitter");
    add(files_under(modules / "tree-sitter" / "vendor" / "tree-sitter" / "lib" / "src", ".c"));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(modules, ec)) {
      if (fs::exists(entry.path() / "src" / "scanner.c")) out.push_back(entry.path() / "src" / "scanner.c");
    }
    add(files_under("/usr/include", ".h"));
  }
  return out;
}

}  // namespace

std::string real_source_text(std::string_view language, int lines) {
  std::string out;
  int count = 0;
  // Whole files only: a file cut in the middle of a string or a block would
  // not parse, and no user's file is cut so.
  for (const auto& file : sources_of(language)) {
    // Tested between files only: asked for 100 lines, files of 60 and 70 give 130.
    if (count >= lines) break;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line); ++count) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::string_view real_source_extension(std::string_view language) {
  if (language == "python") return "py";
  if (language == "typescript") return "ts";
  return "c";
}

}  // namespace quaverlin::bench
