#pragma once
// The one way onto the main thread, where GTK and WebKit live. Any thread may
// post; nobody waits for the main thread (a wait can deadlock against locks
// that are held at exit).
#include <functional>

namespace shell {

// Runs `fn` on the main loop soon. Safe from any thread; never blocks. A
// function posted after the loop has ended is dropped unrun.
void dispatch(std::function<void()> fn);

// True on the thread that runs the main loop (the one that called App::run).
bool on_main_thread();

// Marks the calling thread as the main thread (App::run does it).
void claim_main_thread();

}  // namespace shell
