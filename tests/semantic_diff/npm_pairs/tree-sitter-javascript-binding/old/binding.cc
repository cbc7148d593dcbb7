/*
 * Exports the grammar to Node: a name string and the tree_sitter_javascript() pointer wrapped in
 * an External, type-tagged so that a native consumer can check it before casting.
 */
#include <napi.h>

typedef struct TSLanguage TSLanguage;

extern "C" TSLanguage *tree_sitter_javascript();

// "tree-sitter", "language" hashed with BLAKE2
const napi_type_tag LANGUAGE_TYPE_TAG = {
    0x8AF2E5212AD58ABF, 0xD5006CAD83ABBA16
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports["name"] = Napi::String::New(env, "javascript");
    auto language = Napi::External<TSLanguage>::New(env, tree_sitter_javascript());
    language.TypeTag(&LANGUAGE_TYPE_TAG);
    exports["language"] = language;
    return exports;
}

NODE_API_MODULE(tree_sitter_javascript_binding, Init)
