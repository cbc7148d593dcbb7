#pragma once
// The web remote's TLS when it listens beyond this machine: a server
// certificate issued by the program's own certificate authority (the one the
// local domains use) for loopback names and this machine's private network
// addresses, held in memory for the server's life. An address the machine
// gains later (a new network, a late Wi-Fi at login) gets a certificate of
// its own at the first handshake on it. A phone trusts the authority once,
// checking its fingerprint against the one the settings show.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "error/app_error.hpp"

namespace quaverlin::web_remote {

struct WebRemoteTls {
  std::shared_ptr<boost::asio::ssl::context> context;
  // SHA-256 of the authority's certificate as the user trusts it (the file),
  // upper-case hex pairs joined by ':', as browsers show it.
  std::string ca_fingerprint;
  // The names and addresses the certificate covers.
  std::vector<std::string> names;
  // Those the host check admits that the authority may not sign for (the
  // machine's host name, "<host>.local", public addresses, further names
  // outside the authority's own domains): a browser refuses the certificate
  // under them.
  std::vector<std::string> uncovered_names;
};

// Loads (or creates) the authority in `data_dir` and issues the certificate:
// "localhost", 127.0.0.1, ::1, this machine's loopback and private addresses,
// and those of `extra_names` the authority may sign for. The names left out
// are logged once, in one warning.
Result<WebRemoteTls> make_web_remote_tls(const std::filesystem::path& data_dir,
                                         const std::vector<std::string>& extra_names = {});

// Tells the server side of a TLS connection of that context which of this
// machine's addresses the client dialled, once, before its handshake: one
// the certificate does not name gets a certificate that does.
void set_dialled_address(SSL* ssl, const std::string& address);

}  // namespace quaverlin::web_remote
