// The sandbox proxy's reader of a tunnel's first bytes, on any bytes a
// sandboxed program sends: nothing crashes or reads past the input, and the
// judgement never changes as more bytes come. Whatever a part of the input
// (its first `cut` bytes, `cut` taken from the input's first two bytes)
// reads as, once it is no longer incomplete, the whole input reads the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "sandbox/tls_server_name.hpp"

namespace {

using quaverlin::sandbox::ClientHelloName;
using quaverlin::sandbox::read_client_hello_name;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = (static_cast<std::size_t>(data[0]) << 8) | data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const ClientHelloName whole = read_client_hello_name(bytes);
  if (whole.status == ClientHelloName::Status::complete) {
    quaverlin::fuzz::check(!whole.server_name || !whole.server_name->empty(), "a name read is never empty");
  }
  if (whole.status == ClientHelloName::Status::malformed) {
    quaverlin::fuzz::check(!whole.problem.empty(), "a malformed hello says what is wrong");
  }
  if (cut >= bytes.size()) return 0;
  const ClientHelloName part = read_client_hello_name(bytes.substr(0, cut));
  if (part.status == ClientHelloName::Status::incomplete) return 0;
  quaverlin::fuzz::check(part.status == whole.status, "more bytes never change a judgement");
  quaverlin::fuzz::check(part.server_name == whole.server_name, "more bytes never change the name");
  return 0;
}
