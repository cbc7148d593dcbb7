/*
 * Takes a session's deletion marks off origin in two separate pushes, the device's marker first
 * and then the tombstone, each with its own credentials. The first push's result is discarded, so
 * its failure doesn't keep the second from being tried.
 */
#include "base_update/deletion_markers.hpp"

#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::base_update {

namespace {

void delete_remote_tombstone(const std::filesystem::path& bare, std::string_view sid,
                             const environment::ForgeTokenLookup& tokens) {
  auto repo = substrate::lifecycle::open_bare(bare);
  if (!repo) return;
  const std::string ref = substrate::tombstone_ref_name(sid);
  // Nothing before the colon makes the refspec delete the ref on origin. The queued delete is
  // dropped only once this push has succeeded.
  if (!substrate::lifecycle::push_refspecs(repo->get(), {":" + ref}, tokens)) return;
  (void)substrate::lifecycle::drop_pending_lifecycle_delete(repo->get(), ref);
}

}  // namespace

void clear_remote_deletion_markers(const environment::ForgeTokenLookup& first_tokens, const std::filesystem::path& bare,
                                   std::string_view short_sid, std::string_view device_id,
                                   const environment::ForgeTokenLookup& second_tokens) {
  (void)substrate::lifecycle::push_deleted_marker_removal(bare, short_sid, device_id, first_tokens);
  delete_remote_tombstone(bare, short_sid, second_tokens);
}

}  // namespace quaverlin::base_update
