#include "records/record.hpp"
namespace quaverlin::records::detail {
Status decode_yaml_text(std::string_view, DecodeBody) { return std::unexpected(ReadError{"YAML reading is not available yet", std::nullopt}); }
}
namespace quaverlin::records { std::string yaml_text(const json::Value&) { return {}; } }
