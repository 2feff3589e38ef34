// Remote frames as the link reads them, through the dispatcher, against a
// private workspace root. Every path parameter is moved under that root and
// everything that starts a process runs `true`, so no input can touch the
// machine; the parsing and checking of every method's parameters is what is
// exercised.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "hub/status_hub.hpp"
#include "jobs/host.hpp"
#include "link/rpc.hpp"
#include "link/ws.hpp"

namespace {

namespace fs = std::filesystem;

struct World {
  fs::path root = fuzz::scratch_dir() / "root";
  std::shared_ptr<host::Host> host;
  std::shared_ptr<state::Hub> hub;
  World() {
    fs::create_directories(root / "w");
    fs::create_directories(fuzz::scratch_dir() / "home");
    fs::create_directories(fuzz::scratch_dir() / "runtime");
    ::setenv("HOME", (fuzz::scratch_dir() / "home").c_str(), 1);
    ::setenv("TMPDIR", fuzz::scratch_dir().c_str(), 1);
    ::unsetenv("DISPLAY");  // window.capture finds no screen
    host = std::make_shared<host::Host>(fuzz::scratch_dir() / "runtime", fuzz::scratch_dir() / "bin");
    hub = state::make_hub([](const std::string&, const json&) {}, {}, root);
  }
};

World& world() {
  static World w;
  return w;
}

bool is_path_key(std::string_view key) {
  return key == "path" || key == "abs_path" || key == "abs_root" || key == "workspace" || key == "cwd" ||
         key == "log_path";
}

// A path text moved under the root: no leading '/' or '~', no "..".
std::string under_root(const std::string& text) {
  std::string out = world().root.string();
  std::string_view rest = text;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == "." || part == "~") continue;
    out += '/';
    out += part == ".." ? "__" : std::string(part);
  }
  return out;
}

bool harmful_env(std::string_view name) {
  for (std::string_view p : {"LD_", "BASH", "PATH", "ENV", "GCONV", "SHELLOPTS", "PS4", "IFS", "PYTHON", "GIT_",
                             "HOME", "TMPDIR", "XDG_", "SHELL"})
    if (name.starts_with(p)) return true;
  return false;
}

// Applied at every level: records inside a call (services.sync's list)
// carry commands, folders and callbacks too.
void make_harmless(json& value) {
  if (value.is_array()) {
    for (auto& item : value) make_harmless(item);
    return;
  }
  if (!value.is_object()) return;
  value.erase("callback");  // would reach out over the network
  for (auto& [key, item] : value.items()) {
    if (is_path_key(key) && item.is_string()) {
      item = under_root(item.get<std::string>());
    } else if (key == "env" && item.is_object()) {
      json kept = json::object();
      for (auto& [name, v] : item.items())
        if (!harmful_env(name)) kept[name] = v;
      item = std::move(kept);
    } else if (key == "argv" && item.is_array() && !item.empty() && item.front().is_string()) {
      item.front() = "true";
    } else if (key == "command" && item.is_string()) {
      item = "true";
    } else if (key == "timeout_sec" && item.is_number()) {
      item = 2;
    } else {
      make_harmless(item);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json message = common::parse_outside(text);
  if (!message.is_object()) return 0;
  auto kind = message.find("t");
  if (kind == message.end() || !kind->is_string() || *kind != "rpc") return 0;
  auto method_member = message.find("method");
  std::string method = method_member != message.end() && method_member->is_string()
                           ? method_member->get<std::string>()
                           : std::string();
  if (method == "os.open") return 0;  // hands the path to the desktop's opener
  if (method == "sys.info") return 0;  // reads no parameter; each call starts five version probes
  json params = message.contains("params") ? message["params"] : json(nullptr);
  json id = message.contains("id") ? message["id"] : json(nullptr);
  make_harmless(params);

  state::log_rpc_call(*w.hub, method, params);
  state::BusyMark mark = state::busy_begin(*w.hub, method);
  rpc::RpcResult outcome;
  try {
    outcome = rpc::dispatch_rpc(method, params, w.root, w.host);
  } catch (const std::exception& e) {
    // The link turns this into a reply; the fuzzer wants to see it.
    std::fprintf(stderr, "handler of %s threw: %s\n", method.c_str(), e.what());
    std::abort();
  }
  state::busy_end(*w.hub, mark);
  std::string reply = ws::reply_text(id, outcome);
  FUZZ_CHECK(!json::parse(reply, nullptr, false).is_discarded());
  return 0;
}
