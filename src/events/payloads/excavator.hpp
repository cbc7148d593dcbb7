#pragma once
// Payloads of the excavator (bug-hunting) events on the host. The payload of
// "excavator:bug_found" carries the bug record itself and lies with it.

#include <cstdint>
#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "excavator:promote_progress", once per bug while bugs become issues:
// `current` counts from 1 up to `total`.
struct PromoteProgressPayload {
  std::string session_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string bug_id;
  bool success = false;
};
constexpr auto describe(records::tag<PromoteProgressPayload>) {
  using R = PromoteProgressPayload;
  return records::record<R>("PromoteProgressPayload", records::field("session_id", &R::session_id),
                            records::field("current", &R::current), records::field("total", &R::total),
                            records::field("bug_id", &R::bug_id), records::field("success", &R::success));
}

}  // namespace quaverlin::events::payloads
