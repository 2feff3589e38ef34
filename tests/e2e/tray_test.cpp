// The tray icon in a real tray host, its menu clicked with a real pointer,
// and the global shortcut pressed on a real X server. Each test process gets
// a display of its own (Xvfb with a window manager and a tray host), so its
// keys, grabs and clicks meet no other test running at the same time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "app/settings.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "e2e/app_driver.hpp"
#include "e2e/shell_harness.hpp"
#include "jobs/proctree.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray_menu.hpp"

// Last: X11's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <gtk/gtkx.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::spin_until;
using testing_support::eventually;
using testing_support::TempDir;

// ---- another program holding a key ----------------------------------------------------

// Started as this test executable with ZORBU_TEST_HOLD_CTRL0 set to the X
// modifier masks to grab (with Control) on "0": grabs them, says "held" and
// keeps them until its standard input closes.
[[maybe_unused]] const bool holder_mode = [] {
  const char* masks = std::getenv("ZORBU_TEST_HOLD_CTRL0");
  if (!masks) return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) _exit(2);
  KeyCode zero = XKeysymToKeycode(dpy, XStringToKeysym("0"));
  for (const char* p = masks; *p;) {
    char* end = nullptr;
    unsigned mask = static_cast<unsigned>(std::strtoul(p, &end, 0));
    XGrabKey(dpy, zero, ControlMask | mask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    p = *end ? end + 1 : end;
  }
  XSync(dpy, False);
  (void)!::write(1, "held\n", 5);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  _exit(0);
}();

// ---- a desktop of the test's own ----------------------------------------------------

bool x_ready(const std::string& display, const char* selection) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, selection, False)) != None;
  XCloseDisplay(dpy);
  return owned;
}

// Xvfb, openbox and trayer, each in a process tree that ends with this
// process, however it ends.
class PrivateDesktop : public ::testing::Environment {
 public:
  // What the desktop's file manager was last asked to show.
  fs::path opened_file() const { return *xdg_ / "opened"; }

  void SetUp() override {
    install_file_manager();
    // Another X server starting at the same moment can take the display
    // number Xvfb chose (its clients then fail): start over on a fresh one.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      children_.clear();
      why = bring_up();
      if (why.empty()) return;
    }
    FAIL() << "the desktop did not come up " << why;
  }
  void TearDown() override { children_.clear(); }

  // Ends the tray host (the last child); true once its selection is free.
  bool stop_tray() {
    children_.pop_back();
    return eventually([&] { return !x_ready(display_, kTraySelection); }, 20s, 50ms);
  }
  // Starts it again; true once it holds its selection.
  bool restart_tray() {
    auto tray = start_tray_host();
    if (!tray) return false;
    children_.push_back(std::move(*tray));
    return eventually([&] { return x_ready(display_, kTraySelection); }, 60s, 50ms);
  }

 private:
  // Empty when Xvfb, openbox and trayer are up; else what went wrong.
  std::string bring_up() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    auto xvfb = start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                      common::UniqueFd(out[1]));
    if (!xvfb) return ::close(out[0]), xvfb.error();
    children_.push_back(std::move(*xvfb));
    std::string number;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(out[0]);
    if (number.empty()) return "Xvfb gave no display number";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("XAUTHORITY");

    auto wm = start("/usr/bin/openbox", {}, {});
    if (!wm) return wm.error();
    children_.push_back(std::move(*wm));
    auto tray = start_tray_host();
    if (!tray) return tray.error();
    children_.push_back(std::move(*tray));
    auto ready = [&] { return x_ready(display_, "WM_S0") && x_ready(display_, kTraySelection); };
    auto someone_ended = [&] {
      for (auto& child : children_)
        if (auto ended = child.try_wait(); ended && *ended) return true;
      return false;
    };
    if (eventually([&] { return ready() || someone_ended(); }, 60s, 50ms) && ready()) return "";
    std::string why = "on " + display_ + ": window manager " + (x_ready(display_, "WM_S0") ? "up" : "missing") +
                      ", tray host " + (x_ready(display_, kTraySelection) ? "up" : "missing");
    for (auto& child : children_)
      if (auto ended = child.try_wait(); ended && *ended)
        why += "; pid " + std::to_string(child.pid()) + " exited " + std::to_string(**ended);
    return why;
  }

  static constexpr const char* kTraySelection = "_NET_SYSTEM_TRAY_S0";
  static std::expected<proctree::ProcChild, std::string> start_tray_host() {
    return start("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                     "--SetDockType", "true"},
                 {});
  }

  // The default handler of folders: a script that writes down its argument.
  void install_file_manager() {
    xdg_.emplace();
    const fs::path opened = opened_file();
    ASSERT_TRUE(common::write_file_replacing(
        *xdg_ / "handler.sh",
        "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.native() + ".tmp' && mv '" + opened.native() + ".tmp' '" +
            opened.native() + "'\n",
        0755));
    fs::create_directories(*xdg_ / "data" / "applications");
    ASSERT_TRUE(common::write_file_replacing(*xdg_ / "data" / "applications" / "zorbu-test-files.desktop",
                                             "[Desktop Entry]\nType=Application\nName=Test files\nExec=" +
                                                 (*xdg_ / "handler.sh").native() + " %f\nMimeType=inode/directory;\n"));
    fs::create_directories(*xdg_ / "config");
    ASSERT_TRUE(common::write_file_replacing(*xdg_ / "config" / "mimeapps.list",
                                             "[Default Applications]\ninode/directory=zorbu-test-files.desktop\n"));
    ::setenv("XDG_DATA_HOME", (*xdg_ / "data").c_str(), 1);
    // The system's folders stay readable (the web engine needs its schemas);
    // the handler chosen in mimeapps.list wins over theirs.
    ::setenv("XDG_DATA_DIRS", ((*xdg_ / "data").native() + ":/usr/local/share:/usr/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*xdg_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (*xdg_ / "config").c_str(), 1);
  }

  std::optional<TempDir> xdg_;  // made in SetUp: the program's child runs no tests
  static std::expected<proctree::ProcChild, std::string> start(const char* program, std::vector<std::string> args,
                                                              common::UniqueFd out) {
    return proctree::spawn_in_job(proctree::Command{.program = program,
                                                    .args = std::move(args),
                                                    .env = userenv::process_env(),
                                                    .stdout_fd = std::move(out)});
  }
  std::string display_;
  std::vector<proctree::ProcChild> children_;
};

PrivateDesktop* const desktop = static_cast<PrivateDesktop*>(::testing::AddGlobalTestEnvironment(new PrivateDesktop));

void xdotool(const std::string& args) {
  std::string command = "xdotool " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// ---- running the shell ------------------------------------------------------------------

// Runs an App whose set-up is `body`; the loop goes on after it until
// something exits. A watchdog ends a run that hangs with code 99.
int run_app(std::function<void(shell::App&)> body, std::function<void()> on_exit = {},
            std::chrono::seconds limit = 90s) {
  alarm(static_cast<unsigned>(limit.count()) + 30);  // last resort when the loop itself is stuck
  shell::App::Options options;
  options.identifier = "zorbu-e2e-tray";
  options.single_instance = false;
  if (on_exit) options.on_exit = [on_exit](shell::App&) { on_exit(); };
  options.setup = [&](shell::App& app) -> std::expected<void, std::string> {
    g_timeout_add_seconds(static_cast<guint>(limit.count()), [](gpointer) -> gboolean {
      ADD_FAILURE() << "watchdog: the run did not end";
      shell::App::get()->exit(99);
      return G_SOURCE_REMOVE;
    }, nullptr);
    body(app);
    if (::testing::Test::HasFatalFailure()) app.exit(98);  // an ASSERT left the body early
    return {};
  };
  shell::App app(std::move(options));
  static char arg0[] = "e2e";
  char* argv[] = {arg0, nullptr};
  return app.run(1, argv);
}

context::Image icon_image() {
  context::Image image{.rgba = std::vector<std::uint8_t>(32 * 32 * 4), .width = 32, .height = 32};
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 0x20, image.rgba[i + 1] = 0x80, image.rgba[i + 2] = 0xE0, image.rgba[i + 3] = 0xFF;
  }
  return image;
}

// Screen position of a widget's centre.
std::pair<int, int> centre_of(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int ox = 0, oy = 0, wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {ox + wx + a.width / 2, oy + wy + a.height / 2};
}

template <class Pred>
GtkWidget* find_toplevel(Pred pred) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l && !found; l = l->next)
    if (pred(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Our status icon, once the tray host embedded it.
GtkWidget* embedded_icon() {
  return find_toplevel([](GtkWidget* w) {
    return GTK_IS_PLUG(w) && gtk_plug_get_embedded(GTK_PLUG(w)) && gtk_widget_get_mapped(w);
  });
}

// The menu that is open on screen, if any.
GtkWidget* open_menu() {
  GtkWidget* popup = find_toplevel([](GtkWidget* w) {
    GtkWidget* child = GTK_IS_WINDOW(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    return child && GTK_IS_MENU(child) && gtk_widget_get_mapped(w);
  });
  return popup ? gtk_bin_get_child(GTK_BIN(popup)) : nullptr;
}

std::vector<std::string> menu_texts(GtkWidget* menu) {
  std::vector<std::string> out;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    out.emplace_back(label ? label : "");
  }
  g_list_free(items);
  return out;
}

GtkWidget* menu_item(GtkWidget* menu, const std::string& text) {
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l && !found; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && text == gtk_menu_item_get_label(GTK_MENU_ITEM(item))) found = item;
  }
  g_list_free(items);
  return found;
}

// Opens the tray menu with a left click on the icon and clicks `text`.
void choose_from_tray(const std::string& text) {
  GtkWidget* icon = nullptr;
  ASSERT_TRUE(spin_until([&] { return (icon = embedded_icon()) != nullptr; }, 30s)) << "the tray never embedded the icon";
  GtkWidget* menu = nullptr;
  // A click that lands while the host is still placing the icon is lost: click again.
  ASSERT_TRUE(spin_until([&] {
    if ((menu = open_menu())) return true;
    auto [x, y] = centre_of(embedded_icon());
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    return spin_until([&] { return open_menu() != nullptr; }, 2s);
  }, 30s)) << "a left click on the icon never opened the menu";
  menu = open_menu();
  ASSERT_EQ(menu_texts(menu), (std::vector<std::string>{"打开主窗口", "新会话", "打开工作区", "", "退出"}));
  GtkWidget* item = menu_item(menu, text);
  ASSERT_NE(item, nullptr) << text;
  // Click only once the menu shows the item selected under the pointer: a
  // menu still being placed would take the click elsewhere.
  int nudge = 0;
  ASSERT_TRUE(spin_until([&] {
    auto [x, y] = centre_of(item);
    xdotool("mousemove " + std::to_string(x + nudge++ % 2) + " " + std::to_string(y));
    return spin_until([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == item; }, 1s);
  }, 30s)) << "the pointer never selected " << text;
  xdotool("click 1");
}

std::shared_ptr<settings::Store> store_with_root(const TempDir& dir, const fs::path& root) {
  auto file = dir / "settings.json";
  EXPECT_TRUE(common::write_file_replacing(file, common::dump(json{{"workspace_root", root.native()}})));
  return settings::load_settings(file);
}

// ---- tray ----------------------------------------------------------------------------

TEST(Tray, OpenBringsBackAHiddenMinimisedMain) {
  bool visible = false, minimized = true;
  int code = run_app([&](shell::App& app) {
    auto main = app.create_window({.label = "main", .url = "about:blank"});
    ASSERT_TRUE(main);
    (*main)->show();
    (*main)->minimize();
    ASSERT_TRUE(spin_until([&] { return (*main)->minimized(); }, 20s));
    (*main)->hide();
    ASSERT_TRUE(tray::build_tray(app, icon_image()));
    choose_from_tray("打开主窗口");
    spin_until([&] { return (*main)->visible() && !(*main)->minimized(); }, 20s);
    visible = (*main)->visible();
    minimized = (*main)->minimized();
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(visible);
  EXPECT_FALSE(minimized);
}

TEST(Tray, NewSessionShowsMainAndTellsThePage) {
  peers::HttpPeer peer;
  peer.route("/chat/code", peers::HttpResponse::html(
                               "<!doctype html><body><script>window.__events = [];"
                               "window.__ZORBU__.listen('desktop://new-session', e => window.__events.push(e));"
                               "</script></body>"));
  std::string events;
  bool visible = false;
  run_app([&](shell::App& app) {
    shell::set_access_check(e2e::allow_everything());
    app.allow_remote_origin(peer.origin());
    auto main = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(main);
    ASSERT_FALSE(e2e::wait_js(**main, "window.__events", 30s).empty());
    ASSERT_TRUE(tray::build_tray(app, icon_image()));
    choose_from_tray("新会话");
    events = e2e::wait_js(**main, "window.__events.length ? window.__events : null", 30s);
    visible = (*main)->visible();
    app.exit(0);
  });
  EXPECT_TRUE(visible);
  EXPECT_EQ(json::parse(events.empty() ? "null" : events), json::parse(R"([{"event":"desktop://new-session","payload":null}])"));
}

TEST(Tray, OpenWorkspaceCreatesTheRootThenShowsIt) {
  TempDir home;
  const fs::path opened = desktop->opened_file();
  const fs::path root = home / "not yet" / "zorbu-workspace";
  run_app([&](shell::App& app) {
    app.state().manage(store_with_root(home, root));
    ASSERT_TRUE(tray::build_tray(app, icon_image()));
    choose_from_tray("打开工作区");
    spin_until([&] { return fs::exists(opened); }, 30s);
    app.exit(0);
  });
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(common::read_file(opened).value_or("(the file manager never ran)"), root.native());
}

// A saved root under "~" is the folder in the home folder, not "~" in the
// current folder.
TEST(Tray, OpenWorkspaceExpandsTheHomeFolder) {
  TempDir home, keep;
  const fs::path opened = desktop->opened_file();
  fs::remove(opened);
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  run_app([&](shell::App& app) {
    app.state().manage(store_with_root(keep, "~/not yet/zorbu-workspace"));
    tray::on_menu_event(app, "open-workspace");
    spin_until([&] { return fs::exists(opened); }, 30s);
    app.exit(0);
  });
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_TRUE(fs::is_directory(home / "not yet" / "zorbu-workspace"));
  EXPECT_EQ(common::read_file(opened).value_or("(the file manager never ran)"),
            (home / "not yet" / "zorbu-workspace").native());
}

TEST(Tray, QuitExitsWithZeroThroughTheExitEvent) {
  bool exit_event = false;
  int code = run_app(
      [&](shell::App& app) {
        ASSERT_TRUE(app.create_window({.label = "main", .url = "about:blank"}));
        ASSERT_TRUE(tray::build_tray(app, icon_image()));
        choose_from_tray("退出");
      },
      [&] { exit_event = true; });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_event);
}

// Beside an XEMBED tray the icon is embedded without a word from GDK.
TEST(Tray, EmbeddedWithoutCriticals) {
  static std::vector<std::string> criticals;
  const guint handler = g_log_set_handler(
      "Gdk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) { criticals.emplace_back(message); }, nullptr);
  run_app([&](shell::App& app) {
    ASSERT_TRUE(tray::build_tray(app, icon_image()));
    GtkWidget* icon = nullptr;
    ASSERT_TRUE(spin_until([&] { return (icon = embedded_icon()) != nullptr; }, 30s))
        << "the tray never embedded the icon";
    // The host's last step of the embedding: it shows the icon, which draws.
    bool drawn = false;
    const gulong on_draw = g_signal_connect(icon, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, bool* seen) {
                                              *seen = true;
                                              return FALSE;
                                            }),
                                            &drawn);
    gtk_widget_queue_draw(icon);
    EXPECT_TRUE(spin_until([&] { return drawn; }, 30s)) << "the embedded icon never drew";
    g_signal_handler_disconnect(icon, on_draw);
    app.exit(0);
  });
  g_log_remove_handler("Gdk", handler);
  EXPECT_EQ(criticals, std::vector<std::string>{});
}

TEST(Tray, BuildWithoutTheWindowIconFails) {
  std::expected<void, std::string> built;
  run_app([&](shell::App& app) {
    built = tray::build_tray(app, std::nullopt);
    app.exit(0);
  });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "窗口图标");
}

// ---- global shortcut ----------------------------------------------------------------------

const shell::Shortcut kCtrl0{.id = 0x80005, .modifiers = shell::kControl, .key = "0"};
const shell::Shortcut kMarker{.id = 0x80006, .modifiers = shell::kControl, .key = "9"};

struct KeyCounts {
  int pressed = 0, released = 0;
};

shell::ShortcutHandler counting(KeyCounts& counts) {
  return [&counts](const shell::Shortcut&, shell::KeyState state) {
    ++(state == shell::KeyState::Pressed ? counts.pressed : counts.released);
  };
}

// Types `keys`, then Ctrl+9 (`marker`'s shortcut): once the marker's release
// is in, everything typed before it has been seen too. Returns the presses
// of Ctrl+0 that `keys` gave.
int presses_from(KeyCounts& counts, KeyCounts& marker, const std::string& keys) {
  const KeyCounts before = counts;
  const int markers = marker.released;
  xdotool("key " + keys + " ctrl+9");
  EXPECT_TRUE(spin_until([&] { return marker.released > markers; }, 20s)) << "the marker never arrived";
  return counts.pressed - before.pressed;
}

TEST(Shortcut, FiresOncePerPressOfCtrlAndTheMainRowZero) {
  KeyCounts counts, marker;
  run_app([&](shell::App&) {
    ASSERT_TRUE(shell::register_shortcut(kCtrl0, counting(counts)));
    ASSERT_TRUE(shell::register_shortcut(kMarker, counting(marker)));
    xdotool("key ctrl+0");
    ASSERT_TRUE(spin_until([&] { return counts.released == 1; }, 20s)) << "Ctrl+0 never arrived";
    EXPECT_EQ(counts.pressed, 1);

    struct Case {
      const char* keys;
      int presses;
    } cases[] = {
        {"ctrl+KP_0", 0},                           // the keypad's zero is another key
        {"0", 0},                                   // Control must be down
        {"ctrl+shift+0", 0},                        // and nothing else
        {"ctrl+alt+0", 0},
        {"Num_Lock ctrl+0 Num_Lock", 1},            // lock keys do not get in the way
        {"Caps_Lock ctrl+0 Caps_Lock", 1},
        {"Num_Lock Caps_Lock ctrl+0 Caps_Lock Num_Lock", 1},
        {"ctrl+0 ctrl+0", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(presses_from(counts, marker, c.keys), c.presses) << c.keys;

    // Held down until the keyboard repeats it: one press, and the release is
    // reported once.
    const KeyCounts before = counts;
    const int raw = e2e::root_key_presses("0");
    xdotool("keydown ctrl+0");
    ASSERT_TRUE(spin_until([&] { return counts.pressed == before.pressed + 1; }, 20s));
    ASSERT_TRUE(spin_until([&] { return e2e::root_key_presses("0") >= raw + 3; }, 20s)) << "the key never repeated";
    xdotool("keyup ctrl+0");
    ASSERT_TRUE(spin_until([&] { return counts.released == before.released + 1; }, 20s));
    EXPECT_EQ(presses_from(counts, marker, ""), 0);
    EXPECT_EQ(counts.pressed, before.pressed + 1);
    shell::App::get()->exit(0);
  });
}

// Another program that grabs Ctrl+0 with the given extra masks; it lets go
// when this is dropped.
struct Holder {
  proctree::ProcChild child;
  common::UniqueFd lifeline;
};

Holder hold_ctrl0(const std::string& masks) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto env = userenv::process_env();
  userenv::set_var(env, "ZORBU_TEST_HOLD_CTRL0", masks);
  auto child = proctree::spawn_in_job(proctree::Command{.program = fs::read_symlink("/proc/self/exe"),
                                                        .env = env,
                                                        .stdin_fd = common::UniqueFd(in[0]),
                                                        .stdout_fd = common::UniqueFd(out[1])});
  if (!child) {
    ADD_FAILURE() << child.error();
    std::abort();
  }
  char said[5] = {};
  EXPECT_EQ(::read(out[0], said, 5), 5);
  EXPECT_EQ(std::string(said, 5), "held\n");
  ::close(out[0]);
  return Holder{std::move(*child), common::UniqueFd(in[1])};
}

// Whether a fresh X client can grab Ctrl+0 in every lock state (then lets go).
bool ctrl0_free() {
  static int failures;
  failures = 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  auto old = XSetErrorHandler(+[](Display*, XErrorEvent*) -> int { return ++failures, 0; });
  KeyCode zero = XKeysymToKeycode(dpy, XStringToKeysym("0"));
  for (unsigned mask : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
    XGrabKey(dpy, zero, ControlMask | mask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  XSetErrorHandler(old);
  XCloseDisplay(dpy);
  return failures == 0;
}

TEST(Shortcut, RefusedWhileAnotherProgramOrThisOneHoldsIt) {
  std::vector<std::string> errors;
  KeyCounts counts, marker;
  run_app([&](shell::App&) {
    // Another program holds every Ctrl+0, or only the one with CapsLock on:
    // either way the shortcut is not ours, and no part of it stays grabbed.
    for (const char* masks : {"0", "2"}) {  // 2: LockMask
      {
        Holder holder = hold_ctrl0(masks);
        auto refused = shell::register_shortcut(kCtrl0, counting(counts));
        ASSERT_FALSE(refused) << masks;
        errors.push_back(refused.error());
      }
      EXPECT_TRUE(eventually(ctrl0_free, 20s, 50ms)) << "Ctrl+0 stays grabbed after a refusal, masks " << masks;
    }

    // Free again: ours, and only once, by combination and by id.
    ASSERT_TRUE(shell::register_shortcut(kCtrl0, counting(counts)));
    auto twice = shell::register_shortcut(kCtrl0, counting(counts));
    auto same_id = shell::register_shortcut({.id = kCtrl0.id, .modifiers = shell::kControl, .key = "9"}, counting(counts));
    errors.push_back(twice ? "(accepted)" : twice.error());
    errors.push_back(same_id ? "(accepted)" : same_id.error());
    ASSERT_TRUE(shell::register_shortcut(kMarker, counting(marker)));
    EXPECT_EQ(presses_from(counts, marker, "ctrl+0"), 1);  // one handler: a press counts once
    EXPECT_FALSE(ctrl0_free());
    shell::App::get()->exit(0);
  });
  EXPECT_EQ(errors, (std::vector<std::string>{"HotKey already registered: Ctrl+0", "HotKey already registered: Ctrl+0",
                                              "HotKey already registered: Ctrl+0", "HotKey already registered: Ctrl+9"}));
}

// ---- the program -----------------------------------------------------------------------

json options_for(const std::string& web_origin) {
  return json{{"web", web_origin}, {"api", "http://127.0.0.1:1"}, {"probe_ms", 3000}, {"console_ms", 3000}};
}
std::string closed_origin() { return "http://127.0.0.1:" + std::to_string(peers::HttpPeer::closed_port()); }
bool is_shown(const json& w) { return w.value("exists", false) && w.value("visible", false); }
bool is_hidden(const json& w) { return w.value("exists", false) && !w.value("visible", true); }

std::vector<json> entries_of(e2e::AppProcess& app, const std::string& method) {
  std::vector<json> out;
  auto activity = app.request({{"op", "activity"}});
  EXPECT_TRUE(activity) << activity.error();
  if (activity)
    for (const auto& e : *activity)
      if (e["method"] == method) out.push_back(e);
  return out;
}

TEST(Program, CtrlZeroHeldByAnotherProgramLeavesOneWarning) {
  Holder holder = hold_ctrl0("0");
  e2e::Env env;
  e2e::AppProcess app(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown, 60s))) << "start-up did not complete";
  auto warned = entries_of(app, "global_shortcut");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_TRUE(warned[0]["detail"].get<std::string>().starts_with("HotKey already registered: ")) << warned[0];
}

// Closing window "main" keeps the program in the tray; Ctrl+0 brings it back,
// once however long the keys are held, and letting go does nothing.
TEST(Program, CtrlZeroBringsBackTheHiddenMainOncePerPress) {
  e2e::Env env;
  e2e::AppProcess app(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown, 60s)));
  EXPECT_TRUE(entries_of(app, "global_shortcut").empty());

  ASSERT_TRUE(app.request({{"op", "close"}}));
  ASSERT_TRUE(is_hidden(app.wait_window(is_hidden)));
  xdotool("key ctrl+0");
  EXPECT_TRUE(is_shown(app.wait_window(is_shown)));

  ASSERT_TRUE(app.request({{"op", "close"}}));
  ASSERT_TRUE(is_hidden(app.wait_window(is_hidden)));
  xdotool("keydown ctrl+0");
  ASSERT_TRUE(is_shown(app.wait_window(is_shown)));
  ASSERT_TRUE(app.request({{"op", "close"}}));
  ASSERT_TRUE(is_hidden(app.wait_window(is_hidden)));
  // Held on until the keyboard repeats it while the window is hidden.
  auto presses = [&] { return app.request({{"op", "key_presses"}, {"key", "0"}}).value_or(json(-1)).get<int>(); };
  const int held = presses();
  ASSERT_TRUE(testing_support::eventually([&] { return presses() >= held + 2; }, 20s, 20ms))
      << "the key never repeated";
  xdotool("keyup ctrl+0");
  // Two marker round trips: the program's loop has handled every X event
  // that was in before the first (showing the window is immediate).
  ASSERT_TRUE(app.request({{"op", "window"}}));
  ASSERT_TRUE(app.request({{"op", "window"}}));
  EXPECT_TRUE(is_hidden(app.window())) << "a held or released Ctrl+0 showed the window again";
}

// Closing window "main" hides it only while a tray host can show the way
// back; without one it is minimised, and the program runs on either way.
TEST(Program, ClosingMainHidesWithATrayHostElseMinimises) {
  e2e::Env env;
  env.stderr_file = env.home / "stderr";
  e2e::AppProcess app(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown, 60s)));
  auto minimised = [](const json& w) { return w.value("exists", false) && w.value("minimized", false); };
  auto shown_again = [&] {
    xdotool("key ctrl+0");
    json w = app.wait_window([](const json& s) { return is_shown(s) && !s.value("minimized", true); });
    return is_shown(w) && !w.value("minimized", true);
  };

  ASSERT_TRUE(app.request({{"op", "close"}}));
  json w = app.wait_window(is_hidden);
  EXPECT_TRUE(is_hidden(w)) << "with a tray host: " << w;
  EXPECT_FALSE(w.value("minimized", true));
  ASSERT_TRUE(shown_again());
  // Started and embedded in the tray without a critical. (A tray host that
  // comes back later re-embeds the icon in GTK's own way, not checked here.)
  const std::string said = common::read_file(*env.stderr_file).value_or("");
  EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;

  ASSERT_TRUE(desktop->stop_tray()) << "the tray host did not go away";
  ASSERT_TRUE(app.request({{"op", "close"}}));
  w = app.wait_window(minimised);
  EXPECT_TRUE(minimised(w)) << "without a tray host: " << w;
  EXPECT_TRUE(w.value("visible", false)) << w;
  EXPECT_FALSE(app.wait_exit(300ms));
  ASSERT_TRUE(shown_again());

  ASSERT_TRUE(desktop->restart_tray()) << "the tray host did not come back";
  ASSERT_TRUE(app.request({{"op", "close"}}));
  w = app.wait_window(is_hidden);
  EXPECT_TRUE(is_hidden(w)) << "with the tray host back: " << w;
  EXPECT_FALSE(app.wait_exit(300ms));
}

// A status-notifier watcher of the test's own, on a session bus of its own:
// it says whether a host is registered as told, and takes the items that
// register without showing them.
class FakeWatcher {
 public:
  explicit FakeWatcher(bool host) : host_(host) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto bus = proctree::spawn_in_job(proctree::Command{.program = "/usr/bin/dbus-daemon",
                                                        .args = {"--session", "--nofork", "--print-address=1"},
                                                        .env = userenv::process_env(),
                                                        .stdout_fd = common::UniqueFd(out[1])});
    if (!bus) throw std::runtime_error(bus.error());
    bus_.emplace(std::move(*bus));
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    if (std::string why = started.get(); !why.empty()) throw std::runtime_error(why);
  }
  ~FakeWatcher() {
    g_main_context_invoke(context_, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), FALSE; },
                          loop_);
    thread_.join();
  }
  const std::string& address() const { return address_; }

 private:
  void serve(std::promise<std::string>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/></interface></node>)", nullptr);
    static const GDBusInterfaceVTable vtable = {
        .method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          GDBusMethodInvocation* call, gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
        .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer self) -> GVariant* {
          std::string_view property(name);
          if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(static_cast<FakeWatcher*>(self)->host_);
          if (property == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        .set_property = nullptr,
        .padding = {}};
    GVariant* owned = nullptr;
    if (connection) {
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                        nullptr, &error);
      owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "RequestName",
                                          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    }
    ready.set_value(owned ? "" : "the watcher did not start: " + std::string(error ? error->message : "?"));
    if (owned) {
      g_variant_unref(owned);
      g_main_loop_run(loop_);
    }
    g_clear_error(&error);
    g_dbus_node_info_unref(node);
    if (connection) g_object_unref(connection);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  bool host_;
  std::optional<proctree::ProcChild> bus_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// The same without the XEMBED tray, where a status-notifier watcher counts
// while a host is registered with it.
TEST(Program, ClosingMainCountsAStatusNotifierHost) {
  ASSERT_TRUE(desktop->stop_tray()) << "the tray host did not go away";
  auto minimised = [](const json& w) { return w.value("exists", false) && w.value("minimized", false); };
  for (bool host : {true, false}) {
    FakeWatcher watcher(host);
    e2e::Env env;
    env.vars = {{"DBUS_SESSION_BUS_ADDRESS", watcher.address()}};
    e2e::AppProcess app(env, options_for(closed_origin()));
    ASSERT_TRUE(is_shown(app.wait_window(is_shown, 60s))) << "host " << host;
    ASSERT_TRUE(app.request({{"op", "close"}}));
    json w = host ? app.wait_window(is_hidden) : app.wait_window(minimised);
    EXPECT_TRUE(host ? is_hidden(w) : minimised(w)) << "host " << host << ": " << w;
  }
  EXPECT_TRUE(desktop->restart_tray());
}

// Launch at login at start and through settings_set, against the program's
// own XDG_CONFIG_HOME.
TEST(Program, LaunchAtLoginFollowsTheSetting) {
  peers::HttpPeer peer;
  peer.route("/", peers::HttpResponse::html("up"));
  peer.route("/chat/code", peers::HttpResponse::html(
                               "<!doctype html><body><script>window.__set = (patch) => "
                               "window.__ZORBU__.invoke('settings_set', {patch}).then(v => window.__last = v, "
                               "e => window.__last = {error: String(e)});</script></body>"));
  e2e::Env env;
  const fs::path blocker = env.home / "config" / "autostart";
  const fs::path file = blocker / identity::file_name(".desktop");
  // Wanted at start, but the folder's place is taken by a file.
  fs::create_directories(env.home / "data" / ZORBU_IDENTIFIER);
  ASSERT_TRUE(common::write_file_replacing(env.home / "data" / ZORBU_IDENTIFIER / "settings.json", R"({"autostart": true})"));
  ASSERT_TRUE(common::write_file_replacing(blocker, "not a folder"));
  e2e::AppProcess app(env, options_for(peer.origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown, 60s)));
  ASSERT_FALSE(app.wait_js("typeof window.__set === 'function'").is_null());
  EXPECT_EQ(entries_of(app, "autostart").size(), 1u);

  auto set = [&](const json& patch) {
    app.eval("window.__last = null; window.__set(" + common::dump(patch) + ")");
    return app.wait_js("window.__last");
  };
  // Each settings_set that carries autostart tries again and warns again.
  EXPECT_EQ(set({{"autostart", true}})["autostart"], true);
  EXPECT_EQ(entries_of(app, "autostart").size(), 2u);

  fs::remove(blocker);
  EXPECT_EQ(set({{"autostart", true}})["autostart"], true);
  EXPECT_TRUE(fs::is_regular_file(file));
  fs::remove(file);
  EXPECT_EQ(set({{"keep_tray_on_close", true}})["autostart"], true);
  EXPECT_FALSE(fs::exists(file)) << "a patch without autostart touched launch at login";
  EXPECT_EQ(set({{"autostart", true}})["autostart"], true);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(set({{"autostart", false}})["autostart"], false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(entries_of(app, "autostart").size(), 2u);
}

}  // namespace
