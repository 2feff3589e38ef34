// The e2e executable runs the tests, and, started with "--zorbu-app", the
// program itself as the child that the tests drive.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "e2e/app_driver.hpp"

// Last: X11's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

int e2e::root_key_presses(const std::string& key) {
  static std::map<unsigned, int> presses;
  static bool counting = false;
  if (!counting) {
    counting = true;
    gdk_window_add_filter(
        gdk_get_default_root_window(),
        [](GdkXEvent* native, GdkEvent*, gpointer) {
          auto* ev = static_cast<XEvent*>(native);
          if (ev->type == KeyPress) ++presses[ev->xkey.keycode];
          return GDK_FILTER_CONTINUE;
        },
        nullptr);
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  return presses[XKeysymToKeycode(dpy, XStringToKeysym(key.c_str()))];
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--zorbu-app") == 0) return e2e::child_main(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
