// The reader of the object store's XML answers on any bytes: a listing page
// and the text of a refusal. They never crash; a page counts no more entries
// than its body has room for, its token is shorter than the body, and a
// refusal's text starts with the status and keeps a message of at most 300
// bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "storage/s3_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quaverlin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto page = storage::read_listing_page(body);
  fuzz::check(page.entries <= body.size() / std::string_view("<Contents>").size(),
              "a page counts only the entries it holds");
  fuzz::check(!page.next_token || page.next_token->size() < body.size(), "a token is read from the body");

  constexpr std::string_view kStatus = "503 Service Unavailable";
  const std::string text = storage::s3_failure_text(kStatus, body);
  fuzz::check(text.starts_with(kStatus), "a refusal starts with its status");
  // The code is read from the body; the message, capped, may overlap it.
  fuzz::check(text.size() <= kStatus.size() + 4 + body.size() + 300, "a refusal's text comes from its body");
  if (body.find("<Code>") == std::string_view::npos && body.find("<Message>") != std::string_view::npos) {
    const std::string_view message = std::string_view(text).substr(std::min(text.size(), kStatus.size() + 2));
    fuzz::check(message.size() <= 300, "a refusal's message is cut at 300 bytes");
  }
  return 0;
}
