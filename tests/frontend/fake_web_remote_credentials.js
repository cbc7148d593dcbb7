// A web remote with no credentials yet, for the desktop-route stand-in
// (fake_core.js): off, with an empty user name and password, as a first
// start leaves it. A save that switches it on starts the server only with
// both credentials, as the core does, and answers why not otherwise. Each
// `web_remote` section saved is kept in `window.__fakeWebRemoteCredentials.saved`.
(() => {
  const fake = { saved: [], server: null };
  window.__fakeWebRemoteCredentials = fake;
  window.__fakeCoreExtensions = ({ emit, state }) => {
    state.config.web_remote = { enabled: false, port: 9800, username: "", password: "" };
    return {
      get_local_ip: () => "192.0.2.7",
      get_web_remote_status: () =>
        fake.server
          ? { running: true, port: fake.server.port, tls: true, ca_fingerprint: "AB:CD:EF", uncovered_names: [] }
          : { running: false, port: null, tls: false, ca_fingerprint: null, uncovered_names: [] },
      update_portable_config: ({ config }) => {
        const web = config.web_remote;
        fake.saved.push(web);
        state.config = config;
        emit("settings:portable_config_updated", null);
        fake.server = null;
        if (!web.enabled) return { web_remote_error: null };
        if (!web.username || !web.password) {
          return {
            web_remote_error: "The settings are saved, but the web remote could not start: Web remote username and password must be set before starting",
          };
        }
        fake.server = { port: web.port };
        return { web_remote_error: null };
      },
    };
  };
})();
