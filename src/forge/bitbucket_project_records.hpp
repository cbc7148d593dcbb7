#pragma once
// One page of a Bitbucket workspace's projects, as Bitbucket's API answers
// the listing of a workspace's projects. Only the members read here are
// declared; the others are ignored.

#include <string>
#include <vector>

#include "records/describe.hpp"

namespace quaverlin::forge {

struct ProjectItem {
  std::string key;
  std::string name;
};
constexpr auto describe(records::tag<ProjectItem>) {
  using R = ProjectItem;
  return records::record<R>("ProjectItem", records::field("key", &R::key), records::field("name", &R::name));
}

struct ProjectList {
  std::vector<ProjectItem> values;
};
constexpr auto describe(records::tag<ProjectList>) {
  return records::record<ProjectList>("ProjectList", records::field("values", &ProjectList::values));
}

}  // namespace quaverlin::forge
