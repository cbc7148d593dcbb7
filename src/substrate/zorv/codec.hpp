#pragma once
// The payload codec: how terminal recordings and histories are stored in git.
// Two encodings, each announced by an 8-byte magic: the blob encoding (zstd
// of any bytes) and the recording encoding (an asciicast text rewritten as a
// plan whose repeated event bodies are stored once, then zstd). Bytes
// without a magic are plain and read unchanged. Blobs travel between devices,
// so the layout is a storage format.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/zorv/payload_error.hpp"

namespace quaverlin::substrate::zorv {

inline constexpr std::string_view kBlobMagic{"QVRGZS\x01\x01", 8};
inline constexpr std::string_view kRecordingMagic{"QVRCAST\x01", 8};
inline constexpr int kPayloadZstdLevel = 9;

// Payload files are at most 100 MiB before encoding; decoding never produces
// more, so a small blob fetched from another device cannot exhaust memory.
inline constexpr std::size_t kMaxDecodedPayloadBytes = 104857600;
// The plan of a recording chunk carries a few bytes per line besides the
// text; twice the chunk limit leaves room for any real recording.
inline constexpr std::size_t kMaxRecordingPlanBytes = 2 * kMaxDecodedPayloadBytes;

enum class PayloadBlobKind { recording, blob, other };

// The kind of the files directly inside a folder of that name.
PayloadBlobKind payload_blob_kind_of_folder(std::string_view folder_name);

template <class T>
using CodecResult = std::expected<T, RecordingCodecError>;

CodecResult<std::string> encode_payload_blob(std::string_view bytes);
CodecResult<std::string> decode_payload_blob(std::string_view bytes);
CodecResult<std::string> encode_recording_plan(std::string_view text);
CodecResult<std::string> decode_recording_plan(std::string_view bytes);

// The bytes a stored file should have in its kind's encoding, or nothing
// when it needs none (other kinds, or it already carries the magic). Fails
// rather than return an encoding that does not decode to the same bytes.
PayloadResult<std::optional<std::string>> recompact_payload_blob(PayloadBlobKind kind, std::string_view bytes);

bool has_magic(std::string_view bytes, std::string_view magic);

}  // namespace quaverlin::substrate::zorv
