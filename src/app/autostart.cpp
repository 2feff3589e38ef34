#include "app/autostart.hpp"

#include "hub/status_hub.hpp"

namespace autostart {

void apply(const launch_at_login::Entry& entry, state::Hub& hub, bool wanted) {
  // An answer that cannot be had counts as differing: the change is tried.
  if (auto on = launch_at_login::is_enabled(entry); on && *on == wanted) return;
  auto changed = wanted ? launch_at_login::enable(entry) : launch_at_login::disable(entry);
  if (!changed) state::push_activity(hub, "warn", "autostart", changed.error());
}

}  // namespace autostart
