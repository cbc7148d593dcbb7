#pragma once
// The `web_remote` section: whether the web remote starts with the
// application, its port, the Basic credentials its clients present and the
// further names under which clients may reach this machine. The
// password is plain in memory and in the JSON forms; the settings file holds
// it sealed (see web_remote_password.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::settings {

inline constexpr std::uint16_t kDefaultWebRemotePort = 9800;

struct WebRemoteConfig {
  bool enabled = false;
  std::uint16_t port = kDefaultWebRemotePort;
  std::string username;
  std::string password;
  // Host names clients may use besides loopback and the machine's own names
  // and addresses (a DNS name of its own, a tunnel's name); any other Host
  // header is refused, which keeps DNS-rebinding pages out.
  std::vector<std::string> allowed_hosts;
  // The sealed password as the settings file holds it, when it no longer
  // opens (the key file is missing or unreadable). Never read from or
  // written to the JSON forms: saves write it back unchanged while no new
  // password is set, so a key file that comes back opens it again.
  std::string unopened_sealed_password;
  // The stored `enabled` while that password does not open: this run keeps
  // the web remote off (`enabled` false), and saves write the stored value
  // back, so the remote starts again once the key file does.
  bool unopened_enabled = false;
  friend bool operator==(const WebRemoteConfig&, const WebRemoteConfig&) = default;
};

constexpr auto describe(records::tag<WebRemoteConfig>) {
  using R = WebRemoteConfig;
  return records::record<R>("WebRemoteConfig",
      records::field("enabled", &R::enabled).defaulted(),
      records::field("port", &R::port).defaulted(),
      records::field("username", &R::username).defaulted(),
      records::field("password", &R::password).defaulted(),
      records::field("allowed_hosts", &R::allowed_hosts).defaulted());
}

}  // namespace quaverlin::settings
