// The structured merge and the semantic diff on any text, in the language
// the input's first line names by its file name (a seed for each bundled
// grammar). The rest is the base, ours and theirs, split by the part
// separator. Nothing crashes or outlasts the syntax path's deadline (the
// fuzzer's per-input limit is well past it), a text diffed with itself has
// no change, and a merge of three equal texts is that text. The diff also
// runs parsed in chunks, however short the texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_merge/file_merge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quaverlin;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos || newline > 256) return 0;
  const std::string path(input.substr(0, newline));
  input.remove_prefix(newline + 1);
  const auto parts = fuzz::split_parts(input, 3);
  const std::string_view base = parts[0], ours = parts[1], theirs = parts[2];

  const auto diff = semantic_diff::compute_semantic_diff(path, base, ours);
  (void)diff;
  semantic_diff::DiffBudget in_chunks;
  in_chunks.chunks_from = 0;
  const auto chunks = semantic_diff::compute_semantic_diff(path, base, ours, in_chunks);
  (void)chunks;
  const auto same = semantic_diff::compute_semantic_diff(path, base, base);
  fuzz::check(same.additions == 0 && same.deletions == 0, "a text diffed with itself has no change");

  (void)semantic_merge::semantic_three_way_merge(path, base, ours, theirs);
  const auto equal = semantic_merge::semantic_three_way_merge(path, base, base, base);
  fuzz::check(equal.clean && equal.merged_text == std::optional<std::string>(std::string(base)),
              "a merge of three equal texts is that text");
  return 0;
}
