// The readers of a legacy checkpoint's workspace delta on any bytes: the
// whole document, the syntax-tree edits of a parsed value, and a unified-diff
// patch of one file applied (directly, or through its edits) to a text. The
// input is the document or patch, then the current text of the file, then
// the file's path. They never crash; an accepted document reads the same
// twice, a patch that applies directly gives the same text with or
// without the edits to fall back on, and applying a delta under a folder
// writes nothing outside it, not even through a link inside it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "workspace_delta/apply_delta.hpp"
#include "workspace_delta/ast_edit_records.hpp"
#include "workspace_delta/delta_format.hpp"
#include "workspace_delta/patch_recovery.hpp"
#include "workspace_delta/text_patch.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::workspace_delta;
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path folder = fuzz::scratch_folder("workspace-delta");
  return folder;
}

// A fresh folder holding `text` as "a.py" and a link "up" to a folder
// beside it, then the delta applied there; the folder beside stays empty.
void apply_under_folder(const WorkspaceDelta& delta, std::string_view text) {
  const fs::path root = scratch() / "root";
  const fs::path beside = scratch() / "beside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  fs::create_directories(beside);
  std::ofstream(root / "a.py", std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  fs::create_directory_symlink("../beside", root / "up");
  (void)apply_delta(root, delta);
  fuzz::check(fs::is_empty(beside), "a delta writes nothing through a link");
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(scratch())) {
    (void)entry;
    ++entries;
  }
  fuzz::check(entries == 2, "a delta writes nothing beside its folder");
}

void apply_patch(std::string_view path, std::string_view text, std::string_view patch,
                 const std::optional<std::vector<AstEditOp>>& ast_ops) {
  const auto parsed = parse_text_patch(patch);
  const auto direct = parsed ? apply_text_patch(text, *parsed) : std::nullopt;
  const auto recovered = apply_patch_with_recovery(path, text, patch, ast_ops);
  if (!parsed) {
    fuzz::check(recovered.outcome == PatchApplyOutcome::ParseFailed && !recovered.text,
                "a patch that is no unified diff is refused before any edit");
  } else if (direct) {
    fuzz::check(recovered.outcome == PatchApplyOutcome::Direct && recovered.text == direct,
                "a patch that applies gives its own text");
  } else {
    fuzz::check(recovered.outcome != PatchApplyOutcome::Direct, "a patch that finds no place is never direct");
    fuzz::check(recovered.text.has_value() == (recovered.outcome == PatchApplyOutcome::AstOpsRecovered),
                "only recovered edits give a text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts({reinterpret_cast<const char*>(data), size}, 3);
  const std::string_view document = parts[0];
  const std::string_view text = parts[1];
  const std::string_view path = parts[2].empty() ? std::string_view("a.py") : parts[2];

  if (auto delta = parse_workspace_delta(document)) {
    auto again = parse_workspace_delta(document);
    fuzz::check(again.has_value() && *again == *delta, "a delta reads the same twice");
    // Each modification's patch against the given text, as the apply step does.
    std::size_t patched = 0;
    for (const auto& operation : delta->operations) {
      const auto* modify = std::get_if<ModifyOperation>(&operation.variant);
      if (modify == nullptr || !modify->patch || ++patched > 4) continue;
      apply_patch(modify->path, text, *modify->patch, modify->ast_ops);
    }
    apply_under_folder(*delta, text);
  }

  if (auto value = json::parse(document)) {
    if (auto ops = read_ast_edit_ops(*value)) {
      apply_patch(path, text, "@@ -1 +1 @@\n-\x01\n+\x02\n", *ops);
    }
    if (value->is_object()) {
      if (const auto* ops = value->find("ast_ops")) (void)read_ast_edit_ops(*ops);
    }
  }

  apply_patch(path, text, document, std::nullopt);
  return 0;
}
