#include "shell/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/app_context.hpp"

namespace quaverlin::shell {
namespace {

struct SchemeState {
  AssetReader read;
  std::string policy;
};

void fail_request(WebKitURISchemeRequest* request, int code, const char* text) {
  GError* error = g_error_new_literal(g_quark_from_static_string("quaverlin-assets"), code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the application's own host is served.
  const std::string expected = std::string(kAssetOrigin) + "/";
  if (uri == nullptr || !std::string_view(uri).starts_with(expected)) {
    fail_request(request, 404, "Not found");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(path, state.read);
  if (!asset) {
    fail_request(request, 404, "Not found");
    return;
  }
  auto* bytes = new AssetBytes(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func((*bytes)->data(), (*bytes)->size(),
                                            [](gpointer owned) { delete static_cast<AssetBytes*>(owned); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  const std::string type = asset->is_document ? asset->mime_type + "; charset=utf-8" : asset->mime_type;
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the response's own: the type goes in with them.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (asset->is_document) soup_message_headers_append(headers, "Content-Security-Policy", state.policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, FrontEnd front_end) {
  auto* state = new SchemeState{std::move(front_end.read), std::move(front_end.policy)};
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, state,
                                         [](gpointer owned) { delete static_cast<SchemeState*>(owned); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quaverlin::shell
