#pragma once
// The failure of a request to an outside service that got no answer at all
// (no name resolution, no route, no connection): it names the service and
// the host that could not be reached, which curl's own words ("Couldn't
// resolve host name") leave out. The environment's failure, not ours.

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::http_fetch {

// "Could not reach <service> (<host>): <cause>. Check the network connection."
AppError service_unreachable(std::string_view service, const std::string& url, const AppError& cause);

}  // namespace quaverlin::http_fetch
