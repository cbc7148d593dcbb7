/*
 * Supplies the JavaScript that joins the page and the shell. A call goes out as JSON text, and the
 * reply's `ok` decides whether the promise gives `value` or throws `error`. Events come in through
 * `deliver`, which runs the handlers of that event name first and then those registered for
 * everything.
 */
#include "shell/bridge_script.hpp"

namespace quaverlin::shell {

std::string_view bridge_script() {
  // `deliver` walks copies of the sets, so a handler may unlisten while it runs, and one that
  // throws is logged without stopping the rest. `listen` wraps each callback in a new function:
  // one registered twice runs twice, and each unlisten removes its own. The desktop route stores
  // the handler itself, so a repeat is kept once.
  return R"JS((() => {
  if (window.__QUAVERLIN__) return;
  const handler = window.webkit.messageHandlers.quaverlinInvoke;
  const listeners = new Map();
  const invoke = (cmd, args = {}) =>
    handler.postMessage(JSON.stringify({ cmd, args })).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => callback({ event, payload });
    listeners.get(event).add(entry);
    return () => listeners.get(event)?.delete(entry);
  };
  const everything = new Set();
  const deliver = (event, payload) => {
    for (const entry of [...(listeners.get(event) ?? [])]) {
      try { entry(payload); } catch (error) { console.error(error); }
    }
    for (const handler of [...everything]) {
      try { handler(event, payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "__QUAVERLIN__", {
    value: Object.freeze({ invoke, listen, deliver }),
    writable: false, configurable: false,
  });
  // The front end's view of the desktop: every event goes to each handler.
  const listenAll = (handler) => {
    everything.add(handler);
    return () => everything.delete(handler);
  };
  Object.defineProperty(window, "__QUAVERLIN_DESKTOP__", {
    value: Object.freeze({ invoke, listen: listenAll }),
    writable: false, configurable: false,
  });
  // Links that leave the application open in the default browser.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    const url = new URL(anchor.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: anchor.href }).catch((error) => console.error(error));
  });
})();
)JS";
}

}  // namespace quaverlin::shell
