#pragma once
// The custom URI scheme through which the main window loads the front end
// ("quaverlin-app://localhost/..."): each request is resolved against the
// front end's files and answered with its type and the content security
// policy for documents.

#include "shell/front_end_source.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quaverlin::shell {

// Registers the scheme on `context`, serving `front_end` for the life of the process.
void register_asset_scheme(WebKitWebContext* context, FrontEnd front_end);

}  // namespace quaverlin::shell
