#pragma once
// A legacy checkpoint's workspace delta: one JSON document listing, in order,
// the file operations that turn the workspace of the checkpoint's parent into
// the checkpoint's own. Read only; the system writes no such documents.
//
// Document:  {"format_version": u32, "grammar_versions": {text: text},
//             "operations": [FileOperation...]}   (only `operations` required)
// Operation: an object whose "op" ("Add", "Modify" or "Delete", anywhere among
//            its keys) names the kind, the other keys being that kind's
//            fields; or the array [op, fields in declaration order...].
// `content` is canonical standard Base64 of the file's bytes. Paths are
// taken as written; the apply step refuses those that leave the folder.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"
#include "workspace_delta/ast_edit_records.hpp"

namespace quaverlin::workspace_delta {

// Base64 `content` fields, read into their bytes.
records::Status read_base64_bytes(records::Decoder& decoder, std::string& out);
records::Status read_optional_base64_bytes(records::Decoder& decoder, std::optional<std::string>& out);
json::Value write_base64_bytes(const std::string& bytes);
json::Value write_optional_base64_bytes(const std::optional<std::string>& bytes);

struct AddOperation {
  std::string path;
  std::string content;
  bool executable = false;  // kept, never applied
  friend bool operator==(const AddOperation&, const AddOperation&) = default;
};

constexpr auto describe(records::tag<AddOperation>) {
  using R = AddOperation;
  return records::record<R>("Add", records::field("path", &R::path),
                            records::field("content", &R::content).custom(&read_base64_bytes, &write_base64_bytes),
                            records::field("executable", &R::executable).defaulted());
}

struct ModifyOperation {
  std::string path;
  std::optional<std::string> patch;    // a unified diff against the current text
  std::optional<std::string> content;  // the whole new content; wins over the patch
  bool executable = false;             // kept, never applied
  // Absent and empty differ: an empty list accepts the current text as it is.
  std::optional<std::vector<AstEditOp>> ast_ops;
  friend bool operator==(const ModifyOperation&, const ModifyOperation&) = default;
};

constexpr auto describe(records::tag<ModifyOperation>) {
  using R = ModifyOperation;
  return records::record<R>(
      "Modify", records::field("path", &R::path), records::field("patch", &R::patch).defaulted(),
      records::field("content", &R::content)
          .defaulted()
          .custom(&read_optional_base64_bytes, &write_optional_base64_bytes),
      records::field("executable", &R::executable).defaulted(), records::field("ast_ops", &R::ast_ops).defaulted());
}

struct DeleteOperation {
  std::string path;
  friend bool operator==(const DeleteOperation&, const DeleteOperation&) = default;
};

constexpr auto describe(records::tag<DeleteOperation>) {
  using R = DeleteOperation;
  return records::record<R>("Delete", records::field("path", &R::path));
}

struct FileOperation {
  std::variant<AddOperation, ModifyOperation, DeleteOperation> variant;
  [[nodiscard]] const std::string& path() const;
  friend bool operator==(const FileOperation&, const FileOperation&) = default;
};

records::Status read_file_operation(records::Decoder& decoder, FileOperation& out);
json::Value write_file_operation(const FileOperation& operation);

constexpr auto describe(records::tag<FileOperation>) {
  return records::custom_type<FileOperation>(&read_file_operation, &write_file_operation);
}

struct WorkspaceDelta {
  std::uint32_t format_version = 0;                     // no version gate: any value is read
  std::map<std::string, std::string> grammar_versions;  // kept, never consulted
  std::vector<FileOperation> operations;
  friend bool operator==(const WorkspaceDelta&, const WorkspaceDelta&) = default;
};

constexpr auto describe(records::tag<WorkspaceDelta>) {
  using R = WorkspaceDelta;
  return records::record<R>("WorkspaceDelta", records::field("format_version", &R::format_version).defaulted(),
                            records::field("grammar_versions", &R::grammar_versions).defaulted(),
                            records::field("operations", &R::operations));
}

// The largest document read. A delta holds whole files in Base64, so it may
// be large, but a buffer beyond this is refused before any of it is parsed.
inline constexpr std::size_t kMaxWorkspaceDeltaBytes = std::size_t{512} << 20;

// The whole document, UTF-8 JSON text with nothing but whitespace around it.
// Fails with the internal kind "Failed to deserialize delta: {}" and the
// reader's description of the first fault; no partial delta is returned.
// Nesting is limited by the JSON reader, size by kMaxWorkspaceDeltaBytes.
Result<WorkspaceDelta> parse_workspace_delta(std::string_view document);

}  // namespace quaverlin::workspace_delta
