#include "workspace_delta/delta_format.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "json/unexpected.hpp"
#include "records/messages.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace quaverlin::workspace_delta {
namespace {

constexpr std::string_view kOperationName = "internally tagged enum FileOperation";
constexpr std::array<std::string_view, 3> kOperationKinds = {"Add", "Modify", "Delete"};

// Only the canonical form: padded, no whitespace, and no data bits set in
// the last symbol beyond the last whole byte. The shared decoder already
// refuses bad lengths, symbols and padding; re-encoding catches the rest.
records::Status decode_canonical(records::Decoder& decoder, const std::string& text, std::string& out) {
  auto bytes = text::decode_base64(text);
  if (!bytes) return std::unexpected(decoder.fail(bytes.error().text()));
  if (text::encode_base64(*bytes) != text) {
    return std::unexpected(decoder.fail("Failed to decode base64: Invalid last symbol"));
  }
  out = std::move(*bytes);
  return {};
}

template <class Variant>
records::Status read_variant_fields(records::Decoder& decoder, json::Value fields, FileOperation& out) {
  auto read = records::from_value<Variant>(std::move(fields));
  if (!read) return std::unexpected(decoder.fail(std::move(read.error().message)));
  out.variant = std::move(*read);
  return {};
}

records::Status read_named_variant(records::Decoder& decoder, std::size_t kind, json::Value fields,
                                   FileOperation& out) {
  switch (kind) {
    case 0: return read_variant_fields<AddOperation>(decoder, std::move(fields), out);
    case 1: return read_variant_fields<ModifyOperation>(decoder, std::move(fields), out);
    default: return read_variant_fields<DeleteOperation>(decoder, std::move(fields), out);
  }
}

bool is_field_of(std::size_t kind, std::string_view key) {
  const auto has = [&](const auto& plans) {
    for (const auto& plan : plans) {
      if (plan.key == key) return true;
    }
    return false;
  };
  switch (kind) {
    case 0: return has(records::detail::field_plans<AddOperation>);
    case 1: return has(records::detail::field_plans<ModifyOperation>);
    default: return has(records::detail::field_plans<DeleteOperation>);
  }
}

records::Read<std::size_t> operation_kind(records::Decoder& decoder, const json::Value& tag) {
  if (!tag.is_string()) {
    return std::unexpected(
        decoder.fail(records::invalid_type(json::describe_unexpected(tag), "variant identifier")));
  }
  for (std::size_t i = 0; i < kOperationKinds.size(); ++i) {
    if (kOperationKinds[i] == tag.as_string()) return i;
  }
  return std::unexpected(decoder.fail(records::unknown_variant(tag.as_string(), kOperationKinds)));
}

// The kind of one operation, found by a first reading of the document, or
// the fault that reading found in its "op" (given to the second reading
// when it reaches that operation, so that faults come in document order).
struct TagProbe {
  std::optional<std::size_t> kind;
  std::optional<records::ReadError> fault;
};

records::Read<std::size_t> kind_of_tags(records::Decoder& decoder, const std::vector<json::Value>& tags) {
  if (tags.empty()) return std::unexpected(decoder.fail(records::missing_field("op")));
  if (tags.size() > 1) return std::unexpected(decoder.fail(records::duplicate_field("op")));
  return operation_kind(decoder, tags.front());
}

records::Status read_tag_probe(records::Decoder& decoder, TagProbe& out) {
  auto shape = decoder.peek_kind();
  if (!shape) return std::unexpected(std::move(shape.error()));
  records::Read<std::size_t> kind = 0;
  if (*shape == records::ValueKind::map) {
    std::vector<json::Value> tags;
    if (auto s = decoder.begin_map(); !s) return s;
    for (std::string key;;) {
      auto more = decoder.next_entry(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key != "op") {
        if (auto s = decoder.skip_value(); !s) return s;
        continue;
      }
      if (auto s = decoder.read_any(tags.emplace_back()); !s) return s;
    }
    if (auto s = decoder.end_map(); !s) return s;
    kind = kind_of_tags(decoder, tags);
  } else {
    // The array form and the wrong kinds of value are read whole in the
    // second reading; nothing to find out here.
    if (auto s = decoder.skip_value(); !s) return s;
    out.kind.reset();
    return {};
  }
  if (kind) out.kind = *kind;
  else out.fault = std::move(kind.error());
  return {};
}

// Never written: the probe only reads.
json::Value write_tag_probe(const TagProbe&) { return nullptr; }

constexpr auto describe(records::tag<TagProbe>) {
  return records::custom_type<TagProbe>(&read_tag_probe, &write_tag_probe);
}

struct DeltaProbe {
  std::vector<TagProbe> operations;
};

constexpr auto describe(records::tag<DeltaProbe>) {
  using R = DeltaProbe;
  return records::record<R>("WorkspaceDelta", records::field("operations", &R::operations).defaulted());
}

// The kinds of the operations of the document being read on this thread,
// in document order; set by parse_workspace_delta for its second reading.
struct ProbeCursor {
  std::vector<TagProbe>* probes = nullptr;
  std::size_t next = 0;
};
thread_local ProbeCursor tl_probe_cursor;

class ProbeScope {
 public:
  explicit ProbeScope(std::vector<TagProbe>& probes) { tl_probe_cursor = {&probes, 0}; }
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;
  ~ProbeScope() { tl_probe_cursor = {}; }
};

template <class Variant>
records::Status read_variant_in_place(records::Decoder& decoder, FileOperation& out) {
  Variant variant;
  // "op" is no field of the variant, so the record reading skips it.
  if (auto s = records::read(decoder, variant); !s) return s;
  out.variant = std::move(variant);
  return {};
}

// With the kind known beforehand, the object is read as that kind's record
// straight from the text: keys given twice are found at every depth.
records::Status read_probed_object(records::Decoder& decoder, const TagProbe& probe, FileOperation& out) {
  if (probe.fault) return std::unexpected(*probe.fault);
  switch (*probe.kind) {
    case 0: return read_variant_in_place<AddOperation>(decoder, out);
    case 1: return read_variant_in_place<ModifyOperation>(decoder, out);
    default: return read_variant_in_place<DeleteOperation>(decoder, out);
  }
}

// Without the kinds at hand (a value read on its own), every entry is taken
// first, so that "op" may stand anywhere and a key given twice at this
// level is still seen as such.
records::Status read_tagged_object(records::Decoder& decoder, FileOperation& out) {
  std::vector<std::pair<std::string, json::Value>> entries;
  if (auto s = decoder.begin_map(); !s) return s;
  for (std::string key;;) {
    auto more = decoder.next_entry(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    json::Value value;
    if (auto s = decoder.read_any(value); !s) return s;
    entries.emplace_back(std::move(key), std::move(value));
  }
  if (auto s = decoder.end_map(); !s) return s;

  const json::Value* tag = nullptr;
  for (const auto& [key, value] : entries) {
    if (key != "op") continue;
    if (tag) return std::unexpected(decoder.fail(records::duplicate_field("op")));
    tag = &value;
  }
  if (!tag) return std::unexpected(decoder.fail(records::missing_field("op")));
  auto kind = operation_kind(decoder, *tag);
  if (!kind) return std::unexpected(std::move(kind.error()));

  json::Object fields;
  for (auto& [key, value] : entries) {
    if (key == "op") continue;
    if (fields.contains(key) && is_field_of(*kind, key)) {
      return std::unexpected(decoder.fail(records::duplicate_field(key)));
    }
    fields.insert_or_assign(std::move(key), std::move(value));
  }
  return read_named_variant(decoder, *kind, json::Value(std::move(fields)), out);
}

// The array form: the kind's name, then its fields in declaration order.
records::Status read_tagged_array(records::Decoder& decoder, FileOperation& out) {
  json::Value whole;
  if (auto s = decoder.read_any(whole); !s) return s;
  auto& elements = whole.as_array();
  if (elements.empty()) {
    return std::unexpected(decoder.fail(records::invalid_length(0, "tuple variant")));
  }
  auto kind = operation_kind(decoder, elements.front());
  if (!kind) return std::unexpected(std::move(kind.error()));
  json::Array fields(std::make_move_iterator(elements.begin() + 1), std::make_move_iterator(elements.end()));
  return read_named_variant(decoder, *kind, json::Value(std::move(fields)), out);
}

}  // namespace

const std::string& FileOperation::path() const {
  return std::visit([](const auto& op) -> const std::string& { return op.path; }, variant);
}

records::Status read_base64_bytes(records::Decoder& decoder, std::string& out) {
  std::string text;
  if (auto s = decoder.read_string(text); !s) return s;
  return decode_canonical(decoder, text, out);
}

records::Status read_optional_base64_bytes(records::Decoder& decoder, std::optional<std::string>& out) {
  auto null = decoder.consume_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_base64_bytes(decoder, *out);
}

json::Value write_base64_bytes(const std::string& bytes) { return text::encode_base64(bytes); }

json::Value write_optional_base64_bytes(const std::optional<std::string>& bytes) {
  return bytes ? write_base64_bytes(*bytes) : json::Value(nullptr);
}

records::Status read_file_operation(records::Decoder& decoder, FileOperation& out) {
  auto shape = decoder.peek_kind();
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (*shape == records::ValueKind::map) {
    auto& cursor = tl_probe_cursor;
    if (cursor.probes && cursor.next < cursor.probes->size()) {
      const TagProbe& probe = (*cursor.probes)[cursor.next++];
      if (probe.kind || probe.fault) return read_probed_object(decoder, probe, out);
    }
    return read_tagged_object(decoder, out);
  }
  if (*shape == records::ValueKind::sequence) {
    if (tl_probe_cursor.probes) ++tl_probe_cursor.next;
    return read_tagged_array(decoder, out);
  }
  return std::unexpected(decoder.fail_unexpected(kOperationName));
}

json::Value write_file_operation(const FileOperation& operation) {
  json::Object out;
  out.insert_or_assign("op", std::string(kOperationKinds[operation.variant.index()]));
  std::visit(
      [&](const auto& op) {
        json::Value fields = records::to_value(op);
        for (auto& [key, value] : fields.as_object()) out.insert_or_assign(key, std::move(value));
      },
      operation.variant);
  return out;
}

Result<WorkspaceDelta> parse_workspace_delta(std::string_view document) {
  constexpr std::string_view kPrefix = "Failed to deserialize delta: ";
  if (document.size() > kMaxWorkspaceDeltaBytes) {
    return fail(AppError::internal(fmt::format("{}document of {} bytes is larger than the limit of {} bytes",
                                               kPrefix, document.size(), kMaxWorkspaceDeltaBytes)));
  }
  // JSON outside strings is ASCII, so this is the check of the strings, the
  // skipped ones included.
  if (!text::is_valid_utf8(document)) {
    return fail(AppError::internal(fmt::format("{}invalid unicode code point", kPrefix)));
  }
  // A first reading finds each operation's kind, wherever its "op" stands,
  // so that the second can read each operation as its kind's record. Its
  // own failures are left to the second reading, which meets them again.
  std::vector<TagProbe> probes;
  if (auto probe = records::from_json<DeltaProbe>(document)) probes = std::move(probe->operations);
  ProbeScope scope(probes);
  auto delta = records::from_json<WorkspaceDelta>(document);
  if (!delta) return fail(AppError::internal(fmt::format("{}{}", kPrefix, delta.error().to_string())));
  return std::move(*delta);
}

}  // namespace quaverlin::workspace_delta
