#pragma once
// Screenshots of local previews ("preview.capture"): a page that one of the
// workspace's jobs serves on this computer is loaded into the hidden window
// "preview-shot", left to settle, its recorded console lines are read back and
// the visible page comes back as a PNG.
//
// The handler runs on a blocking-pool thread, never on the main thread: every
// step that touches the window is posted to the main loop and answered on a
// channel that both sides share, so an answer that comes after its time-out
// lands in a channel that is still alive and is dropped there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "link/rpc.hpp"

namespace shell {
class App;
}

namespace previewshot {

inline constexpr std::string_view kWindowLabel = "preview-shot";
inline constexpr std::string_view kRecordGlobal = "__zorbuConsoleRecord";
inline constexpr std::string_view kNotReady = "桌面端还没启动好, 过一会儿再拍";

// The waits of one capture.
struct Timings {
  std::chrono::milliseconds load_timeout{30'000};     // navigation request to a finished load
  std::chrono::milliseconds console_timeout{15'000};  // reading the console lines
  std::chrono::milliseconds capture_timeout{15'000};  // taking the image
  std::chrono::milliseconds settle_cap{10'000};       // the most "settle_ms" may ask for
  // Making the window, resizing and navigating: a main loop that does not
  // answer in this time has ended (the program is exiting).
  std::chrono::milliseconds main_loop_timeout{30'000};
};

// What the parameters ask for.
struct CaptureRequest {
  std::string url;  // "http://localhost:<port><path>", normalised
  std::uint32_t width = 1280, height = 800;
  std::chrono::milliseconds settle{1500};
};

// The window and what the page loads tell. Lives in its slot from the first
// capture until exit.
struct CaptureWindow;

// The hidden capture window, created on first use; one capture at a time holds `mu`.
struct PreviewSlot {
  std::mutex mu;
  std::shared_ptr<CaptureWindow> window;
};

// Registers the capture slot with `app`'s state registry and gives the row
// of "preview.capture" for the link's methods: captures go to `app`'s window
// (once the slot is gone, the method answers not-ready). Start-up calls it
// once and hands the row to every link start.
rpc::Methods::value_type install_capture(shell::App& app);

// The handler of "preview.capture". Parameter faults and the not-ready state
// (no application) are errors; every later failure is {"captured": false, "error": text}.
rpc::RpcResult capture_preview(shell::App* app, PreviewSlot& slot, const json& params, const Timings& timings = {});

// The parameters read by their rules; the error is the call's error text.
std::expected<CaptureRequest, std::string> read_request(const json& params, const Timings& timings = {});

// `key` when it is a JSON integer of 0 or more, clamped to 200..3000; else `fallback`.
std::uint32_t size_param(const json& params, std::string_view key, std::uint32_t fallback);

// Loads, settles, reads the console lines and takes the image; the window is
// sent back to "about:blank" on every way out. The error is the failure text.
std::expected<json, std::string> render_preview(CaptureWindow& window, const CaptureRequest& request,
                                                const Timings& timings = {});

struct Png {
  std::string bytes;
  std::uint32_t width = 0, height = 0;
};
// The width and height of the IHDR chunk; "拍出来的不是 PNG" for anything
// shorter than 24 bytes or without the PNG signature.
std::expected<Png, std::string> check_png(std::string bytes);

}  // namespace previewshot
