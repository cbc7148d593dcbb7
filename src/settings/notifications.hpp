#pragma once
// The `notifications` section: the switches of the desktop notifications that
// the front end shows.

#include "records/record.hpp"

namespace quaverlin::settings {

struct NotificationsConfig {
  bool enabled = true;
  bool on_task_complete = true;
  bool on_permission_needed = true;
  friend bool operator==(const NotificationsConfig&, const NotificationsConfig&) = default;
};

constexpr auto describe(records::tag<NotificationsConfig>) {
  using R = NotificationsConfig;
  return records::record<R>("NotificationsConfig",
      records::field("enabled", &R::enabled).defaulted(),
      records::field("on_task_complete", &R::on_task_complete).defaulted(),
      records::field("on_permission_needed", &R::on_permission_needed).defaulted());
}

}  // namespace quaverlin::settings
