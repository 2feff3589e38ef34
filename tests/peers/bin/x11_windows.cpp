// Maps X11 windows of known size, colour and title, prints "ready" once the
// window manager (if there is one) has taken them all, and keeps them until
// stdin closes. Each argument is WIDTHxHEIGHT:RRGGBB:FLAGS:TITLE; FLAGS is "-"
// or a comma-separated list of "iconic" (mapped straight into the minimised
// state) and "pid=N" (_NET_WM_PID says N instead of this process's pid, as
// programs in containers do); an empty TITLE sets no title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Spec {
  unsigned width = 0, height = 0;
  unsigned long colour = 0;
  bool iconic = false;
  long pid = ::getpid();
  std::string title;
};

bool parse(const std::string& arg, Spec& spec) {
  auto c1 = arg.find(':'), c2 = arg.find(':', c1 + 1), c3 = arg.find(':', c2 + 1);
  if (c1 == std::string::npos || c2 == std::string::npos || c3 == std::string::npos) return false;
  if (std::sscanf(arg.substr(0, c1).c_str(), "%ux%u", &spec.width, &spec.height) != 2) return false;
  spec.colour = std::strtoul(arg.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 16);
  std::string flags = arg.substr(c2 + 1, c3 - c2 - 1);
  if (flags != "-") {
    for (std::size_t start = 0; start <= flags.size();) {
      std::size_t end = flags.find(',', start);
      if (end == std::string::npos) end = flags.size();
      std::string flag = flags.substr(start, end - start);
      if (flag == "iconic")
        spec.iconic = true;
      else if (flag.starts_with("pid="))
        spec.pid = std::strtol(flag.c_str() + 4, nullptr, 10);
      else
        return false;
      start = end + 1;
    }
  }
  spec.title = arg.substr(c3 + 1);
  return true;
}

bool has_prop(Display* dpy, Window w, Atom prop) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, w, prop, 0, 0, False, AnyPropertyType, &actual, &format, &n, &after, &data);
  if (data) XFree(data);
  return actual != None;
}

}  // namespace

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  std::vector<std::pair<Window, Spec>> windows;
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom net_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  for (int i = 1; i < argc; ++i) {
    Spec spec;
    if (!parse(argv[i], spec)) {
      std::fprintf(stderr, "bad window: %s\n", argv[i]);
      return 2;
    }
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10 + 20 * i, 40 + 20 * i, spec.width, spec.height, 0,
                                   0, spec.colour);
    XSizeHints size{};
    size.flags = PPosition | PSize | PMinSize | PMaxSize;
    size.x = 10 + 20 * i;
    size.y = 40 + 20 * i;
    size.width = size.min_width = size.max_width = static_cast<int>(spec.width);
    size.height = size.min_height = size.max_height = static_cast<int>(spec.height);
    XSetWMNormalHints(dpy, w, &size);
    // What the wait below wakes on: WM_STATE set, a reparent, a map, and
    // the window coming on screen.
    XSelectInput(dpy, w, PropertyChangeMask | StructureNotifyMask | VisibilityChangeMask | ExposureMask);
    XWMHints hints{};
    hints.flags = StateHint;
    hints.initial_state = spec.iconic ? IconicState : NormalState;
    XSetWMHints(dpy, w, &hints);
    if (!spec.title.empty()) {
      XChangeProperty(dpy, w, net_name, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
      XStoreName(dpy, w, spec.title.c_str());
    }
    XChangeProperty(dpy, w, net_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&spec.pid), 1);
    XMapWindow(dpy, w);
    windows.emplace_back(w, spec);
  }
  XSync(dpy, False);
  // Ready when the window manager has taken every window (it sets WM_STATE)
  // and the normal ones are on screen; a display without a window manager
  // shows them as they are.
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  const bool managed = has_prop(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (auto& [w, spec] : windows) {
      XWindowAttributes a;
      XGetWindowAttributes(dpy, w, &a);
      if ((managed && !has_prop(dpy, w, wm_state)) || (!spec.iconic && a.map_state != IsViewable)) all = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (all || left.count() <= 0) break;
    // Sleeps until the server sends something about the windows.
    if (!XPending(dpy)) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  XCloseDisplay(dpy);
  return 0;
}
