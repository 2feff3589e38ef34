#include "shell/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace shell {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}

void dispatch(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void claim_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

}  // namespace shell
