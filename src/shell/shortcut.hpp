#pragma once
// Global shortcuts: key combinations that reach the program whichever window
// has the keyboard. On X11 each is a passive grab of the key on the root
// window, once for every state of the lock keys (CapsLock, NumLock), so the
// locks do not get in the way. Holding the keys down reports one press: the
// keyboard's auto-repeat is filtered out.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace shell {

// Modifier bits of a shortcut.
enum Modifier : unsigned {
  kControl = 1u << 0,
  kShift = 1u << 1,
  kAlt = 1u << 2,
  kSuper = 1u << 3,
};

struct Shortcut {
  std::uint32_t id = 0;    // the program's handle for it
  unsigned modifiers = 0;  // exactly these must be down (lock keys aside)
  std::string key;         // key name as X knows it: "0", "F5", "a" (never the keypad's)
  std::string text() const;  // "Ctrl+0"
};

enum class KeyState { Pressed, Released };
using ShortcutHandler = std::function<void(const Shortcut&, KeyState)>;

// Main thread. Grabs the combination and keeps `handler` for it until the
// process ends. Fails with "HotKey already registered: " and the combination
// when another program holds it or this program registered it before (by
// combination or id); other failures name their cause.
std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler);

}  // namespace shell
