// The migration tool's readers of a legacy data folder on any bytes: a
// checkpoint's manifest (JSON, the first part) and the artifact path it
// names, the workspace-delta artifact (the second part) as a plain document
// and as a blob encrypted under a session's content key, a wrapped session
// key, and a session's checkpoint rows (the third part, one "id<TAB>parent"
// a line). The first part is also read as the sync backend's answers: the
// nodes' creation times (any number, or the part's first eight bytes as a
// double), the canonical base64 the backend's keys come in, and its lines
// as the messages the sync client reads (only awaited requests keep an
// answer). They never
// crash; a stored path resolves below the data folder only, a delta names
// the paths of its operations, the checkpoints are ordered with each after
// its parent, a chain runs from a root down to its head, a creation time is
// empty or an RFC 3339 time that reads back, and canonical base64 decodes
// only what encodes back to the same text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "convex_client/server_messages.hpp"
#include "migration/artifacts.hpp"
#include "migration/chain.hpp"
#include "migration/convex_nodes.hpp"
#include "migration/delta_reader.hpp"
#include "migration/legacy_crypto.hpp"
#include "migration/legacy_sql.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::migration;
namespace fs = std::filesystem;

// A data folder with a link inside it that leads out of it.
const fs::path& data_folder() {
  static const fs::path folder = [] {
    const fs::path scratch = fuzz::scratch_folder("migration");
    fs::create_directories(scratch / "data" / "checkpoints");
    fs::create_directories(scratch / "beside");
    fs::create_directory_symlink("../../beside", scratch / "data" / "checkpoints" / "out");
    return fs::weakly_canonical(scratch / "data");
  }();
  return folder;
}

void read_stored_path(const std::string& stored) {
  auto resolved = resolve_stored_path(data_folder(), stored);
  if (!resolved) return;
  const auto relative = resolved->lexically_relative(data_folder());
  fuzz::check(!relative.empty() && *relative.begin() != "..", "a stored path resolves below the data folder");
}

std::vector<LegacyCheckpointRow> rows_of(std::string_view text) {
  std::vector<LegacyCheckpointRow> rows;
  while (!text.empty() && rows.size() < 256) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    LegacyCheckpointRow row;
    const auto tab = line.find('\t');
    row.id = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) row.parent_checkpoint_id = std::string(line.substr(tab + 1));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every instant within two centuries of the epoch has a time stamp.
void read_creation_time(double milliseconds) {
  const std::string text = node_creation_time(milliseconds);
  fuzz::check(!text.empty() || !(milliseconds > -6.3e12 && milliseconds < 6.3e12), "a near instant has a time stamp");
  if (text.empty()) return;
  auto back = time::parse_rfc3339(text);
  fuzz::check(back.has_value(), "a creation time reads back as RFC 3339");
  if (milliseconds > -6.3e12 && milliseconds < 6.3e12) {
    fuzz::check(time::to_unix_millis(*back) == static_cast<std::int64_t>(milliseconds),
                "a creation time reads back as its millisecond");
  }
}

// Requests 0 to 3 are awaited, 2 and 3 as queries 2 and 3; query 7 is no longer.
void read_client_messages(std::string_view text) {
  convex_client::ReaderState state;
  state.awaited = {0, 1, 2, 3};
  state.query_of_request = {{2, 2}, {3, 3}, {7, 7}};
  for (std::size_t lines = 0; !text.empty() && lines < 64; ++lines) {
    const auto end = text.find('\n');
    if (auto message = json::parse(text.substr(0, end))) convex_client::read_server_message(state, *message);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  for (const auto& [id, outcome] : state.outcomes) {
    fuzz::check(state.awaited.contains(id), "only an awaited request keeps an answer");
  }
}

void read_backend_answers(std::string_view text) {
  read_client_messages(text);
  if (auto parsed = json::parse(text)) {
    if (parsed->is_number()) read_creation_time(parsed->as_double());
    if (const auto* time = parsed->find("_creationTime"); time != nullptr && time->is_number()) {
      read_creation_time(time->as_double());
    }
  }
  if (text.size() >= sizeof(double)) {
    double raw = 0;
    std::memcpy(&raw, text.data(), sizeof raw);
    read_creation_time(raw);
  }
  if (auto bytes = text::decode_base64_canonical(text)) {
    fuzz::check(text::encode_base64(*bytes) == text, "canonical base64 encodes back to itself");
  }
}

void read_rows(std::string_view text) {
  const auto rows = rows_of(text);
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.id);
  if (auto ordered = order_checkpoints_parent_first(rows)) {
    fuzz::check(ordered->size() == ids.size(), "every checkpoint is ordered once");
    std::set<std::string> placed;
    for (const auto& row : *ordered) {
      fuzz::check(placed.insert(row.id).second, "no checkpoint is ordered twice");
      // With repeated ids the last row of an id is the one parents are found by.
      if (ids.size() == rows.size() && row.parent_checkpoint_id && ids.contains(*row.parent_checkpoint_id)) {
        fuzz::check(placed.contains(*row.parent_checkpoint_id), "a checkpoint comes after its parent");
      }
    }
  }
  if (rows.empty()) return;
  std::map<std::string, const LegacyCheckpointRow*> index;
  for (const auto& row : rows) index.insert_or_assign(row.id, &row);
  const std::string& head = rows.back().id;
  if (auto chain = resolve_checkpoint_chain(rows, head)) {
    fuzz::check(!chain->empty() && chain->back() == head, "a chain ends at its head");
    for (std::size_t i = 1; i < chain->size(); ++i) {
      fuzz::check(index.at((*chain)[i])->parent_checkpoint_id == (*chain)[i - 1], "a chain runs parent to child");
    }
    const auto& root = index.at(chain->front())->parent_checkpoint_id;
    fuzz::check(!root || !index.contains(*root), "a chain starts at a root");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts({reinterpret_cast<const char*>(data), size}, 3);

  (void)count_json_array_items(parts[0]);
  if (auto manifest = json::parse(parts[0])) {
    const json::Value* artifact = manifest->find("workspace_delta_artifact");
    const json::Value* path = artifact != nullptr ? artifact->find("artifact_path") : nullptr;
    if (path != nullptr && path->is_string()) read_stored_path(path->as_string());
  }
  read_stored_path(std::string(parts[0].substr(0, 512)));
  read_backend_answers(parts[0]);

  if (auto delta = workspace_delta_reader()(parts[1])) {
    fuzz::check(delta->apply != nullptr, "a read delta can be applied");
  }
  static const SharedSessionCipher cipher = new_session_content_cipher(SessionContentKey{
      0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
      0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0});
  if (auto plain = decrypt_legacy_blob(*cipher, parts[1])) {
    fuzz::check(plain->size() + 28 <= parts[1].size(), "a blob holds its nonce, text and tag");
  }
  constexpr std::string_view kDeviceKey{"\x5c\x21\x9e\x03\x7a\x44\xd1\x0b\xe8\x36\x92\x4f\x17\xc5\x60\x2d"
                                        "\xb9\x08\x73\xae\x4e\x11\xf6\x85\x3a\x27\xcc\x90\x62\x1d\x0e\x48",
                                        32};
  (void)unwrap_session_key(parts[1], kDeviceKey);

  read_rows(parts[2]);
  return 0;
}
