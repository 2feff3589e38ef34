#include "app/autostart.hpp"

#include "hub/status_hub.hpp"

namespace autostart {

void apply(const launch_at_login::Entry& entry, state::Hub& hub, bool wanted) {
  using launch_at_login::State;
  // An answer that cannot be had counts as differing: the change is tried.
  if (auto now = launch_at_login::current_state(entry); now && *now == (wanted ? State::on : State::off)) return;
  if (wanted && entry.executable.empty()) {
    state::push_activity(hub, "warn", "autostart", "the program's own path is unknown");
    return;
  }
  auto changed = wanted ? launch_at_login::enable(entry) : launch_at_login::disable(entry);
  if (!changed) state::push_activity(hub, "warn", "autostart", changed.error().text());
}

}  // namespace autostart
