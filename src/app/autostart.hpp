#pragma once
// Launch at login as the settings want it:
//
//   autostart::apply(launch_at_login::for_this_program("AI佐尔布"), hub, settings.autostart);
#include "platform/launch_at_login.hpp"

namespace state {
class Hub;
}

namespace autostart {

// Brings the entry's file in line with `wanted`: nothing is written when it
// already matches; a failed change leaves one "warn" activity entry
// "autostart" with the error's text. Never fails.
void apply(const launch_at_login::Entry& entry, state::Hub& hub, bool wanted);

}  // namespace autostart
