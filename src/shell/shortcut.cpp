#include "shell/shortcut.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "shell/main_loop.hpp"

namespace shell {
namespace {

struct Grab {
  Shortcut shortcut;
  ShortcutHandler handler;
  KeyCode keycode = 0;
  unsigned x_modifiers = 0;
  bool down = false;
  Time last_release = 0;
};

// Touched on the main thread only.
struct Grabs {
  std::vector<std::unique_ptr<Grab>> list;
  unsigned numlock = 0;
  bool filtering = false;
};

Grabs& grabs() {
  static Grabs g;
  return g;
}

unsigned x_modifiers(unsigned modifiers) {
  unsigned x = 0;
  if (modifiers & kControl) x |= ControlMask;
  if (modifiers & kShift) x |= ShiftMask;
  if (modifiers & kAlt) x |= Mod1Mask;
  if (modifiers & kSuper) x |= Mod4Mask;
  return x;
}

// The modifier bit that NumLock sets on this keyboard (Mod2 on most).
unsigned numlock_mask(Display* dpy) {
  KeyCode numlock = XKeysymToKeycode(dpy, XK_Num_Lock);
  if (numlock == 0) return 0;
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
  XFreeModifiermap(map);
  return mask;
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* ev = static_cast<XEvent*>(native);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  auto& g = grabs();
  const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  for (auto& grab : g.list) {
    if (grab->keycode != ev->xkey.keycode) continue;
    if (ev->type == KeyRelease) {
      // Matched by key alone: the modifiers may already be up.
      if (!grab->down) continue;
      grab->down = false;
      grab->last_release = ev->xkey.time;
      grab->handler(grab->shortcut, KeyState::Released);
      continue;
    }
    if ((ev->xkey.state & relevant) != grab->x_modifiers) continue;
    // Auto-repeat comes as presses without releases (detectable auto-repeat,
    // which GDK turns on) or as a release and a press at the same instant.
    if (grab->down || (grab->last_release != 0 && grab->last_release == ev->xkey.time)) continue;
    grab->down = true;
    grab->handler(grab->shortcut, KeyState::Pressed);
  }
  return GDK_FILTER_CONTINUE;
}

std::string already_registered(const Shortcut& s) { return "HotKey already registered: " + s.text(); }

}  // namespace

std::string Shortcut::text() const {
  std::string out;
  if (modifiers & kControl) out += "Ctrl+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  if (!on_main_thread()) return std::unexpected("global shortcuts are registered on the main thread");
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected("global shortcuts need an X11 display");
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  auto& g = grabs();

  KeySym sym = XStringToKeysym(shortcut.key.c_str());
  KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (keycode == 0) return std::unexpected("no key \"" + shortcut.key + "\" on this keyboard");
  const unsigned mods = x_modifiers(shortcut.modifiers);

  // The same grab twice from one X client succeeds silently: refuse it here.
  for (const auto& grab : g.list)
    if (grab->shortcut.id == shortcut.id || (grab->keycode == keycode && grab->x_modifiers == mods))
      return std::unexpected(already_registered(shortcut));

  if (g.list.empty()) g.numlock = numlock_mask(dpy);
  const Window root = DefaultRootWindow(dpy);
  std::vector<unsigned> held;
  int failure = 0;
  std::vector<unsigned> lock_states = {0u, unsigned{LockMask}};
  if (g.numlock != 0 && g.numlock != LockMask) lock_states.insert(lock_states.end(), {g.numlock, LockMask | g.numlock});
  for (unsigned locks : lock_states) {
    gdk_x11_display_error_trap_push(display);
    XGrabKey(dpy, keycode, mods | locks, root, False, GrabModeAsync, GrabModeAsync);
    failure = gdk_x11_display_error_trap_pop(display);
    if (failure != 0) break;
    held.push_back(mods | locks);
  }
  if (failure != 0) {
    for (unsigned m : held) XUngrabKey(dpy, keycode, m, root);
    XFlush(dpy);
    if (failure == BadAccess) return std::unexpected(already_registered(shortcut));
    char text[256] = {};
    XGetErrorText(dpy, failure, text, sizeof text);
    return std::unexpected("cannot grab " + shortcut.text() + ": " + text);
  }

  if (!g.filtering) {
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    g.filtering = true;
  }
  g.list.push_back(std::make_unique<Grab>(Grab{shortcut, std::move(handler), keycode, mods}));
  return {};
}

}  // namespace shell
