// Above the Settings page: config.yaml did not read when the program
// started, so the program runs on the default settings and what the page
// shows are those, not the user's. Read again whenever the settings change
// (the first change once the file is mended reads it).
import { useEffect, useState } from "preact/hooks";
import { call, subscribe } from "./client";

export function SettingsFileNotice() {
  const [cause, setCause] = useState<string | null>(null);
  useEffect(() => {
    const read = () =>
      call<string | null>("get_settings_load_error")
        .then((c) => setCause(c ?? null))
        .catch(() => setCause(null));
    void read();
    return subscribe((event) => {
      if (event === "settings:portable_config_updated") void read();
    });
  }, []);
  if (!cause) return null;
  return (
    <div class="banner warn" role="alert" data-testid="settings-file-unreadable">
      config.yaml does not read: {cause}. The program runs on the default settings until it is mended; the first save
      after that reads it again.
    </div>
  );
}
