// The page's notifications and visibility as a test sets them:
// `window.__notifications` notes the title of each notification shown
// (`notes`, permission always granted), and `hidden` is what
// `document.hidden` answers (a test raises "visibilitychange" itself).
(() => {
  const fake = { notes: [], hidden: false };
  window.__notifications = fake;
  Object.defineProperty(document, "hidden", { configurable: true, get: () => fake.hidden });
  window.Notification = class {
    static permission = "granted";
    static requestPermission() {
      return Promise.resolve("granted");
    }
    constructor(title) {
      fake.notes.push(title);
    }
  };
})();
