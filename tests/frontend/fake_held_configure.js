// Over fake_clerk.js: while `window.__heldConfigure.hold` is set,
// `configure_convex` waits until the test lets it go (`release()`), then
// fails as the core does when the account changed while it was connecting.
(() => {
  const held = { hold: false, waiting: [] };
  held.release = () => {
    for (const fail of held.waiting.splice(0)) fail();
  };
  window.__heldConfigure = held;
  const before = window.__fakeCoreExtensions;
  window.__fakeCoreExtensions = (context) => {
    const handlers = before?.(context) ?? {};
    const configure = handlers.configure_convex;
    return {
      ...handlers,
      configure_convex: (args) => {
        if (!held.hold) return configure(args);
        const message = "Failed to connect to Convex: the signed-in account changed while connecting; the connection was dropped";
        return new Promise((_, no) => held.waiting.push(() => no({ code: "internal", message })));
      },
    };
  };
})();
