/*
 * Passes the handler on to the shared test server and fixes its options, naming the CA file inside
 * the caller's folder.
 */
#include "https_backend.hpp"

namespace quaverlin::migration::testing {

HttpsBackend::HttpsBackend(const std::filesystem::path& folder, Handler handler)
    : server_(std::move(handler), {.ca_file = folder / "test-ca.pem",
                                   .keep_alive = false,
                                   .one_at_a_time = true}) {}

}  // namespace quaverlin::migration::testing
