#pragma once
// How an event's payload becomes the one JSON text that both the web view
// and web-remote clients receive: a record by its declaration (keys in
// declared order and case, absent optional values as null unless the record
// leaves them out), a text as a JSON string, a byte list as an array of
// numbers from 0 to 255.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/write.hpp"
#include "records/record.hpp"

namespace quaverlin::events {

// Terminal output is the busiest payload by far (a read of up to 4 KiB per
// event), so byte lists are written straight from a table of the 256 number
// texts rather than through a JSON value of one element per byte.
[[nodiscard]] std::string byte_list_json(std::span<const std::uint8_t> bytes);

template <class Payload>
[[nodiscard]] std::string payload_json(const Payload& payload) {
  if constexpr (std::is_convertible_v<const Payload&, std::string_view>) {
    std::string out;
    json::write_quoted(out, std::string_view(payload));
    return out;
  } else if constexpr (std::is_convertible_v<const Payload&, std::span<const std::uint8_t>>) {
    return byte_list_json(payload);
  } else {
    return records::to_json(payload);
  }
}

}  // namespace quaverlin::events
