/*
 * Passes an all-ASCII host through and has ICU convert any other.
 */
#include "text/host_name.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

namespace quaverlin::text {

std::optional<std::string> host_in_ascii(std::string_view host) {
  // An ASCII name returns before ICU is opened, so it is neither checked nor lower-cased here.
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  // Problems with a label are reported in info.errors while status can still say success, so both
  // are tested. The length is held against the buffer before resize cuts off the unused zero
  // bytes.
  if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length > static_cast<int32_t>(out.size())) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace quaverlin::text
