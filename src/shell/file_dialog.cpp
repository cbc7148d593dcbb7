/*
 * Turns the front end's JSON options into a native GTK file chooser and its outcome back into JSON
 * text. The options are checked in full before a dialog exists, so a bad one is answered with an
 * error and nothing is shown. Otherwise the reply moves into a PendingDialog that belongs to the
 * signal connection, and whichever comes first, a response or the end of that connection, answers
 * it. Clearing the reply after use is what keeps the answer single.
 */
#include "shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "json/write.hpp"
#include "shell/shell.hpp"
#include "text/utf8.hpp"

namespace quaverlin::shell {
namespace {

AppError bad_option(std::string_view name, std::string_view wanted) {
  return AppError::invalid_operation("plugin:dialog|open: options." + std::string(name) + " must be " + std::string(wanted));
}

// The narrow character set also keeps glob characters out of the pattern built later: "*" or "[a"
// is rejected, and so is "tar.gz" because of its dot.
bool is_extension(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<FileTypeGroup> read_group(const json::Value& value) {
  if (!value.is_object()) return fail(bad_option("filters", "a list of {name, extensions}"));
  FileTypeGroup group;
  if (const json::Value* name = value.find("name"); name != nullptr && !name->is_null()) {
    if (!name->is_string()) return fail(bad_option("filters[].name", "text"));
    group.name = name->as_string();
  }
  // A missing or null name leaves the group's name empty, but the extensions list has to be there.
  const json::Value* extensions = value.find("extensions");
  if (extensions == nullptr || !extensions->is_array()) return fail(bad_option("filters[].extensions", "a list of texts"));
  for (const auto& extension : extensions->as_array()) {
    if (!extension.is_string() || !is_extension(extension.as_string())) {
      return fail(bad_option("filters[].extensions", "a list of extensions (letters, digits, \"-\" and \"_\")"));
    }
    group.extensions.push_back(extension.as_string());
  }
  return group;
}

// What the dialog is waiting to answer; the answer goes once, or null when the
// dialog goes away unanswered.
struct PendingDialog {
  InvokeReply reply;
  bool multiple = false;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // The caller owns both the list and its strings, so each string is copied and freed in the loop
  // and the list cells are freed after it.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(files);
  return paths;
}

void answer_dialog(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto& pending = *static_cast<PendingDialog*>(data);
  // An empty reply means that the dialog was already answered; a further response must not answer
  // or unreference it again.
  if (!pending.reply) return;
  const auto paths = response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog)) : std::vector<std::string>{};
  // JSON text cannot carry arbitrary bytes, so one path that is not UTF-8 fails the whole answer,
  // even when the other chosen paths are fine.
  const auto not_text = std::find_if(paths.begin(), paths.end(), [](const auto& p) { return !text::is_valid_utf8(p); });
  if (not_text != paths.end()) {
    std::string message;
    json::write_quoted(message, "A chosen file's path is not UTF-8 text: " + text::lossy_utf8(*not_text));
    pending.reply(false, message);
  } else {
    pending.reply(true, json::to_string(chosen_files_answer(paths, pending.multiple)));
  }
  // Cleared before the reference is dropped: the release may destroy the connection, whose cleanup
  // answers null when it still finds a reply. The release comes last because `pending` can go away
  // with the dialog.
  pending.reply = nullptr;
  g_object_unref(dialog);
}

}  // namespace

Result<OpenDialogRequest> read_open_dialog_request(const json::Value& args) {
  OpenDialogRequest request;
  const json::Value* options = args.find("options");
  if (options == nullptr || options->is_null()) return request;
  if (!options->is_object()) return fail(AppError::invalid_operation("plugin:dialog|open: options must be an object"));
  // Leaves `out` at its default when the member is absent or null, and fails on anything that is
  // not a boolean, so the text "true" is not accepted.
  const auto flag = [&](std::string_view name, bool& out) -> Result<void> {
    const json::Value* value = options->find(name);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_bool()) return fail(bad_option(name, "true or false"));
    out = value->as_bool();
    return {};
  };
  if (auto read = flag("multiple", request.multiple); !read) return fail(read.error());
  if (auto read = flag("directory", request.directory); !read) return fail(read.error());
  if (const json::Value* title = options->find("title"); title != nullptr && !title->is_null()) {
    if (!title->is_string()) return fail(bad_option("title", "text"));
    request.title = title->as_string();
  }
  if (const json::Value* filters = options->find("filters"); filters != nullptr && !filters->is_null()) {
    if (!filters->is_array()) return fail(bad_option("filters", "a list of {name, extensions}"));
    for (const auto& value : filters->as_array()) {
      auto group = read_group(value);
      if (!group) return fail(group.error());
      request.filters.push_back(std::move(*group));
    }
  }
  return request;
}

// Letters become a two-character class and the rest is copied, since lower and upper are then
// equal: "mp4" gives "*.[mM][pP]4". The extension goes in unescaped, which relies on the check
// made by is_extension.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower == upper) pattern += c;
    else pattern += std::string("[") + lower + upper + "]";
  }
  return pattern;
}

json::Value chosen_files_answer(const std::vector<std::string>& paths, bool multiple) {
  // An empty list stands for a cancelled dialog, so null is the answer even when `multiple` is
  // set, not an empty list.
  if (paths.empty()) return json::Value(nullptr);
  if (!multiple) return json::Value(paths.front());
  json::Array list;
  for (const auto& path : paths) list.emplace_back(path);
  return json::Value(std::move(list));
}

void run_open_dialog(Shell& shell, const json::Value& args, InvokeReply reply) {
  auto request = read_open_dialog_request(args);
  if (!request) {
    std::string message;
    json::write_quoted(message, request.error().text());
    reply(false, message);
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request->title.empty() ? nullptr : request->title.c_str(), shell.window,
      request->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Limits the choice to local files, as the answer is made of file names and not of URIs.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request->multiple ? TRUE : FALSE);
  for (const auto& group : request->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, group.name.c_str());
    for (const auto& extension : group.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    // The chooser takes over the filter's floating reference, so the filter is not unreferenced
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The connection owns the PendingDialog and frees it through the closure's cleanup below. The
  // dialog keeps the reference from its creation until answer_dialog releases it, so it outlives
  // this function.
  g_signal_connect_data(dialog, "response", G_CALLBACK(answer_dialog),
                        new PendingDialog{std::move(reply), request->multiple},
                        [](gpointer data, GClosure*) {
                          std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
                          if (pending->reply) pending->reply(true, "null");
                        },
                        GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quaverlin::shell
