/*
 * Gives commands access to the clipboard, which GTK allows only on its main thread. A read is
 * posted there while the calling thread waits, and the result goes back as text, as base64 of a
 * PNG or as the path of a saved file. A clipboard without a matching content is a success holding
 * an empty optional; errors are kept for reads, encodings or files that fail.
 */
#include "shell/paste_image.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <future>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "shell/main_thread.hpp"
#include "terminal/pasted_image.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell {
namespace {

constexpr std::chrono::seconds kClipboardWait{5};

// Runs `work` on the main thread and blocks until its result is there or the wait is over. It must
// not be called on the main thread itself: the work could not start while that thread waits, and
// the call would end in the error after five seconds.
template <class T>
Result<T> on_main_thread(std::function<T()> work) {
  // Shared for two reasons. std::function needs a callable that can be copied, which a promise
  // cannot. And work that starts after the wait ended still sets its value, so the promise must
  // outlive this call; that late result is simply dropped.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, work = std::move(work)] { promise->set_value(work()); });
  if (future.wait_for(kClipboardWait) != std::future_status::ready) {
    return std::unexpected(AppError::internal("clipboard image read failed: the clipboard did not answer"));
  }
  return future.get();
}

IconImage image_of(GdkPixbuf* pixbuf) {
  // Both branches yield a reference of our own, an extra one or a new pixbuf with opaque alpha, so
  // the single unref at the end fits either.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  IconImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  // Copied row by row because a pixbuf row may be padded, while IconImage rows are tight: an image
  // 3 pixels wide takes 12 bytes from each row, and the next row starts at `stride`.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(&image.rgba[static_cast<std::size_t>(y) * image.width * 4], pixels + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

// Only the read runs on the main thread; the PNG is encoded in the calling thread, so a large
// image does not hold up the window.
Result<std::optional<std::vector<std::uint8_t>>> clipboard_png() {
  auto image = read_clipboard_image();
  if (!image) return std::unexpected(image.error());
  if (!*image) return std::optional<std::vector<std::uint8_t>>();
  auto png = encode_png(**image);
  if (!png) return std::unexpected(png.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*png));
}

}  // namespace

Result<std::optional<IconImage>> read_clipboard_image() {
  return on_main_thread<std::optional<IconImage>>([]() -> std::optional<IconImage> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK's wait calls run the main loop while they wait, so other work can run in between and the
    // clipboard can change. The pixbuf is therefore checked for null even after an image was
    // reported.
    if (!gtk_clipboard_wait_is_image_available(clipboard)) return std::nullopt;
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
    if (pixbuf == nullptr) return std::nullopt;
    IconImage image = image_of(pixbuf);
    g_object_unref(pixbuf);
    return image;
  });
}

Result<std::optional<std::string>> read_clipboard_text() {
  return on_main_thread<std::optional<std::string>>([]() -> std::optional<std::string> {
    // The text is a fresh allocation that belongs to the caller, so it is copied and then released
    // with g_free. Null means there was no text.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    g_free(text);
    return copy;
  });
}

void register_clipboard_commands(commands::CommandTable& table) {
  using commands::arg;
  table.add(commands::desktop_command("pty_read_clipboard_text", [](app::AppState&) {
    return read_clipboard_text();
  }));
  table.add(commands::desktop_command("pty_read_clipboard_image", [](app::AppState&) -> Result<std::optional<std::string>> {
    auto png = clipboard_png();
    if (!png) return std::unexpected(png.error());
    // No image on the clipboard is passed on as an empty answer, not as an error.
    if (!*png) return std::optional<std::string>();
    return std::optional<std::string>(
        text::encode_base64(std::string_view(reinterpret_cast<const char*>((*png)->data()), (*png)->size())));
  }));
  table.add(commands::desktop_command("pty_save_clipboard_image_to_path", [](app::AppState&) -> Result<std::optional<std::string>> {
    auto png = clipboard_png();
    if (!png) return std::unexpected(png.error());
    if (!*png) return std::optional<std::string>();
    // Written as a pasted image is: created anew, private, old ones swept.
    auto path = terminal::pty_paste_image(
        std::filesystem::temp_directory_path(),
        std::string_view(reinterpret_cast<const char*>((*png)->data()), (*png)->size()), "image/png");
    if (!path) return std::unexpected(path.error());
    return std::optional<std::string>(std::move(*path));
  }));
  table.add(commands::desktop_command("pty_read_paste_image_bytes", [](app::AppState& state, std::string path)
                                                                      -> Result<std::string> {
    auto bytes = terminal::pty_read_paste_image_bytes(path, std::filesystem::temp_directory_path(), state.data_dir());
    if (!bytes) return std::unexpected(bytes.error());
    // The bytes are not text, so they travel as base64, like the clipboard image above.
    return text::encode_base64(*bytes);
  }, arg<std::string>("path")));
}

}  // namespace quaverlin::shell
