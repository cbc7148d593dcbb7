#include "account_sign_in/stored_sign_in.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "files/atomic_write.hpp"
#include "files/read_regular_file.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "secrets/secrets.hpp"
#include "text/base64.hpp"

namespace quaverlin::account_sign_in {
namespace {

// The application's own account service.
constexpr std::string_view kBuiltInPublishableKey = "pk_live_Y2xlcmsucXVhdmVybGluLmRldiQ=";
constexpr std::string_view kKeyVariable = "QUAVERLIN_CLERK_PUBLISHABLE_KEY";
constexpr std::string_view kHeaderKey = "client_authorization";
// Far above what one header needs; a larger file is not a store of ours.
constexpr std::size_t kMaxStoreBytes = 64 * 1024;

AppError bad_key(std::string_view reason) {
  return AppError::config("Invalid publishable key: " + std::string(reason));
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (!valid_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// A header goes back out on every request: printable ASCII only, so no
// stored text can end a header line or start another.
bool valid_header(std::string_view header) {
  if (header.empty() || header.size() > kMaxClientAuthorizationBytes) return false;
  for (char c : header) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Result<FrontendApi> decode_publishable_key(std::string_view key) {
  std::string_view encoded;
  for (std::string_view prefix : {std::string_view("pk_test_"), std::string_view("pk_live_")}) {
    if (key.starts_with(prefix)) encoded = key.substr(prefix.size());
  }
  if (encoded.data() == nullptr) return fail(bad_key("it does not begin with pk_test_ or pk_live_"));
  if (encoded.empty() || encoded.size() > 1024) return fail(bad_key("its address part is missing or too long"));
  std::string padded(encoded);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto decoded = text::decode_base64(padded);
  if (!decoded) return fail(bad_key("its address part is not base64"));
  if (decoded->size() < 2 || decoded->back() != '$') return fail(bad_key("its address does not end with $"));
  std::string host = decoded->substr(0, decoded->size() - 1);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t colon = host.rfind(':');
  const std::string_view name = std::string_view(host).substr(0, colon);
  if (!valid_host(name) || (colon != std::string::npos && !valid_port(std::string_view(host).substr(colon + 1)))) {
    return fail(bad_key("its address is not a host name with an optional port"));
  }
  return FrontendApi{std::string(key), host, "https://" + host};
}

Result<std::filesystem::path> sign_in_store_path() {
  auto folder = paths::app_data_dir();
  if (!folder) return fail(AppError::internal("Failed to resolve app data dir: " + folder.error().text()));
  return *folder / "clerk-store";
}

Result<FrontendApi> configured_frontend_api() {
  const char* set = std::getenv(std::string(kKeyVariable).c_str());
  return decode_publishable_key(set != nullptr && *set != '\0' ? std::string_view(set) : kBuiltInPublishableKey);
}

std::optional<std::string> load_client_authorization(const std::filesystem::path& store) {
  auto log = logging::logger("quaverlin_lib::account_sign_in");
  struct stat info {};
  if (::stat(store.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxStoreBytes) {
    log->warn("the sign-in store {} is not a store file; starting signed out", store.string());
    return std::nullopt;
  }
  auto text = files::read_regular_file(store, "clerk-store");
  if (!text) {
    log->warn("the sign-in store cannot be read ({}); starting signed out", text.error().text());
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  const json::Value* header = parsed ? parsed->find(kHeaderKey) : nullptr;
  if (!parsed || !parsed->is_object() || header == nullptr) {
    log->warn("the sign-in store {} is damaged; starting signed out", store.string());
    return std::nullopt;
  }
  if (header->is_null()) return std::nullopt;
  if (!header->is_string()) {
    log->warn("the sign-in store {} holds no usable header; starting signed out", store.string());
    return std::nullopt;
  }
  // Sealed with the key of the store's folder; a header kept in the clear by
  // an earlier version is taken as it is, and sealed at the next save.
  auto opened = secrets::unseal(header->as_string(), store.parent_path());
  if (!opened || !valid_header(*opened)) {
    log->warn("the sign-in store {} holds no usable header; starting signed out", store.string());
    return std::nullopt;
  }
  return std::move(*opened);
}

Result<void> save_client_authorization(const std::filesystem::path& store, const std::optional<std::string>& header) {
  if (header && !valid_header(*header)) {
    return fail(AppError::invalid_operation("The authorization header is empty, too long or not printable text"));
  }
  std::error_code error;
  std::filesystem::create_directories(store.parent_path(), error);
  if (error) return fail(AppError::io("Failed to create the sign-in store's folder: " + error.message()));
  // The header is the account's standing credential: it is kept sealed, as
  // every stored secret is.
  std::optional<std::string> sealed;
  if (header) {
    auto made = secrets::seal(*header, store.parent_path());
    if (!made) return fail(AppError::io("Failed to seal the sign-in header: " + made.error().text()));
    sealed = std::move(*made);
  }
  json::Object record;
  record[std::string(kHeaderKey)] = sealed ? json::Value(*sealed) : json::Value(nullptr);
  auto written = files::write_file_atomic(store, json::to_string(json::Value(std::move(record))), files::owner_only);
  if (!written) return fail(AppError::io("Failed to write the sign-in store: " + written.error().text()));
  return {};
}

}  // namespace quaverlin::account_sign_in
