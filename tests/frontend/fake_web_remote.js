// The web remote as the core runs it, for the desktop-route stand-in
// (fake_core.js): a save whose `web_remote` section changed stops the server
// and starts it again when the section enables it; a port listed in
// `window.__fakeWebRemote.taken` cannot be bound, and the save then answers
// why. The server starts off although the settings switch it on (its start
// at launch failed). The names its certificate cannot cover are those in
// `window.__fakeWebRemote.uncovered` while it runs.
(() => {
  const fake = { taken: [], server: null, uncovered: [] };
  window.__fakeWebRemote = fake;
  window.__fakeCoreExtensions = ({ emit, state }) => {
    state.config.web_remote = { enabled: true, port: 9800, username: "user", password: "", allowed_hosts: [] };
    return {
      get_local_ip: () => "192.0.2.7",
      get_web_remote_status: () =>
        fake.server
          ? { running: true, port: fake.server.port, tls: true, ca_fingerprint: fake.server.fingerprint, uncovered_names: [...fake.uncovered] }
          : { running: false, port: null, tls: false, ca_fingerprint: null, uncovered_names: [] },
      update_portable_config: ({ config }) => {
        const before = JSON.stringify(state.config.web_remote);
        state.config = config;
        emit("settings:portable_config_updated", null);
        const web = config.web_remote;
        if (JSON.stringify(web) === before) return { web_remote_error: null };
        fake.server = null;
        if (!web.enabled) return { web_remote_error: null };
        if (fake.taken.includes(web.port)) {
          return {
            web_remote_error: `The settings are saved, but the web remote could not start: Failed to bind web remote server to port ${web.port}: Address already in use`,
          };
        }
        fake.server = { port: web.port, fingerprint: "AB:CD:EF" };
        return { web_remote_error: null };
      },
    };
  };
})();
