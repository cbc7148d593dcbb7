#pragma once
// The substrate's one remote, "origin": pushes of refspecs in one push,
// and listings of origin's refs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "substrate/publish/publish_error.hpp"

namespace quaverlin::substrate::publish {

// Ref name to 40-digit id of every ref origin lists.
using RemoteRefMap = std::map<std::string, std::string>;

// Every refused ref makes the push fail with all refusals, "ref: status"
// joined with "; "; refs origin took stay taken.
PublishResult<void> push_to_origin(git_repository* repo, const std::vector<std::string>& refspecs,
                                   const environment::ForgeTokenLookup& tokens);
// As push_to_origin, but only while origin holds each ref of `expected` at
// its given id (an empty id: the ref is absent). The check is made on the
// push's own connection and origin applies the update only from the id the
// push saw, so a ref moved on origin since the caller looked is never
// overwritten. Answers nothing when pushed, else the id origin holds instead
// (empty when it has no such ref), with nothing pushed.
PublishResult<std::optional<std::string>> push_to_origin_expecting(git_repository* repo,
                                                                   const std::vector<std::string>& refspecs,
                                                                   const environment::ForgeTokenLookup& tokens,
                                                                   const RemoteRefMap& expected);
PublishResult<RemoteRefMap> list_origin_refs(git_repository* repo, const environment::ForgeTokenLookup& tokens);
PublishResult<std::optional<std::string>> list_remote_refs(git_repository* repo, const std::string& ref_name,
                                                           const environment::ForgeTokenLookup& tokens);

}  // namespace quaverlin::substrate::publish
