// The real program under umask 000 and 077: what it makes in the user's
// folders has the mode the program gives it, the web engine's own folders in
// the program's web view folders included.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/identity.hpp"
#include "e2e/app_driver.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
using peers::HttpResponse;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// All that is under `dir`, with modes: what a failure shows.
std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", mode_of(it->path()));
    out += std::string(mode) + " " + it->path().lexically_relative(dir).string() + "\n";
  }
  return out;
}

TEST(FolderModes, TheProgramsFoldersAndFilesWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    char trace[16];
    std::snprintf(trace, sizeof trace, "umask %03o", mask);
    SCOPED_TRACE(trace);
    HttpPeer peer;
    peer.route("/", HttpResponse::html("up"));
    // A cookie and a settings change: the engine's storage and the program's
    // settings file are both written.
    peer.route("/chat/code",
               HttpResponse::html("<!doctype html><body><script>document.cookie = 'session=s; max-age=3600';"
                                  "localStorage.setItem('k', 'v');"
                                  "window.__ZORBU__.invoke('settings_set', {patch: {notify_on_done: false}})"
                                  ".then(v => window.__saved = v, e => window.__saved = String(e));</script></body>"));
    Env env;
    json options{{"web", peer.origin()}, {"api", "http://127.0.0.1:1"}, {"probe_ms", 3000}, {"umask", mask}};
    AppProcess app(env, options);
    ASSERT_EQ(app.wait_js("window.__saved && window.__saved.notify_on_done === false"), true);

    const fs::path data = env.home / "data" / ZORBU_IDENTIFIER;
    const fs::path cache = env.home / "cache" / ZORBU_IDENTIFIER;
    const fs::path tray = env.home / "run" / identity::file_name("-tray-main.png");
    // Written by the program while it starts; these are its last ones.
    testing_support::eventually([&] { return fs::exists(data / "bin" / "zorbu") && fs::exists(tray); }, 30s);
    const struct {
      fs::path path;
      mode_t mode;
    } expected[] = {
        {data, 0700},
        {data / "settings.json", 0600},
        {data / "bin", 0700},
        {data / "bin" / "zorbu", 0755},
        {data / "webview", 0700},
        {data / "webview" / "cookies.sqlite", 0600},
        {data / "webview" / "storage", 0700},
        {data / "webview" / "mediakeys", 0700},
        {data / "webview" / "localstorage", 0700},
        {cache, 0700},
        {cache / "webview", 0700},
        {cache / "webview" / "WebKitCache", 0700},
        {cache / "webview" / "CacheStorage", 0700},
        {cache / "webview" / "hsts-storage.sqlite", 0600},
        {tray, 0644},
    };
    for (const auto& [path, mode] : expected)
      EXPECT_EQ(mode_of(path), mode) << path << "\n" << listing(data) << listing(cache);
  }
}

}  // namespace
