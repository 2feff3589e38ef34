// Offline page: one button that asks the desktop to reach the platform again.
(() => {
  const probe = document.createElement("link").relList;
  if (probe && probe.supports && probe.supports("modulepreload")) return;
  const seen = new WeakSet();
  const preload = (link) => {
    if (seen.has(link)) return;
    seen.add(link);
    const init = {};
    if (link.integrity) init.integrity = link.integrity;
    if (link.referrerPolicy) init.referrerPolicy = link.referrerPolicy;
    init.credentials = link.crossOrigin === "use-credentials" ? "include"
      : link.crossOrigin === "anonymous" ? "omit" : "same-origin";
    fetch(link.href, init);
  };
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes)
        if (node.tagName === "LINK" && node.rel === "modulepreload") preload(node);
  }).observe(document, { childList: true, subtree: true });
})();

const invoke = (command, args = {}, options) => window.__ZORBU_INTERNALS__.invoke(command, args, options);

const retry = document.getElementById("retry");
const last = document.getElementById("last");
retry.addEventListener("click", async () => {
  retry.disabled = true;
  let reached = false;
  try {
    reached = await invoke("retry_connect");
  } catch {
    reached = false;
  }
  if (!reached) {
    last.hidden = false;
    last.textContent = "上次尝试 " + new Date().toLocaleTimeString("zh-CN", { hour12: false });
  }
  retry.disabled = false;
});
