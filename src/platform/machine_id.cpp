/*
 * Reads the machine's id from the first candidate file that has one and derives the application's
 * own id by hashing it behind a fixed prefix. A failure to find the raw id is passed on unchanged,
 * so no digest is ever made of a missing id.
 */
#include "platform/machine_id.hpp"

#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quaverlin::platform {
namespace {

// Keeps the digest specific to this application, so it cannot be matched
// against the raw id or the digests other programs make of it.
constexpr std::string_view kAppMachineIdPrefix = "com.quaverlin.desktop/machine-id:";

std::string trimmed(std::string text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  // For text that is all blanks `start` equals the size, and substr then gives an empty string.
  return text.substr(start);
}

}  // namespace

Result<std::string> read_machine_id(std::span<const std::filesystem::path> candidates) {
  for (const auto& candidate : candidates) {
    std::ifstream in(candidate, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    // A file that is empty or holds only blanks counts as absent, and the next candidate is tried.
    if (std::string id = trimmed(std::move(content).str()); !id.empty()) return id;
  }
  return fail(AppError::environmental("Machine id not found"));
}

Result<std::string> machine_id_raw() {
  static const std::array<std::filesystem::path, 2> kCandidates = {"/etc/machine-id",
                                                                   "/var/lib/dbus/machine-id"};
  return read_machine_id(kCandidates);
}

std::string app_machine_id_from(std::string_view raw_id) {
  std::string input(kAppMachineIdPrefix);
  input += raw_id;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string hex;
  hex.reserve(digest.size() * 2);
  // Two digits for each byte, zero-padded (10 becomes "0a"), so the result always has 64
  // characters.
  for (unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

Result<std::string> app_machine_id() {
  auto raw = machine_id_raw();
  if (!raw) return fail(raw.error());
  return app_machine_id_from(*raw);
}

}  // namespace quaverlin::platform
