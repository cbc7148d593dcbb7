#pragma once
// The `git_viewer` section: where the git viewer's dividers sit, in percent.
// The viewer clamps the values while dragging; the record keeps any number.

#include "records/record.hpp"

namespace quaverlin::settings {

struct GitViewerConfig {
  double graph_split_percent = 45.0;
  double detail_split_percent = 30.0;
  friend bool operator==(const GitViewerConfig&, const GitViewerConfig&) = default;
};

constexpr auto describe(records::tag<GitViewerConfig>) {
  using R = GitViewerConfig;
  return records::record<R>("GitViewerConfig",
      records::field("graph_split_percent", &R::graph_split_percent).defaulted(),
      records::field("detail_split_percent", &R::detail_split_percent).defaulted());
}

}  // namespace quaverlin::settings
