#pragma once
// A repository of a forge account, as listed, searched for or just created.

#include <optional>
#include <string>

#include "records/describe.hpp"

namespace quaverlin::forge {

struct ForgeRepo {
  std::string full_name;  // owner and name joined by "/"
  std::string owner;
  std::string name;
  std::string clone_url;  // HTTPS
  std::optional<std::string> description;
  std::string default_branch;
  bool is_private = false;
  std::string updated_at;  // the forge's own time text
};
constexpr auto describe(records::tag<ForgeRepo>) {
  using R = ForgeRepo;
  return records::record<R>("ForgeRepo", records::field("full_name", &R::full_name),
                            records::field("owner", &R::owner), records::field("name", &R::name),
                            records::field("clone_url", &R::clone_url),
                            records::field("description", &R::description),
                            records::field("default_branch", &R::default_branch),
                            records::field("private", &R::is_private), records::field("updated_at", &R::updated_at));
}

}  // namespace quaverlin::forge
