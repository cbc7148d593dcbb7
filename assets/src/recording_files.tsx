// A session's recording as a file on the desktop machine: a copy saved where
// the user names (an absolute path; a link there is replaced, never written
// through), and a recording file opened in the player in place of the
// session's own, or on its own from the desktop's menu. Both read or write
// the desktop's disk, so they are offered on the desktop only.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { call } from "./client";
import { LazyRecordingPlayer } from "./lazy_terminal";
import { messageOf } from "./store";
import { Button, Dialog, ErrorLine, Field } from "./ui";

// The path of a recording file on this machine, for the player to read.
function PlayFileForm(props: { onPlay: (file: string) => void; children?: ComponentChildren }) {
  const [open, setOpen] = useState("");
  const play = (e: Event) => {
    e.preventDefault();
    props.onPlay(open.trim());
  };
  return (
    <form class="row file-row" onSubmit={play}>
      <Field label="Play a recording file">
        <input name="recording-open" value={open} placeholder="/home/me/other.cast" onInput={(e) => setOpen((e.target as HTMLInputElement).value)} />
      </Field>
      <Button type="submit" disabled={!open.trim()} testid="import-recording">
        Play file
      </Button>
      {props.children}
    </form>
  );
}

export function RecordingFiles(props: { sessionId: string; playing: string | null; onPlay: (file: string | null) => void }) {
  const [saveTo, setSaveTo] = useState("");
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
  const play = (file: string) => {
    setError(null);
    setSaved(null);
    props.onPlay(file);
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
      <PlayFileForm onPlay={play}>
        {props.playing ? (
          <Button kind="ghost" onClick={() => props.onPlay(null)} testid="play-session-recording">
            Back to this session's
          </Button>
        ) : null}
      </PlayFileForm>
      <ErrorLine message={error} />
      {saved ? (
        <p class="ok small" role="status">
          {saved}
        </p>
      ) : null}
    </div>
  );
}

// A recording file played outside any session (File → Open Recording…):
// the core reads it, and says why when it cannot.
export function OpenRecordingDialog(props: { onClose: () => void }) {
  const [file, setFile] = useState<string | null>(null);
  return (
    <Dialog title={file ? `Recording file ${file}` : "Open a recording"} onClose={props.onClose} wide>
      <div class="stack" data-testid="open-recording">
        {file ? <LazyRecordingPlayer key={file} sessionId="" file={file} /> : <p class="muted small">A terminal recording (.cast) on this machine, played here.</p>}
        <PlayFileForm onPlay={setFile} />
      </div>
    </Dialog>
  );
}
