// A config.yaml that did not read at start-up, for the desktop-route
// stand-in (fake_core.js): the core runs on the defaults and says why until
// the file is mended (`window.__fakeSettingsFile.mend()`); the first save
// after that reads the file, announces it, and refuses the form's record,
// which was built from the defaults, as the core does.
(() => {
  const fake = { cause: "Failed to parse config file: keybindings.up: invalid type: string \"k\", expected a sequence", mended: false };
  window.__fakeSettingsFile = fake;
  window.__fakeCoreExtensions = ({ emit, fail, state, handlers }) => {
    fake.mend = () => {
      fake.mended = true;
    };
    const save = handlers.update_portable_config;
    return {
      get_settings_load_error: () => fake.cause,
      update_portable_config: (args) => {
        if (!fake.mended) return fail("Settings file /home/me/.config/quaverlin/config.yaml does not read; mend it (or remove it) before changing the settings", "config");
        if (fake.cause === null) return save(args);
        fake.cause = null;
        state.config = { ...state.config, appearance: { ...state.config.appearance, mono_font: "Hack" } };
        emit("settings:portable_config_updated", null);
        return fail("config.yaml was mended since the program started; its settings were read again: open them again", "user_message");
      },
    };
  };
})();
