// The terminal's code (xterm.js, most of the bundle) arrives on first use and stays.
import { useEffect, useState } from "preact/hooks";
import { messageOf } from "./store";
import { ErrorLine } from "./ui";

export type TerminalModule = typeof import("./terminal");
let terminalModule: Promise<TerminalModule> | null = null;

export function useTerminalModule(): [TerminalModule | null, string | null] {
  const [mod, setMod] = useState<TerminalModule | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    terminalModule ??= import("./terminal");
    terminalModule.then(setMod).catch((e) => {
      terminalModule = null;
      setError(`The terminal could not be loaded: ${messageOf(e)}`);
    });
  }, []);
  return [mod, error];
}

export function LazyRecordingPlayer(props: { sessionId: string; file?: string; onContinueFrom?: (atMs: number) => void; continuing?: boolean }) {
  const [mod, error] = useTerminalModule();
  if (error) return <ErrorLine message={error} />;
  if (!mod) return <div class="spinner" />;
  return <mod.RecordingPlayer sessionId={props.sessionId} file={props.file} onContinueFrom={props.onContinueFrom} continuing={props.continuing} />;
}
