/*
 * Drains the calling thread's OpenSSL error queue, oldest first, so that a later failure does not
 * report errors left from this one.
 */
#include "domains/openssl_handles.hpp"

#include <openssl/err.h>

namespace quaverlin::domains {

std::string openssl_error_text(const std::string& fallback) {
  std::string out;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out.empty() ? fallback : out;
}

}  // namespace quaverlin::domains
