#include "platform/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.hpp"

namespace x11_windows {
namespace {

// --- X11 -------------------------------------------------------------------
// Each call has its own connection, so calls may run side by side. Windows may
// vanish under us: errors on our connections are ignored, errors on other
// connections (the shell's) go to the handler that was there before.
std::mutex g_displays_mu;
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_mu);
    if (g_displays.contains(display)) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

struct Connection {
  Display* display = nullptr;
  explicit Connection(Display* d) : display(d) {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    std::lock_guard lock(g_displays_mu);
    g_displays.insert(display);
  }
  ~Connection() {
    XCloseDisplay(display);
    std::lock_guard lock(g_displays_mu);
    g_displays.erase(display);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

std::optional<long> card32_prop(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 2, False, type, &actual, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<long> value;
  if (data && count >= 1 && format == 32) value = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return value;
}

// Whether the server can name the process on the other end of each client's
// connection (X-Resource 1.2).
bool server_knows_pids(Display* dpy) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XResQueryExtension(dpy, &event_base, &error_base) && XResQueryVersion(dpy, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 2));
}

std::optional<pid_t> server_pid(Display* dpy, Window w) {
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<pid_t> out;
  if (XResQueryClientIds(dpy, 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i)
      if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) out = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(count, ids);
  }
  if (out && *out <= 0) out.reset();
  return out;
}

// The pid of the program owning `w`. A program's _NET_WM_PID is its own word
// and wrong inside containers and sandboxes (their namespace's pid), so it
// counts only where the server cannot tell, as for a remote client.
std::optional<pid_t> window_pid(Display* dpy, Window w, bool ask_server) {
  if (ask_server)
    if (auto pid = server_pid(dpy, w)) return pid;
  auto pid = card32_prop(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return pid_t(*pid);
}

std::string window_title(Display* dpy, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 4096, False, utf8, &actual, &format,
                         &count, &after, &data) == Success &&
      data) {
    std::string title = actual == utf8 && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : "";
    XFree(data);
    if (actual == utf8) return common::lossy_utf8(title);
  }
  XTextProperty text{};
  if (!XGetWMName(dpy, w, &text) || !text.value) return "";
  char** list = nullptr;
  int n = 0;
  std::string title;
  if (Xutf8TextPropertyToTextList(dpy, &text, &list, &n) >= Success && n > 0 && list) title = list[0];
  if (list) XFreeStringList(list);
  XFree(text.value);
  return common::lossy_utf8(title);
}

bool has_prop(Display* dpy, Window w, Atom prop) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after, &data) !=
      Success)
    return false;
  if (data) XFree(data);
  return actual != None;
}

// A window manager puts each program window into a frame of its own; the
// program's window is the first one below the frame that carries WM_STATE.
Window client_of(Display* dpy, Window w, Atom wm_state, int depth = 0) {
  if (has_prop(dpy, w, wm_state)) return w;
  if (depth > 4) return 0;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &kids, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = client_of(dpy, kids[i], wm_state, depth + 1);
  if (kids) XFree(kids);
  return found;
}

// Top-level windows in stacking order (bottom first), paired with their
// program windows and owners; windows of this process are left out.
struct Listed {
  WindowCandidate candidate;
  pid_t pid;
};

std::expected<std::vector<Listed>, std::string> list_windows(Display* dpy) {
  Window root = DefaultRootWindow(dpy), r = 0, p = 0, *tops = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &r, &p, &tops, &count)) return std::unexpected("cannot list the screen's windows");
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  std::vector<Listed> out;
  const pid_t self = ::getpid();
  const bool ask_server = server_knows_pids(dpy);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, tops[i], &attrs) || attrs.c_class == InputOnly) continue;
    Window client = client_of(dpy, tops[i], wm_state);
    if (!client) client = tops[i];  // no window manager
    auto pid = window_pid(dpy, client, ask_server);
    if (!pid || *pid == self) continue;
    bool minimized = attrs.map_state != IsViewable;
    if (auto st = card32_prop(dpy, client, wm_state, wm_state)) minimized |= (*st == IconicState);
    out.push_back({{tops[i], client, static_cast<std::uint32_t>(attrs.width),
                    static_cast<std::uint32_t>(attrs.height), minimized},
                   *pid});
  }
  if (tops) XFree(tops);
  return out;
}

void raise_window(Display* dpy, const WindowCandidate& c) {
  // Ask the window manager (as a pager would) and the server; the screen
  // keeps no contents of covered parts, so the window must be on top.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = c.client;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XRaiseWindow(dpy, c.window);
  if (c.client != c.window) XRaiseWindow(dpy, c.client);  // a window manager takes this as a restack request
  XSync(dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // time to repaint after Expose
}

struct Image {
  std::vector<unsigned char> rgba;
  unsigned width = 0, height = 0;
};

unsigned mask_shift(unsigned long mask) {
  unsigned s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  unsigned long v = (pixel & mask) >> mask_shift(mask);
  unsigned long max = mask >> mask_shift(mask);
  return static_cast<unsigned char>(max == 255 ? v : v * 255 / max);
}

std::expected<Image, std::string> grab(Display* dpy, const WindowCandidate& c) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, c.window, &attrs)) return std::unexpected("the window went away");
  Window root = DefaultRootWindow(dpy), child = 0;
  int x = 0, y = 0;
  if (!XTranslateCoordinates(dpy, c.window, root, 0, 0, &x, &y, &child))
    return std::unexpected("the window went away");
  // Parts outside the screen cannot be read: keep what is on it.
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + attrs.width, sw), bottom = std::min(y + attrs.height, sh);
  if (right <= left || bottom <= top) return std::unexpected("the window is off the screen");
  const unsigned w = static_cast<unsigned>(right - left), h = static_cast<unsigned>(bottom - top);
  XImage* im = XGetImage(dpy, c.window, left - x, top - y, w, h, AllPlanes, ZPixmap);
  if (!im) return std::unexpected("the window's contents could not be read");
  Image out{std::vector<unsigned char>(std::size_t(w) * h * 4), w, h};
  const bool fast = im->bits_per_pixel == 32 && im->red_mask == 0xff0000 && im->green_mask == 0xff00 &&
                    im->blue_mask == 0xff && im->byte_order == LSBFirst;
  for (unsigned row = 0; row < h; ++row) {
    unsigned char* o = &out.rgba[std::size_t(row) * w * 4];
    if (fast) {
      const auto* src = reinterpret_cast<const unsigned char*>(im->data + std::size_t(row) * im->bytes_per_line);
      for (unsigned col = 0; col < w; ++col, o += 4, src += 4) {
        o[0] = src[2];
        o[1] = src[1];
        o[2] = src[0];
        o[3] = 255;
      }
    } else {
      for (unsigned col = 0; col < w; ++col, o += 4) {
        unsigned long px = XGetPixel(im, static_cast<int>(col), static_cast<int>(row));
        o[0] = channel(px, im->red_mask);
        o[1] = channel(px, im->green_mask);
        o[2] = channel(px, im->blue_mask);
        o[3] = 255;
      }
    }
  }
  XDestroyImage(im);
  return out;
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + png.message);
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + png.message);
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::expected<std::optional<Shot>, std::string> capture_largest_window(const std::set<pid_t>& pids) {
  Display* raw = XOpenDisplay(nullptr);
  if (!raw) return std::unexpected("cannot open the X display");
  Connection conn(raw);
  auto listed = list_windows(raw);
  if (!listed) return std::unexpected(listed.error());

  std::optional<WindowCandidate> best;
  for (const auto& l : *listed) {
    const auto& c = l.candidate;
    if (!pids.contains(l.pid) || c.width < 50 || c.height < 50 || c.minimized) continue;
    if (!best || std::uint64_t(c.width) * c.height >= std::uint64_t(best->width) * best->height) best = c;
  }
  if (!best) return std::nullopt;

  raise_window(raw, *best);
  auto image = grab(raw, *best);
  if (!image) return std::unexpected(image.error());
  auto png = encode_png(*image);
  if (!png) return std::unexpected(png.error());
  return Shot{std::move(*png), image->width, image->height, window_title(raw, best->client)};
}

}  // namespace x11_windows
