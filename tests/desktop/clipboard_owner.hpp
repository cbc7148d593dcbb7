#pragma once
// Owns the X clipboard on the test's display, as another program does after
// a copy: it answers requests for its text (UTF8_STRING, STRING, TEXT) and,
// when given one, a PNG image (image/png), until it goes away.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::shell::test {

class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string text, std::vector<std::uint8_t> png);
  ~ClipboardOwner();
  [[nodiscard]] bool owns() const { return owns_; }
  // How many conversions were asked for (TARGETS included).
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  void run();
  void answer(const XSelectionRequestEvent& request);

  Display* x_ = nullptr;
  ::Window window_ = 0;
  std::string text_;
  std::vector<std::uint8_t> png_;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace quaverlin::shell::test
