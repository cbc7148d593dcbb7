/*
 * Renders a captured line as JSON or as log file text, and derives a command's log file name from
 * its slug. Both naming functions hash the raw name rather than the slug, so names that slug alike
 * still differ.
 */
#include "environments/log_line.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "text/hex.hpp"
#include "text/slug.hpp"

namespace quaverlin::environments {

json::Value LogLine::to_json() const {
  return json::Value(json::Object{{"timestamp", json::Value(timestamp)},
                                  {"stream", json::Value(stream)},
                                  {"command_name", json::Value(command_name)},
                                  {"line", json::Value(line)}});
}

std::string LogLine::file_line() const {
  std::string out;
  append_file_line(out);
  return out;
}

void LogLine::append_file_line(std::string& out) const {
  out.reserve(out.size() + timestamp.size() + stream.size() + line.size() + 6);
  out.append("[").append(timestamp).append("] [").append(stream).append("] ").append(line).append("\n");
}

namespace {

// The first four bytes of the name's SHA-256, in hex: names that slug alike
// still get files of their own.
std::string name_hash(std::string_view name) {
  // Sized for the largest digest because EVP_Digest writes the whole hash, 32 bytes for SHA-256,
  // though four are used.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 4) {
    // A failed digest still yields a usable file name, but one that no longer tells names apart.
    return "00000000";
  }
  return text::hex_digest(std::span<const std::uint8_t>(digest.data(), 4));
}

}  // namespace

std::string command_log_file_name(std::string_view command_name) {
  const std::string slug = text::slugify_name(command_name);
  if (slug.empty()) return "command-" + name_hash(command_name) + ".log";
  return slug + ".log";
}

std::string distinct_command_log_file_name(std::string_view command_name) {
  std::string slug = text::slugify_name(command_name);
  // With no slug, the result equals what command_log_file_name gives for the same name.
  if (slug.empty()) slug = "command";
  return slug + "-" + name_hash(command_name) + ".log";
}

}  // namespace quaverlin::environments
