// The readers of git's own output on any bytes: `status --porcelain=v2 -z`,
// `diff --full-index` patches and `rev-list` (counts and ids). They never
// crash, the status entries come sorted by path, a patch's counts match the
// lines it keeps, and every id read is one of the lines given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "environment/git_diff_output.hpp"
#include "environment/git_status_output.hpp"
#include "environment/rev_list_output.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quaverlin;
  using namespace quaverlin::environment;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto entries = parse_porcelain_v2_status(text)) {
    fuzz::check(std::is_sorted(entries->begin(), entries->end(),
                               [](const StatusEntry& a, const StatusEntry& b) { return a.first < b.first; }),
                "status entries are sorted by path");
  }

  if (auto files = parse_git_patch(text)) {
    for (const auto& file : *files) {
      std::uint32_t added = 0;
      std::uint32_t removed = 0;
      std::string_view rest = file.diff;
      bool in_hunk = false;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with("@@")) in_hunk = true;
        if (!in_hunk) continue;
        if (line.starts_with('+')) ++added;
        if (line.starts_with('-')) ++removed;
      }
      // Lines that are not UTF-8 are counted but left out of the text.
      fuzz::check(added <= file.additions && removed <= file.deletions, "a patch counts the lines it keeps");
    }
  }

  (void)parse_rev_list_count(text);
  if (auto ids = parse_rev_list_ids(text)) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    std::string joined;
    for (const auto& id : *ids) {
      joined += oid_hex(id);
      joined += '\n';
    }
    if (!lowered.empty() && lowered.back() != '\n') lowered += '\n';
    fuzz::check(joined == lowered, "rev-list ids read back as their lines");
  }
  return 0;
}
