#pragma once
// The page side of the command bridge. Two scripts, both in the top frame of
// window "main" only:
// - the shim, in the page's main world, gives the page window.__ZORBU__
//   (invoke, listen), window.__ZORBU_INTERNALS__ (invoke, used by the
//   embedded pages; callback, which numbers a function for the event
//   service's listen) and the drag region (data-zorbu-drag-region);
// - the forwarder, in an isolated world that page scripts cannot reach, is
//   the only holder of the native message handler. It passes calls on with
//   the frame's real URL, and hands replies and events back as JSON text,
//   which the shim parses (so objects keep the field order they were sent in).
// Calls and answers cross between the worlds as DOM events carrying strings.
#include <string_view>

namespace shell::bridge {

inline constexpr std::string_view kWorld = "zorbu-bridge";
inline constexpr std::string_view kHandler = "zorbu_invoke";

inline constexpr std::string_view kShim = R"JS((() => {
  if (window.__ZORBU__) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  // Listeners of the event service: callback ids, and listener ids the
  // shell answered for them.
  const callbacks = new Map();
  let nextCallback = 1;
  const subscriptions = new Map();
  addEventListener('zorbu:reply', (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (!r.ok) { p.reject(r.error); return; }
    try { p.resolve(JSON.parse(r.value)); } catch (err) { p.reject(String(err)); }
  });
  addEventListener('zorbu:event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    for (const fn of [...(listeners.get(m.event) || [])]) {
      try { fn({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
    }
    for (const [id, s] of [...subscriptions]) {
      const fn = s.event === m.event && callbacks.get(s.handler);
      if (!fn) continue;
      try { fn({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  const send = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    dispatchEvent(new CustomEvent('zorbu:invoke', { detail: JSON.stringify({ id, cmd, args }) }));
  });
  const invoke = async (cmd, args = {}, _options) => {
    const value = await send(cmd, args);
    if (cmd === 'plugin:event|listen') subscriptions.set(value, { event: args.event, handler: args.handler });
    if (cmd === 'plugin:event|unlisten') subscriptions.delete(args.eventId);
    return value;
  };
  const callback = (fn) => {
    if (typeof fn !== 'function') throw new TypeError('callback needs a function');
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  };
  const listen = (event, fn) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  };
  Object.defineProperty(window, '__ZORBU__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__ZORBU_INTERNALS__', { value: Object.freeze({ invoke, callback }) });
  addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-zorbu-drag-region')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging').catch(() => {});
  });
})();
)JS";

inline constexpr std::string_view kForwarder = R"JS((() => {
  const handler = window.webkit.messageHandlers.zorbu_invoke;
  const answer = (r) => dispatchEvent(new CustomEvent('zorbu:reply', { detail: JSON.stringify(r) }));
  addEventListener('zorbu:invoke', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    handler.postMessage(JSON.stringify({ url: location.href, call: e.detail })).then(
      (value) => answer({ id, ok: true, value }),
      (err) => answer({ id, ok: false, error: typeof err === 'string' ? err : (err && err.message) || String(err) }));
  });
  window.__zorbuEvent = (text) => dispatchEvent(new CustomEvent('zorbu:event', { detail: text }));
})();
)JS";

}  // namespace shell::bridge
