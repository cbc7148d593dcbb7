// A session's recording as a file on the desktop machine: a copy saved where
// the user names (an absolute path; a link there is replaced, never written
// through), and a recording file opened in the player in place of the
// session's own. Both read or write the desktop's disk, so they are offered
// on the desktop only.
import { useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Field } from "./ui";

export function RecordingFiles(props: { sessionId: string; playing: string | null; onPlay: (file: string | null) => void }) {
  const [saveTo, setSaveTo] = useState("");
  const [open, setOpen] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(null);
    try {
      const dest = saveTo.trim();
      await call("export_recording", { sessionId: props.sessionId, destPath: dest });
      setSaved(`Saved a copy to ${dest}.`);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const play = (e: Event) => {
    e.preventDefault();
    setError(null);
    setSaved(null);
    props.onPlay(open.trim());
  };
  return (
    <div class="stack" data-testid="recording-files">
      <form class="row file-row" onSubmit={save}>
        <Field label="Save a copy to (an absolute path on this machine; a file there is replaced)">
          <input name="recording-save-to" value={saveTo} placeholder="/home/me/session.cast" onInput={(e) => setSaveTo((e.target as HTMLInputElement).value)} />
        </Field>
        <Button type="submit" disabled={busy || !saveTo.trim()} testid="export-recording">
          {busy ? "Saving…" : "Save copy"}
        </Button>
      </form>
      <form class="row file-row" onSubmit={play}>
        <Field label="Play a recording file">
          <input name="recording-open" value={open} placeholder="/home/me/other.cast" onInput={(e) => setOpen((e.target as HTMLInputElement).value)} />
        </Field>
        <Button type="submit" disabled={!open.trim()} testid="import-recording">
          Play file
        </Button>
        {props.playing ? (
          <Button kind="ghost" onClick={() => props.onPlay(null)} testid="play-session-recording">
            Back to this session's
          </Button>
        ) : null}
      </form>
      <ErrorLine message={error} />
      {saved ? (
        <p class="ok small" role="status">
          {saved}
        </p>
      ) : null}
    </div>
  );
}
