// Storage as the core answers it, for the desktop-route stand-in
// (fake_core.js): one provider whose endpoint's host resolves to a
// link-local address, so its connection test is refused until the app
// setting of allowed endpoint hosts names the host, read the way the core
// reads it (names separated by commas or spaces, any case).
(() => {
  window.__fakeCoreExtensions = ({ fail, state }) => {
    state.appSettings = {};
    const key = "storage_allowed_endpoint_hosts";
    const allowed = () => (state.appSettings[key] ?? "").toLowerCase().split(/[, \t\n]+/).filter(Boolean);
    return {
      list_storage_providers: () => [
        {
          id: "p1",
          label: "Desk NAS",
          provider_type: "s3",
          endpoint: "http://nas.local:9000",
          region: "us-east-1",
          bucket: "attachments",
          access_key_masked: "AKIA****",
          secret_key_masked: "****",
          path_prefix: null,
          public_url_base: null,
          url_expiry_hours: 168,
          created_at: "2024-01-01T00:00:00Z",
          updated_at: "2024-01-01T00:00:00Z",
        },
      ],
      list_forge_tokens: () => [],
      get_app_setting: ({ key: asked }) => state.appSettings[asked] ?? null,
      set_app_setting: ({ key: named, value }) => {
        state.appSettings[named] = value;
        return null;
      },
      test_storage_connection: () =>
        allowed().includes("nas.local")
          ? null
          : fail(
              "Internal error: Failed to initialize storage bucket: the endpoint's host is a link-local address, where cloud metadata services answer; name the host in the app setting \"storage_allowed_endpoint_hosts\" to allow it",
              "internal",
            ),
    };
  };
})();
