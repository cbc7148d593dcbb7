// The session's work: changed files with their diffs, the checkpoint
// timeline, and git. Each pane loads from the core and reloads on the events
// that change what it shows.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { call, isDesktop, resyncedEvent, subscribe } from "./client";
import { getState, messageOf, openSession, refreshSessions, type Session, useStore } from "./store";
import { matches } from "./keys";
import { CopiedNote, linesOf, useLineCursor } from "./line_selection";
import { useVirtualLines } from "./virtual_lines";
import { LazyRecordingPlayer } from "./lazy_terminal";
import { SemanticDiffView, type SemanticFileDiff } from "./semantic_diff";
import { DiffTooLarge, isTooLargeDiff } from "./diff_too_large";
import { languageOf } from "./highlight";
import { Code } from "./code";
import { Button, CheckpointRail, Dialog, ErrorLine, Field, RelativeTime, Spinner, Unavailable } from "./ui";
import { type CommitDetail, type CommitEntry, HistoryViewer, summaryOf } from "./history";
import { aboutSession, useLoad } from "./use_load";
import { MergeInProgress } from "./merge_in_progress";
import { RecordingFiles } from "./recording_files";
import { type DiffRow, diffRows } from "./diff_rows";
import { WorkspaceFiles } from "./workspace_files";
import { RestoreToBase, type RunRestore } from "./restore_to_base";
import { GitIdentityForm } from "./git_identity";

interface ChangeSummary {
  changeCount: number;
  hasPublishableWork: boolean;
  changedFiles: FileChange[];
}

// A changed file; the worktree's whole diff gives each one with its patch.
// exactPath names a file whose readable path does not (bytes that are not
// UTF-8, a '%'): it is what goes back to the core. oldPath is where a
// moved file ("renamed") came from.
interface FileChange {
  path: string;
  status: string;
  exactPath?: string;
  oldPath?: string;
  isBinary?: boolean;
  additions?: number;
  deletions?: number;
  diff?: string;
}

// Side by side: the old side left, the new side right; a run of removed
// lines pairs with the added lines after it.
interface SplitRow {
  kind: "pair" | "hunk" | "meta";
  left?: DiffRow;
  right?: DiffRow;
  text?: string;
  line?: DiffRow; // a header's own line
}

function splitRows(rows: DiffRow[]): SplitRow[] {
  const out: SplitRow[] = [];
  for (let i = 0; i < rows.length; ) {
    const r = rows[i];
    if (r.kind === "hunk" || r.kind === "meta") {
      out.push({ kind: r.kind, text: r.text, line: r });
      i++;
    } else if (r.kind === "ctx") {
      out.push({ kind: "pair", left: r, right: r });
      i++;
    } else {
      const dels: DiffRow[] = [];
      const adds: DiffRow[] = [];
      while (i < rows.length && rows[i].kind === "del") dels.push(rows[i++]);
      while (i < rows.length && rows[i].kind === "add") adds.push(rows[i++]);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) out.push({ kind: "pair", left: dels[k], right: adds[k] });
    }
  }
  return out;
}

// Diffs up to this many lines render whole; longer ones only around what
// the box shows, so a file of tens of thousands of lines opens at once.
const WHOLE_DIFF_LINES = 500;
const SPARE_LINES = 100;

// A unified diff as lines, each classed by its first character, in one
// column or side by side, in the file's syntax colours. With `onOpen` the
// new side's line numbers open the file at that line. The text is rendered
// as text, never as markup.
export function DiffText(props: { diff: string; path?: string; split?: boolean; onOpen?: (line: number) => void; openLabel?: (line: number) => string }) {
  const rows = useMemo(() => diffRows(props.diff), [props.diff]);
  const split = useMemo(() => (props.split ? splitRows(rows) : null), [rows, props.split]);
  const lang = useMemo(() => languageOf(props.path ?? ""), [props.path]);
  const count = split ? split.length : rows.length;
  // The rows where a run of added or removed lines begins, for the keys
  // that go from change to change.
  const starts = useMemo(() => {
    const changed = (i: number) => {
      if (!split) return rows[i].kind === "add" || rows[i].kind === "del";
      const r = split[i];
      return r.kind === "pair" && (r.left?.kind !== "ctx" || r.right?.kind !== "ctx");
    };
    const out = new Set<number>();
    for (let i = 0; i < count; i++) if (changed(i) && (i === 0 || !changed(i - 1))) out.add(i);
    return out;
  }, [rows, split]);
  const box = useRef<HTMLPreElement>(null);
  const virtual = count > WHOLE_DIFF_LINES;
  const shown = useVirtualLines(box, count, virtual, SPARE_LINES);
  const lines = useLineCursor({
    count,
    box,
    rowHeight: virtual ? shown.rowHeight : undefined,
    textOf: (range) => linesOf(rows, range, split ?? undefined),
    reset: props.split,
  });
  const { rowClass, pick } = lines;
  const number = (n: number | undefined, side: "old" | "new") =>
    n !== undefined && side === "new" && props.onOpen ? (
      <button class="ln open-at" title={props.openLabel?.(n) ?? `Open in editor at line ${n}`} aria-label={props.openLabel?.(n) ?? `Open in editor at line ${n}`} data-testid="open-at-line" onClick={() => props.onOpen!(n)}>
        {n}
      </button>
    ) : (
      <span class="ln" aria-hidden="true">
        {n ?? ""}
      </span>
    );
  const content = (r: DiffRow) =>
    r.kind === "add" || r.kind === "del" || r.kind === "ctx" ? (
      <span class="code">
        {r.text.slice(0, 1)}
        <Code text={r.text.slice(1)} lang={lang} />
      </span>
    ) : (
      <span class="code">{r.text || " "}</span>
    );
  const unifiedRow = (r: DiffRow, at: number) => (
    <div class={`diff-line ${r.kind}${rowClass(at)}`} data-row={at} data-change-start={starts.has(at) ? "" : undefined} onClick={pick(at)}>
      {number(r.old, "old")}
      {number(r.new, "new")}
      {content(r)}
    </div>
  );
  const half = (r: DiffRow | undefined, side: "old" | "new") =>
    r ? (
      <span class={`half ${r.kind === "ctx" ? "ctx" : r.kind}`}>
        {number(side === "old" ? r.old : r.new, side)}
        {content(r)}
      </span>
    ) : (
      <span class="half empty" />
    );
  const splitRow = (r: SplitRow, at: number) =>
    r.kind === "pair" ? (
      <div class={`diff-line split-row${rowClass(at)}`} data-row={at} data-change-start={starts.has(at) ? "" : undefined} onClick={pick(at)}>
        {half(r.left, "old")}
        {half(r.right, "new")}
      </div>
    ) : (
      <div class={`diff-line ${r.kind}${rowClass(at)}`} data-row={at} onClick={pick(at)}>
        {r.text || " "}
      </div>
    );
  const draw = (first: number, last: number) =>
    split ? split.slice(first, last).map((r, i) => splitRow(r, first + i)) : rows.slice(first, last).map((r, i) => unifiedRow(r, first + i));
  const cls = `diff ${split ? "split" : ""}`;
  // The keys of line selection work in a diff that has the keyboard.
  const keyed = {
    tabIndex: 0,
    onKeyDown: lines.onKeyDown,
    "data-selecting": lines.selecting ? "" : undefined,
    "aria-label": `Diff${props.path ? ` of ${props.path}` : ""}`,
  };
  const note = <CopiedNote text={lines.copied} />;
  if (!virtual) {
    return (
      <>
        <pre class={cls} data-testid="diff" ref={box} {...keyed}>
          {draw(0, count)}
        </pre>
        {note}
      </>
    );
  }
  // Before the first measure one screenful is drawn, which gives the height.
  const { rowHeight: h, first, last } = shown;
  return (
    <>
      <pre
        class={`${cls} virtual`}
        data-testid="diff"
        data-lines={count}
        data-changes={[...starts].join(",")}
        data-line-height={h}
        ref={box}
        {...keyed}
        onScroll={shown.onScroll}
      >
        <div style={{ height: `${first * h}px` }} aria-hidden="true" />
        {draw(first, last)}
        <div style={{ height: `${(count - last) * h}px` }} aria-hidden="true" />
      </pre>
      {note}
    </>
  );
}

// The events after which a session's files may differ (the agent's state
// changing says nothing about them).
const filesChanged = (id: string) => (event: string, payload: any) =>
  (event === "session:workspace_changed" || event === "session:checkpoint_restored" || event === "session:restore_complete") &&
  !!payload &&
  (payload.sessionId === id || payload.session_id === id);

export type DiffMode = "unified" | "split" | "semantic";
const modeNames: Record<DiffMode, string> = { unified: "Unified", split: "Side by side", semantic: "Semantic" };

export function DiffModeSwitch(props: { mode: DiffMode; onMode: (m: DiffMode) => void }) {
  return (
    <span class="seg" role="radiogroup" aria-label="Diff view">
      {(["unified", "split", "semantic"] as const).map((m) => (
        <button role="radio" aria-checked={props.mode === m} class={props.mode === m ? "on" : ""} onClick={() => props.onMode(m)}>
          {modeNames[m]}
        </button>
      ))}
    </span>
  );
}

function FileDiff(props: { sessionId: string; path: string; exactPath?: string; checkpointId?: string; folder?: string | null; patch?: FileChange }) {
  const [mode, setMode] = useState<DiffMode>("unified");
  const [full, setFull] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  // Side by side is drawn from the unified text.
  const asked = mode === "semantic" ? "semantic" : "unified";
  // The patch of the whole worktree's answer is shown as it is; the list
  // that holds it fetches it again when files change.
  const patch = asked === "unified" ? props.patch : undefined;
  const [diff] = useLoad(
    () =>
      patch
        ? Promise.resolve<any>(patch.isBinary ? { isBinary: true } : patch)
        : props.checkpointId
          ? call<any>("get_checkpoint_file_diff", { sessionId: props.sessionId, checkpointId: props.checkpointId, filePath: props.exactPath ?? props.path, mode: asked })
          : call<any>("get_workspace_diff", { sessionId: props.sessionId, filePath: props.exactPath ?? props.path, mode: asked }),
    [props.sessionId, props.path, props.exactPath, props.checkpointId, asked, patch],
    (event, payload) => !patch && !props.checkpointId && filesChanged(props.sessionId)(event, payload),
  );
  useEffect(() => {
    if (!full) return;
    const leave = (e: KeyboardEvent) => {
      // A selection in the diff ends first; the next Escape leaves.
      if (e.key === "Escape" && !(e.target as Element | null)?.closest?.("[data-selecting]")) {
        e.stopPropagation();
        setFull(false);
      }
    };
    window.addEventListener("keydown", leave, true);
    return () => window.removeEventListener("keydown", leave, true);
  }, [full]);
  // The editor opens the worktree's file, named as the diff reads it (a name
  // that is not UTF-8 in its exact form); only the desktop window can start it.
  const folder = props.folder;
  const onOpen =
    isDesktop() && folder && !props.checkpointId
      ? (line: number) => {
          setOpenError(null);
          call("open_editor", { path: folder, file: props.exactPath ?? props.path, line }).catch((e) => setOpenError(messageOf(e)));
        }
      : undefined;
  const head = (counts: { additions?: number; deletions?: number } | null) => (
    <div class="file-diff-head">
      <span class="mono">{props.path}</span>
      <span class="row">
        {counts && typeof counts.additions === "number" ? (
          <span class="counts">
            <span class="add">+{counts.additions}</span> <span class="del">−{counts.deletions}</span>
          </span>
        ) : null}
        <DiffModeSwitch mode={mode} onMode={setMode} />
        <button class="icon-btn small" aria-pressed={full} onClick={() => setFull(!full)} title={full ? "Back to the pane (Esc)" : "Full width"} data-testid="diff-full-width">
          {full ? "⤡" : "⤢"}
        </button>
      </span>
    </div>
  );
  const frame = (children: ComponentChildren) => (
    <div class={`file-diff ${full ? "full" : ""}`} role={full ? "dialog" : undefined} aria-label={full ? `Diff of ${props.path}` : undefined}>
      {children}
    </div>
  );
  if (diff.unavailable) return <Unavailable feature="File diffs" />;
  if (diff.error)
    return frame(
      <>
        {head(null)}
        <ErrorLine message={diff.error} />
      </>,
    );
  if (!diff.data) return <Spinner />;
  if (diff.data.isBinary) return <p class="muted">{props.path} is a binary file.</p>;
  if (isTooLargeDiff(diff.data)) return <DiffTooLarge path={props.path} diff={diff.data} />;
  if (mode === "semantic" && Array.isArray(diff.data.aligned_lines)) {
    return frame(
      <>
        {head(diff.data)}
        <SemanticDiffView diff={diff.data as SemanticFileDiff} />
      </>,
    );
  }
  const text = typeof diff.data === "string" ? diff.data : String(diff.data.diff ?? "");
  return frame(
    <>
      {head(diff.data)}
      <ErrorLine message={openError} />
      {text ? <DiffText diff={text} path={props.path} split={mode === "split"} onOpen={onOpen} /> : <p class="muted">No textual change.</p>}
    </>,
  );
}

function ChangeList(props: { sessionId: string; summary: ChangeSummary; checkpointId?: string; folder?: string | null; allOpen?: boolean }) {
  const [open, setOpen] = useState<string | null>(null);
  const shown = (path: string) => props.allOpen || open === path;
  // The list of files from the keyboard: up and down go from file to file,
  // right opens the file's diff and then goes into it, left closes it.
  const fileKey = (e: KeyboardEvent, key: string) => {
    const keys = getState().keys;
    const row = e.currentTarget as HTMLElement;
    const rows = [...(row.closest("ul.changes")?.querySelectorAll<HTMLElement>(":scope > li > .change-row") ?? [])];
    const go = (el: HTMLElement | null | undefined) => {
      if (!el) return;
      e.preventDefault();
      el.focus();
    };
    if (matches(e, keys.down, keys)) go(rows[rows.indexOf(row) + 1]);
    else if (matches(e, keys.up, keys)) go(rows[rows.indexOf(row) - 1]);
    else if (matches(e, keys.right, keys)) {
      e.preventDefault();
      if (!shown(key)) setOpen(key);
      else go(row.parentElement?.querySelector<HTMLElement>('pre[data-testid="diff"]'));
    } else if (matches(e, keys.left, keys) && open === key) {
      e.preventDefault();
      setOpen(null);
    }
  };
  if (props.summary.changedFiles.length === 0) return <p class="muted">No changes{props.checkpointId ? " in this checkpoint" : " since the last commit"}.</p>;
  return (
    <ul class="changes">
      {props.summary.changedFiles.map((f) => {
        // Two names that differ only in bytes that are not UTF-8 read alike.
        const key = f.exactPath ?? f.path;
        // Keyed by file, so a row keeps its file (and the focus and the
        // click it has) when a fresh list puts others before it.
        return (
          <li key={key}>
            <button
              class={`change-row ${shown(key) ? "open" : ""}`}
              onClick={() => setOpen(open === key ? null : key)}
              onKeyDown={(e) => fileKey(e, key)}
              aria-expanded={shown(key)}
            >
              <span class={`status status-${f.status.toLowerCase()}`}>{f.status.slice(0, 1).toUpperCase()}</span>
              <span class="mono path">{shownPath(f)}</span>
            </button>
            {shown(key) ? (
              <FileDiff
                sessionId={props.sessionId}
                path={f.path}
                exactPath={f.exactPath}
                checkpointId={props.checkpointId}
                folder={props.folder}
                patch={typeof f.diff === "string" || f.isBinary ? f : undefined}
              />
            ) : null}
          </li>
        );
      })}
    </ul>
  );
}

const reportsOnly = new Set(["session:log", "session:logs_cleared", "session:state_changed", "session:refs_push_status"]);

// Which of the pane's two views shows: kept as the user moves between
// sessions, as a browsing user expects to go on browsing.
type ChangesView = "changes" | "files";
let lastChangesView: ChangesView = "changes";

export function ChangesPane(props: { session: Session }) {
  const id = props.session.id;
  const [allOpen, setAllOpen] = useState(false);
  const [view, setViewState] = useState<ChangesView>(lastChangesView);
  const setView = (v: ChangesView) => {
    lastChangesView = v;
    setViewState(v);
  };
  // What changed and every file's patch, in one answer: fetched again on
  // the session's events, but not on those that only report (its log, the
  // agent's state, a push's progress), which come often and change no file.
  // Behind the Files view nothing is fetched: once back, it is fetched once
  // if such an event came meanwhile.
  const [status, reload] = useLoad(
    () => call<ChangeSummary>("get_workspace_changes", { sessionId: id }),
    [id],
    (event, payload) => (aboutSession(id)(event, payload) && !reportsOnly.has(event)) || event === `pty:exit:${id}`,
    view === "changes",
  );
  const views = (
    <span class="seg" role="radiogroup" aria-label="Changes or files">
      {(["changes", "files"] as const).map((v) => (
        <button role="radio" aria-checked={view === v} class={view === v ? "on" : ""} onClick={() => setView(v)} data-testid={`changes-view-${v}`}>
          {v === "changes" ? "Changes" : "Files"}
        </button>
      ))}
    </span>
  );
  if (view === "files") {
    return (
      <section class="pane" aria-label="Files">
        <header class="pane-head">
          <h3>Files</h3>
          {views}
        </header>
        <WorkspaceFiles key={id} sessionId={id} reloadOn={filesChanged(id)} />
      </section>
    );
  }
  if (status.unavailable) return <Unavailable feature="The worktree's changes" />;
  return (
    <section class="pane" aria-label="Changes">
      <header class="pane-head">
        <h3>Changes {status.data ? <span class="count">{status.data.changeCount}</span> : null}</h3>
        <span class="row">
          {views}
          <button class="icon-btn small" aria-pressed={allOpen} onClick={() => setAllOpen(!allOpen)} title={allOpen ? "Hide the diffs" : "Show every diff"} aria-label="Show every diff">
            ☰
          </button>
          <button class="icon-btn small" onClick={reload} title="Refresh" aria-label="Refresh changes">
            ↻
          </button>
        </span>
      </header>
      <ErrorLine message={status.error} />
      {status.data ? (
        <ChangeList sessionId={id} summary={status.data} allOpen={allOpen} folder={props.session.worktree_path ?? props.session.working_directory} />
      ) : status.loading ? (
        <Spinner />
      ) : null}
    </section>
  );
}

interface Checkpoint {
  id: string;
  parent_checkpoint_id?: string | null;
  kind: string;
  title?: string | null;
  status?: string;
  created_at: string;
  merged_from_checkpoint_id?: string | null;
}

type ListedFile = { path: string; status: string; oldPath?: string };

// A moved file reads "old → new".
function shownPath(f: ListedFile): string {
  return f.oldPath ? `${f.oldPath} → ${f.path}` : f.path;
}

// The files of the worktree that no checkpoint holds (the workspace's own
// .zorv left out); null while they are read or when they could not be, with
// the core's error then.
export function useUnsavedFiles(sessionId: string): { files: ListedFile[] | null; error: string | null; reload: () => void } {
  const [files, setFiles] = useState<ListedFile[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setFiles(null);
    setError(null);
    call<ChangeSummary>("get_workspace_status", { sessionId })
      .then((st) => live && setFiles((st?.changedFiles ?? []).filter((f) => f.path !== ".zorv" && !f.path.startsWith(".zorv/"))))
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [sessionId, tick]);
  return { files, error, reload: () => setTick((t) => t + 1) };
}

// A failed read of those files, with a way to read them again; nothing
// without an error.
export function UnsavedFilesError(props: { error: string | null; reload: () => void }) {
  return (
    <ErrorLine
      message={props.error ? `The worktree's unsaved files could not be read: ${props.error}` : null}
      next={
        <Button kind="ghost" onClick={props.reload}>
          Read it again
        </Button>
      }
    />
  );
}

// Those files, named where an action would replace or lose them, or why
// they could not be read; nothing while they are read or when there are none.
export function UnsavedFiles(props: { sessionId: string; lead: string }) {
  const { files, error, reload } = useUnsavedFiles(props.sessionId);
  if (error) return <UnsavedFilesError error={error} reload={reload} />;
  if (!files || files.length === 0) return null;
  return (
    <div class="small" data-testid="unsaved-files">
      {props.lead}
      <FileList files={files} class="mono losses" />
    </div>
  );
}

// Changed files with their status, the first ten of them and how many more.
export function FileList(props: { files: ListedFile[]; class: string }) {
  return (
    <ul class={props.class}>
      {props.files.slice(0, 10).map((f) => (
        <li>
          {f.status} {shownPath(f)}
        </li>
      ))}
      {props.files.length > 10 ? <li>and {props.files.length - 10} more</li> : null}
    </ul>
  );
}

function when(text: string) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const today = new Date();
  return d.toDateString() === today.toDateString() ? d.toLocaleTimeString() : d.toLocaleString();
}

// The current checkpoint and everything its work holds: its ancestors on
// its line and the checkpoints merged into them. Merging any of these would
// bring nothing; the others (lines a restore left behind) can be merged.
function currentHistory(items: Checkpoint[], current: string | null): Set<string> {
  const byId = new Map(items.map((c) => [c.id, c]));
  const seen = new Set<string>();
  const todo = current ? [current] : [];
  while (todo.length) {
    const at = todo.pop()!;
    if (seen.has(at)) continue;
    seen.add(at);
    const c = byId.get(at);
    if (c?.parent_checkpoint_id) todo.push(c.parent_checkpoint_id);
    if (c?.merged_from_checkpoint_id) todo.push(c.merged_from_checkpoint_id);
  }
  return seen;
}

// The checkpoints built on `root`: those whose history (their parents and
// what was merged into them) holds it, which a drop of `root` takes away
// with it.
function builtOn(items: Checkpoint[], root: string): Checkpoint[] {
  const byId = new Map(items.map((c) => [c.id, c]));
  return items.filter((c) => {
    const seen = new Set<string>();
    const todo = [c.parent_checkpoint_id, c.merged_from_checkpoint_id];
    while (todo.length) {
      const at = todo.pop();
      if (!at || seen.has(at)) continue;
      if (at === root) return true;
      seen.add(at);
      const p = byId.get(at);
      todo.push(p?.parent_checkpoint_id, p?.merged_from_checkpoint_id);
    }
    return false;
  });
}

// A checkpoint the session's agent proposed (title and description): it
// waits, per session, in the timeline's composer until the user saves or
// dismisses it, whichever pane was open when it came.
export interface CheckpointProposal {
  title: string;
  description: string;
}
const proposals = new Map<string, CheckpointProposal>();
const proposalWatchers = new Set<() => void>();
function setProposal(sessionId: string, proposal: CheckpointProposal | null) {
  if (proposal) proposals.set(sessionId, proposal);
  else proposals.delete(sessionId);
  for (const watch of [...proposalWatchers]) watch();
}
export const proposeCheckpoint = (sessionId: string, proposal: CheckpointProposal) => setProposal(sessionId, proposal);
function useProposal(sessionId: string): CheckpointProposal | null {
  const [, changed] = useState(0);
  useEffect(() => {
    const watch = () => changed((n) => n + 1);
    proposalWatchers.add(watch);
    return () => {
      proposalWatchers.delete(watch);
    };
  }, []);
  return proposals.get(sessionId) ?? null;
}

// What a restore did that the user has to hear of, as its answer and its
// "session:restore_complete" both say it: ignored files the restored ones
// replaced are kept in the recovery folder, not lost; files a process kept
// writing while the WIP was saved are held there only as their last
// complete read.
export interface RestoreDone {
  recoveryFolder?: string;
  stillChanging?: string[];
}
export function restoreNotes(done: RestoreDone | null | undefined): string[] {
  const notes: string[] = [];
  if (done?.recoveryFolder) notes.push(`Ignored files in the restored files' way were moved to ${done.recoveryFolder}`);
  if (done?.stillChanging?.length) notes.push(`Still being written while the WIP was saved, kept as their last complete read: ${done.stillChanging.join(", ")}`);
  return notes;
}
// The session's head shows the notes of its last restore, whoever asked for
// it. The timeline hands on its own restore's answer too, in case its event
// did not reach this page; both say the same, so the second changes nothing.
const restoreNoteWatchers = new Set<(sessionId: string, notes: string[]) => void>();
export function onRestoreNotes(watch: (sessionId: string, notes: string[]) => void): () => void {
  restoreNoteWatchers.add(watch);
  return () => {
    restoreNoteWatchers.delete(watch);
  };
}
// What a checkpoint saved only in part, as its answer says: files a
// process kept writing all through the save (kept as their last complete
// read), and git repositories inside the worktree recorded by the commit
// they stand on, not by their files.
export interface CheckpointSaved {
  still_changing?: string[];
  nested_repositories?: string[];
}
export function checkpointNotes(saved: CheckpointSaved | null | undefined): string[] {
  const notes: string[] = [];
  if (saved?.still_changing?.length) notes.push(`Still being written while the checkpoint was saved, kept as their last complete read: ${saved.still_changing.join(", ")}`);
  if (saved?.nested_repositories?.length) notes.push(`Recorded by the commit they stand on, not by their files: ${saved.nested_repositories.join(", ")}`);
  return notes;
}
const tellRestoreNotes = (sessionId: string, notes: string[]) => {
  for (const watch of [...restoreNoteWatchers]) watch(sessionId, notes);
};

export function TimelinePane(props: { session: Session }) {
  const id = props.session.id;
  // The checkpoints with the one the worktree is at now: what "current",
  // Merge and Fork mean depends on it.
  const [list, reload] = useLoad(
    async () => {
      const [items, state] = await Promise.all([
        call<Checkpoint[]>("list_session_checkpoints", { sessionId: id }),
        call<{ current_checkpoint_id?: string | null } | null>("get_session_transactional_state", { sessionId: id }).catch(() => null),
      ]);
      return { items: items ?? [], current: state?.current_checkpoint_id ?? null };
    },
    [id],
    (event, payload) =>
      ((event === "session:checkpoint_created" || event === "session:checkpoint_restored" || event === "session:checkpoints_dropped") &&
        aboutSession(id)(event, payload)) ||
      // A finished base update rewrote every checkpoint onto the new base.
      (event === "session:base_update_state" && payload?.sessionId === id && payload.phase?.phase === "completed"),
  );
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const proposal = useProposal(id);
  // Filled in before the composer is drawn: a title the user starts typing
  // as soon as it shows is never overwritten by the proposal after.
  useLayoutEffect(() => {
    if (!proposal) return;
    setTitle(proposal.title);
    setDescription(proposal.description);
  }, [proposal]);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<Checkpoint | null>(null);
  const [merging, setMerging] = useState<Checkpoint | null>(null);
  const [dropping, setDropping] = useState<Checkpoint | null>(null);
  const [dropNotes, setDropNotes] = useState<string[]>([]);
  const [savedNotes, setSavedNotes] = useState<string[]>([]);
  const [viewing, setViewing] = useState<string | null>(null);
  const [summary, setSummary] = useState<ChangeSummary | null>(null);
  // The checkpoint whose changes were asked for last: an earlier one's answer
  // that comes later is not shown under it.
  const viewRequest = useRef<string | null>(null);
  // Whether the core began the restore asked here: once it has, its failure
  // comes as an event, which the session's head shows.
  const restoreBegan = useRef(false);
  // A restore asked elsewhere holds the timeline's actions until it ends.
  // After this page may have missed its end, the hold goes (the list is
  // read again); a restore asked here ends with its answer.
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event === resyncedEvent) setBusy((b) => (b === "restore" ? null : b));
        if (payload?.session_id !== id) return;
        if (event === "session:restore_started") {
          restoreBegan.current = true;
          setBusy((b) => b ?? "restore");
        } else if (event === "session:restore_complete" || event === "session:restore_failed") {
          setBusy((b) => (b === "restore" ? null : b));
          reload();
        }
      }),
    [id],
  );

  const create = async (e: Event) => {
    e.preventDefault();
    setBusy("create");
    setError(null);
    const submitted = title;
    const proposed = proposal;
    setSavedNotes([]);
    try {
      const saved = await call<CheckpointSaved>("create_session_checkpoint", {
        sessionId: id,
        title: submitted.trim() || `Checkpoint ${new Date().toLocaleTimeString()}`,
        ...(proposed && description.trim() ? { description: description.trim() } : {}),
      });
      setSavedNotes(checkpointNotes(saved));
      // The list shows the checkpoint on its event, which can come before
      // this answer: a title typed since for the next one stays.
      setTitle((now) => (now === submitted ? "" : now));
      if (proposed) {
        setDescription("");
        // A newer proposal that came meanwhile still waits.
        if (proposals.get(id) === proposed) setProposal(id, null);
      }
      reload();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(null);
    }
  };
  // A checkpoint the core no longer has on the session's line (a base update
  // or another device rewrote the timeline since this list was read): the
  // confirm on it goes, the list is read again, and the error says so.
  const leftTimeline = (err: unknown) => {
    // The core's refusal reads "Not found: Checkpoint not found: <id>".
    const message = messageOf(err).replace(/^Not found: /, "");
    if (!message.startsWith("Checkpoint not found")) return false;
    setConfirming(null);
    setDropping(null);
    setError(`${message}. The timeline changed; it has been refreshed.`);
    reload();
    return true;
  };
  // A restore asked on this timeline, of a checkpoint or to the base: the
  // timeline's actions wait for its answer, and the list is read again once
  // it is done. A refusal before the core began it is thrown, for the asker
  // to show; a failure after comes as an event, which the session's head
  // shows, and the answer is then null. It holds the timeline under the
  // checkpoint's id, or under "base" for the base row.
  const runRestore: RunRestore = async <T,>(command: string, args: { sessionId: string; checkpointId?: string }) => {
    setBusy(args.checkpointId ?? "base");
    restoreBegan.current = false;
    try {
      const answer = await call<T>(command, args);
      reload();
      return { answer };
    } catch (err) {
      if (restoreBegan.current) return null;
      throw err;
    } finally {
      setBusy(null);
    }
  };
  const restore = async (c: Checkpoint) => {
    setError(null);
    setDropNotes([]);
    try {
      const done = await runRestore<{ status: string } & RestoreDone>("restore_session_checkpoint", { sessionId: id, checkpointId: c.id });
      if (!done) return;
      const result = done.answer;
      if (result?.status === "base-update-required") setError("This checkpoint sits on an older base: update the session's base first, then restore.");
      else tellRestoreNotes(id, restoreNotes(result));
      setConfirming(null);
    } catch (err) {
      if (!leftTimeline(err)) setError(messageOf(err));
    }
  };
  // The checkpoint and every one built on it leave the session's history;
  // the worktree follows its line back to the checkpoint before it.
  const drop = async (c: Checkpoint) => {
    setBusy(`drop-${c.id}`);
    setError(null);
    setDropNotes([]);
    try {
      const result = await call<{ droppedCheckpointIds: string[]; warnings?: string[] }>("drop_checkpoint_with_cascade", {
        sessionId: id,
        checkpointId: c.id,
      });
      setDropNotes(result?.warnings ?? []);
      setDropping(null);
      reload();
    } catch (err) {
      if (!leftTimeline(err)) setError(messageOf(err));
    } finally {
      setBusy(null);
    }
  };
  // A new session whose work starts at this checkpoint (on whichever line it
  // is), on a branch of its own.
  const fork = async (c: Checkpoint) => {
    setBusy(`fork-${c.id}`);
    setError(null);
    try {
      const forked = await call<{ id?: string; sessionId?: string }>("fork_session_from_checkpoint", {
        sessionId: id,
        checkpointId: c.id,
      });
      await refreshSessions();
      const opened = forked?.id ?? forked?.sessionId;
      if (opened) openSession(opened);
    } catch (err) {
      if (!leftTimeline(err)) setError(messageOf(err));
    } finally {
      setBusy(null);
    }
  };
  const view = async (c: Checkpoint) => {
    if (viewing === c.id) {
      viewRequest.current = null;
      setViewing(null);
      return;
    }
    viewRequest.current = c.id;
    setViewing(c.id);
    setSummary(null);
    try {
      const answer = await call<ChangeSummary>("get_checkpoint_diff_summary", { sessionId: id, checkpointId: c.id });
      if (viewRequest.current === c.id) setSummary(answer);
    } catch (err) {
      if (viewRequest.current === c.id) setError(messageOf(err));
    }
  };

  if (list.unavailable) return <Unavailable feature="The checkpoint timeline" />;
  const recordingLine = <RecordingLine sessionId={id} />;
  // Newest first; of two made in the same second, the one built on the
  // other first.
  const loaded = list.data?.items ?? [];
  const descends = (a: Checkpoint, b: Checkpoint) => builtOn(loaded, b.id).some((c) => c.id === a.id);
  const items = [...loaded].sort((a, b) =>
    a.created_at !== b.created_at ? (a.created_at < b.created_at ? 1 : -1) : descends(a, b) ? -1 : descends(b, a) ? 1 : 0,
  );
  const current = list.data?.current ?? null;
  const inCurrent = currentHistory(items, current);
  // The timeline's root, once the list is read: the session's work can go back to its base.
  const baseShown = !!props.session.base_branch && !!list.data;
  const titleInput = (
    <input
      class="grow"
      name="checkpoint-title"
      placeholder="Checkpoint title"
      value={title}
      onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
    />
  );
  // A merge open in its panel is written into the worktree, conflict markers
  // and all: it is saved as the merge or cancelled, never as a checkpoint,
  // and no restore, drop or fork moves the worktree or its line meanwhile.
  const settling = merging !== null ? "A merge is being settled: save it as the merge or cancel it first" : undefined;
  const held = busy !== null || settling !== undefined;
  const saveButton = (
    <Button kind="primary" type="submit" disabled={held} title={settling} testid="create-checkpoint">
      {busy === "create" ? "Saving…" : "Checkpoint"}
    </Button>
  );
  return (
    <section class="pane" aria-label="Timeline">
      <header class="pane-head">
        <h3>Timeline</h3>
      </header>
      {proposal ? (
        <form class="stack card" onSubmit={create} aria-label="Checkpoint proposed by the agent" data-testid="checkpoint-proposal">
          <p class="muted small">The session's agent proposes this checkpoint. Nothing is saved until you click Checkpoint.</p>
          {titleInput}
          <textarea
            name="checkpoint-description"
            aria-label="Description"
            rows={4}
            value={description}
            onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)}
          />
          <div class="row end">
            <Button
              onClick={() => {
                setTitle("");
                setDescription("");
                setProposal(id, null);
              }}
              disabled={busy === "create"}
              testid="dismiss-checkpoint-proposal"
            >
              Dismiss
            </Button>
            {saveButton}
          </div>
        </form>
      ) : (
        <form class="row" onSubmit={create}>
          {titleInput}
          {saveButton}
        </form>
      )}
      <ErrorLine message={error ?? list.error} />
      {busy === "restore" ? (
        <p class="muted small" role="status" data-testid="restore-running">
          Restoring a checkpoint…
        </p>
      ) : null}
      {dropNotes.map((note) => (
        <p class="warn-line small" role="status" data-testid="drop-note">
          {note}
        </p>
      ))}
      {savedNotes.map((note) => (
        <p class="warn-line small" role="status" data-testid="checkpoint-note">
          {note}
        </p>
      ))}
      {recordingLine}
      {items.length === 0 && !list.loading && !list.error ? <p class="muted">No checkpoints yet. A checkpoint saves the worktree and the agent's history so you can come back to it.</p> : null}
      <ol class="timeline" data-testid="timeline">
        {items.map((c, i) => (
          <li key={c.id} class={`cp cp-${c.kind} ${c.id === current ? "cp-current" : ""}`} aria-current={c.id === current ? "step" : undefined}>
            <CheckpointRail line={i < items.length - 1 || baseShown} />
            <div class="cp-body">
              <div class="cp-title">
                {c.title || c.kind}
                {c.id === current ? (
                  <span class="chip small cp-here" data-testid="current-checkpoint" title="The worktree is at this checkpoint">
                    current
                  </span>
                ) : null}
              </div>
              <div class="cp-meta">
                {when(c.created_at)} · {c.kind.replace(/_/g, " ")}
                {c.merged_from_checkpoint_id ? " · merge" : ""}
              </div>
              <div class="cp-actions">
                <button class="link" onClick={() => void view(c)}>
                  {viewing === c.id ? "Hide changes" : "Changes"}
                </button>
                <button class="link" onClick={() => setConfirming(c)} disabled={held} title={settling} data-testid="restore-checkpoint">
                  Restore
                </button>
                <button class="link" onClick={() => void fork(c)} disabled={held} data-testid="fork-checkpoint" title={settling ?? "A new session that starts here"}>
                  {busy === `fork-${c.id}` ? "Forking…" : "Fork"}
                </button>
                <button
                  class="link"
                  onClick={() => setDropping(c)}
                  disabled={held}
                  data-testid="drop-checkpoint"
                  title={settling ?? "Take this checkpoint and the ones built on it out of the history"}
                >
                  Drop
                </button>
                {current && !inCurrent.has(c.id) ? (
                  <button class="link" onClick={() => setMerging(c)} disabled={busy !== null} data-testid="merge-checkpoint" title="Bring this checkpoint's work into the current one">
                    Merge
                  </button>
                ) : null}
              </div>
              {confirming?.id === c.id ? (
                <div class="confirm" role="alertdialog" aria-label="Restore checkpoint">
                  <p>
                    Restoring stops the session's agent and puts the worktree back as it was at this checkpoint. The changes
                    made since are set aside in a "wip" checkpoint on this timeline, from which they can be restored or merged.
                  </p>
                  <UnsavedFiles sessionId={id} lead="Changed since the last checkpoint:" />
                  <div class="row end">
                    <Button onClick={() => setConfirming(null)}>Cancel</Button>
                    <Button kind="danger" onClick={() => void restore(c)} disabled={held} title={settling} testid="confirm-restore">
                      {busy === c.id ? "Restoring…" : "Restore"}
                    </Button>
                  </div>
                </div>
              ) : null}
              {dropping?.id === c.id ? (
                <DropConfirmation
                  sessionId={id}
                  later={builtOn(items, c.id).length}
                  busy={busy === `drop-${c.id}`}
                  disabled={held}
                  onCancel={() => setDropping(null)}
                  onDrop={() => void drop(c)}
                />
              ) : null}
              {merging?.id === c.id ? (
                <MergeCheckpoint
                  sessionId={id}
                  checkpoint={c}
                  onClose={() => {
                    setMerging(null);
                    reload();
                  }}
                  onDone={() => {
                    setMerging(null);
                    reload();
                  }}
                />
              ) : null}
              {viewing === c.id ? summary ? <ChangeList sessionId={id} summary={summary} checkpointId={c.id} /> : <Spinner /> : null}
            </div>
          </li>
        ))}
        {baseShown ? (
          <RestoreToBase
            session={props.session}
            disabled={held}
            restoring={busy === "base"}
            runRestore={runRestore}
            unsaved={<UnsavedFiles sessionId={id} lead="Changed since the last checkpoint:" />}
          />
        ) : null}
      </ol>
    </section>
  );
}

// What a drop takes away, asked before it is done: the checkpoints, and the
// changes no checkpoint holds, which the worktree's way back overwrites
// where the dropped checkpoints changed the same files.
function DropConfirmation(props: {
  sessionId: string;
  later: number;
  busy: boolean;
  disabled: boolean;
  onCancel: () => void;
  onDrop: () => void;
}) {
  return (
    <div class="confirm" role="alertdialog" aria-label="Drop checkpoint">
      <p>
        Dropping takes this checkpoint
        {props.later > 0 ? ` and the ${props.later} checkpoint${props.later === 1 ? "" : "s"} made after it on its line` : ""} out of
        the session's history, here and on origin, and puts the worktree back as it was before it.
      </p>
      <UnsavedFiles sessionId={props.sessionId} lead="Changes no checkpoint holds, lost where the dropped checkpoints changed the same files:" />
      <div class="row end">
        <Button onClick={props.onCancel}>Cancel</Button>
        <Button kind="danger" onClick={props.onDrop} disabled={props.disabled} testid="confirm-drop">
          {props.busy ? "Dropping…" : "Drop"}
        </Button>
      </div>
    </div>
  );
}

// A conflict the merge could mark nothing in (a binary file, a deletion
// against an edit, a link): it waits for a side.
interface UnmarkedConflict {
  path: string;
  description: string;
  sourceTakeable: boolean;
  chosen?: "workspace" | "source" | null;
}

interface MergePreview {
  sourceCheckpointId: string;
  targetCheckpointId: string;
  lcaCheckpointId?: string | null;
  cleanPaths: string[];
  conflictPaths: string[];
  unmarkedConflicts?: UnmarkedConflict[];
  captureCheckpointId?: string | null;
  resumed?: boolean;
}

// Merging a checkpoint of another line of this session's timeline (work left
// behind by a restore) into the current one: which files merge cleanly and
// which conflict, then the merge checkpoint. Preparing captures the worktree
// first, then writes every merged file into it: a text conflict with both
// sides marked, which the core refuses to save while the markers are still
// there (unless the user keeps them); a conflict with nothing to mark waits
// for the user to take one side. Cancel puts the worktree back as the
// capture holds it.
const markersRefused = "still hold conflict markers";
function MergeCheckpoint(props: { sessionId: string; checkpoint: Checkpoint; onDone: () => void; onClose: () => void }) {
  const [preview, setPreview] = useState<MergePreview | null>(null);
  const [busy, setBusy] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call<MergePreview>("prepare_session_merge", { sessionId: props.sessionId, sourceCheckpointId: props.checkpoint.id })
      .then(setPreview)
      .catch((e) => setError(messageOf(e)))
      .finally(() => setBusy(false));
  }, [props.checkpoint.id]);
  const merge = async (keepConflictMarkers: boolean) => {
    if (!preview) return;
    setBusy(true);
    setSaving(true);
    setError(null);
    try {
      await call("create_session_merge_checkpoint", {
        sessionId: props.sessionId,
        sourceCheckpointId: preview.sourceCheckpointId,
        expectedTargetCheckpointId: preview.targetCheckpointId,
        title: `Merge ${props.checkpoint.title || props.checkpoint.kind}`,
        ...(keepConflictMarkers ? { keepConflictMarkers: true } : {}),
      });
      props.onDone();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
      setSaving(false);
    }
  };
  const choose = async (path: string, side: "workspace" | "source") => {
    setBusy(true);
    setError(null);
    try {
      const chosen = await call<MergePreview>("choose_session_merge_side", { sessionId: props.sessionId, filePath: path, side });
      setPreview((p) => (p ? { ...p, unmarkedConflicts: chosen.unmarkedConflicts } : p));
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  // Only a merge this panel wrote is put back; a refused one left nothing.
  const cancel = async () => {
    if (!preview) return props.onClose();
    setBusy(true);
    setError(null);
    try {
      await call("abandon_session_merge", { sessionId: props.sessionId });
      props.onClose();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const unmarked = preview?.unmarkedConflicts ?? [];
  const marked = (preview?.conflictPaths.length ?? 0) - unmarked.length;
  const unchosen = unmarked.filter((c) => !c.chosen).length;
  const markersLeft = error?.includes(markersRefused) ?? false;
  return (
    <div class="confirm neutral" role="alertdialog" aria-label="Merge checkpoint" data-testid="merge-panel">
      {busy && !preview ? <Spinner /> : null}
      {preview ? (
        <div class="stack" data-testid="merge-preview">
          <p>
            Merging brings this checkpoint's work into the current one: {preview.cleanPaths.length} file(s) merge cleanly
            {preview.conflictPaths.length ? `, ${preview.conflictPaths.length} conflict` : ""}.
          </p>
          <ul class="small mono">
            {preview.cleanPaths.map((p) => (
              <li>{p}</li>
            ))}
            {preview.conflictPaths.map((p) => (
              <li class="conflict">{p} (conflict)</li>
            ))}
          </ul>
          {marked > 0 ? (
            <p data-testid="merge-settle">
              The conflicted text files are written into the session's worktree with both sides marked. Settle them
              there, in your editor or by asking the agent, then choose "Save merge".
            </p>
          ) : null}
          {unmarked.length ? (
            <div class="stack" data-testid="merge-unmarked">
              <p>
                These conflicts have nothing to mark (a binary file, a deletion against an edit, a link): the worktree
                holds the current work's version. Take a side for each before saving.
              </p>
              <ul class="small">
                {unmarked.map((c) => (
                  <li data-testid="merge-unmarked-file" data-path={c.path}>
                    <span class="mono">{c.path}</span> <span class="muted">{c.description}</span>
                    <div class="row wrap">
                      <Button onClick={() => void choose(c.path, "workspace")} disabled={busy} kind={c.chosen === "workspace" ? "primary" : undefined} testid="take-workspace">
                        Keep the current work's
                      </Button>
                      <Button onClick={() => void choose(c.path, "source")} disabled={busy || !c.sourceTakeable} kind={c.chosen === "source" ? "primary" : undefined} testid="take-source">
                        Take this checkpoint's
                      </Button>
                    </div>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          <p class="muted small" data-testid="merge-way-back">
            {preview.captureCheckpointId ? "Your unsaved work was captured first. " : ""}Cancel puts the worktree back as
            it was before the merge.
          </p>
        </div>
      ) : null}
      <ErrorLine message={error} />
      {markersLeft ? (
        <div class="row end">
          <Button kind="danger" onClick={() => void merge(true)} disabled={busy || unchosen > 0} testid="keep-markers-merge">
            Keep the markers and save
          </Button>
        </div>
      ) : null}
      <div class="row end">
        <Button onClick={() => void cancel()} disabled={busy && preview !== null} testid="cancel-merge">
          Cancel
        </Button>
        <Button kind="primary" onClick={() => void merge(false)} disabled={busy || !preview || unchosen > 0} testid="confirm-merge">
          {saving ? "Saving…" : "Save merge"}
        </Button>
      </div>
    </div>
  );
}

// The session's terminal recording: its length, and a player.
function RecordingLine(props: { sessionId: string }) {
  const [info, setInfo] = useState<{ exists: boolean; duration_ms: number | null } | null>(null);
  const [open, setOpen] = useState(false);
  const [file, setFile] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [continuing, setContinuing] = useState(false);
  const [continueError, setContinueError] = useState<string | null>(null);
  // A new session that goes on from the work as it stood at a moment of the recording.
  const continueFrom = async (atMs: number) => {
    setContinuing(true);
    setContinueError(null);
    try {
      const forked = await call<{ id?: string }>("fork_session_from_recording_time", { sessionId: props.sessionId, recordingAbsTimeMs: atMs });
      await refreshSessions();
      setOpen(false);
      if (forked?.id) openSession(forked.id);
    } catch (e) {
      setContinueError(messageOf(e));
    } finally {
      setContinuing(false);
    }
  };
  useEffect(() => {
    call<{ exists: boolean; duration_ms: number | null }>("get_recording_info", { sessionId: props.sessionId })
      .then(setInfo)
      .catch(() => setInfo(null));
  }, [props.sessionId, tick]);
  // A checkpoint or a restore changes what the recording holds.
  useEffect(
    () =>
      subscribe((event, payload) => {
        if ((event === "session:checkpoint_created" || event === "session:checkpoint_restored") && aboutSession(props.sessionId)(event, payload)) {
          setTick((t) => t + 1);
        }
      }),
    [props.sessionId],
  );
  if (!info?.exists) return null;
  return (
    <div class="recording-line">
      <span class="muted small">Recording{info.duration_ms != null ? ` · ${(info.duration_ms / 1000).toFixed(1)} s` : ""}</span>
      <button class="link small" onClick={() => setOpen(true)} data-testid="play-recording">
        Play back
      </button>
      {open ? (
        <Dialog
          title={file ? `Recording file ${file}` : "Recording"}
          onClose={() => {
            setOpen(false);
            setFile(null);
            setContinueError(null);
          }}
          wide
        >
          <LazyRecordingPlayer
            key={file ?? ""}
            sessionId={props.sessionId}
            file={file ?? undefined}
            onContinueFrom={(atMs) => void continueFrom(atMs)}
            continuing={continuing}
          />
          <ErrorLine message={continueError} />
          {isDesktop() ? <RecordingFiles sessionId={props.sessionId} playing={file} onPlay={setFile} /> : null}
        </Dialog>
      ) : null}
    </div>
  );
}

interface ProjectFetchStatus {
  project_id: string;
  error?: string | null;
  fetched_at?: string | null;
}

// When the project last fetched from origin (the workers do every minute),
// and a fetch on the user's asking.
function FetchLine(props: { projectId: string }) {
  const project = useStore((s) => s.projects.find((p) => p.id === props.projectId));
  const [status, reload] = useLoad(
    () => call<ProjectFetchStatus[]>("list_project_fetch_status"),
    [props.projectId],
    (event, payload) => event === "substrate:project_fetch_status" && payload?.projectId === props.projectId,
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!project) return null;
  const mine = status.data?.find((s) => s.project_id === props.projectId);
  const fetchNow = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("git_fetch", { path: project.path, projectId: props.projectId });
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
      reload();
    }
  };
  return (
    <div class="stack">
      <div class="row small" data-testid="fetch-line">
        <span class="grow muted">
          {mine?.fetched_at ? (
            <>
              Origin last fetched <RelativeTime at={mine.fetched_at} />
            </>
          ) : (
            "Not fetched from origin since the program started"
          )}
        </span>
        <Button onClick={() => void fetchNow()} disabled={busy} testid="fetch-now">
          {busy ? "Fetching…" : "Fetch now"}
        </Button>
      </div>
      <ErrorLine message={error ?? mine?.error ?? null} />
    </div>
  );
}

// The worktree's status as the core reads it (git_get_status): each entry
// staged or not; a commit takes the staged ones.
interface GitFileStatus {
  path: string;
  status: string;
  staged: boolean;
  old_path?: string;
}
interface RepoStatus {
  branch: string | null;
  files: GitFileStatus[];
  repo_state: string;
}

const nothingStagedReason = "Nothing is staged: stage files with git add in the terminal, or save a checkpoint";

export function GitPane(props: { session: Session }) {
  const id = props.session.id;
  const path = props.session.working_directory ?? props.session.worktree_path ?? "";
  // The worktree's own branch: the other sessions' branches and the
  // workspace's own records are not this session's history.
  const [log, reload] = useLoad(
    () => (path ? call<{ commits: CommitEntry[] }>("git_commit_log", { path, offset: 0, limit: 20, branch: "HEAD" }) : Promise.resolve({ commits: [] })),
    [id, path],
    aboutSession(id),
  );
  // What a commit would take: the index as staged.
  // Each answer names its worktree: another session's, still shown while
  // this one's is read, tells nothing of this one.
  const [status, reloadStatus] = useLoad(
    async () => ({ path, status: path ? await call<RepoStatus>("git_get_status", { path }) : null }),
    [id, path],
    aboutSession(id),
  );
  const own = status.data?.path === path ? status.data.status : null;
  const staged = own ? own.files.filter((f) => f.staged) : null;
  // Unknown until the status is read; a status that cannot be read leaves
  // the commit to say afterwards what it recorded.
  const nothingStaged = staged !== null && staged.length === 0;
  const [history, setHistory] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  // A commit that recorded no change, said in place of "Committed.".
  const [empty, setEmpty] = useState<string | null>(null);
  const shown = useRef(id);
  shown.current = id;
  const commit = async (e: Event) => {
    e.preventDefault();
    if (nothingStaged) return;
    const asked = id;
    setBusy(true);
    setError(null);
    setDone(null);
    setEmpty(null);
    try {
      const oid = await call<string | null>("git_commit", { path, message: message.trim(), sessionId: id });
      // The commit takes the index as it is staged, and nothing here stages
      // what the agent changed: what it recorded is read back, so that a
      // commit of nothing is not taken for the session's work committed.
      const recorded = oid ? await call<CommitDetail>("git_commit_detail", { path, oid }).catch(() => null) : null;
      if (shown.current !== asked) return;
      reload();
      reloadStatus();
      if (recorded && recorded.files.length === 0) {
        setEmpty(
          `Nothing was staged, so commit ${oid!.slice(0, 7)} records no change: the session's changes are still uncommitted. ` +
            "Stage files with git add in the terminal, or save a checkpoint.",
        );
        return;
      }
      setMessage("");
      setDone("Committed.");
    } catch (err) {
      if (shown.current === asked) setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="pane" aria-label="Git">
      <header class="pane-head">
        <h3>Git</h3>
        <span class="row">
          <span class="mono small muted">{props.session.branch_name}</span>
          <button
            class="icon-btn small"
            onClick={() => {
              reload();
              reloadStatus();
              setRefresh((r) => r + 1);
            }}
            title="Refresh"
            aria-label="Refresh git"
          >
            ↻
          </button>
        </span>
      </header>
      {!path ? <p class="muted">The session's worktree is not on this device yet.</p> : null}
      {path ? <MergeInProgress sessionId={id} path={path} branch={props.session.branch_name ?? null} refresh={refresh} onChanged={reload} /> : null}
      <FetchLine projectId={props.session.project_id} />
      <form class="stack" onSubmit={commit}>
        {staged && staged.length > 0 ? (
          <div class="stack" data-testid="staged-files">
            <h4>Staged for the commit</h4>
            <ul class="commits">
              {staged.map((f) => (
                <li>
                  <span class="mono small muted">{f.status}</span> <span class="mono small">{f.old_path ? `${f.old_path} → ${f.path}` : f.path}</span>
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        <ErrorLine message={status.error ?? null} />
        <Field label="Commit message">
          <textarea rows={3} value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
        </Field>
        <div class="row end">
          {nothingStaged ? (
            <span class="grow muted small" data-testid="commit-disabled-reason">
              {nothingStagedReason}
            </span>
          ) : null}
          <Button kind="primary" type="submit" disabled={busy || !message.trim() || !path || nothingStaged} title={nothingStaged ? nothingStagedReason : undefined}>
            {busy ? "Committing…" : "Commit"}
          </Button>
        </div>
      </form>
      <ErrorLine message={error} />
      {done ? <p class="ok">{done}</p> : null}
      {empty ? (
        <p class="warn-line" role="status" data-testid="empty-commit">
          {empty}
        </p>
      ) : null}
      {log.unavailable ? <Unavailable feature="The commit log" /> : null}
      <ErrorLine message={log.error} />
      {/* The session's commits take the identity of the project's repository, which its worktrees share. */}
      {path ? <GitIdentityForm label="Commit author" path={path} onlyWhenMissing /> : null}
      <div class="row">
        <h4 class="grow">Commits on this branch</h4>
        {path ? (
          <button class="link small" onClick={() => setHistory(true)} data-testid="open-history">
            History…
          </button>
        ) : null}
      </div>
      {log.data && log.data.commits.length === 0 ? <p class="muted small">No commits yet.</p> : null}
      <ul class="commits" data-testid="git-commits">
        {(log.data?.commits ?? []).map((c) => (
          <li key={c.oid} title={`${c.author_name}, ${new Date(c.author_time * 1000).toLocaleString()}`}>
            <span class="mono small muted">{c.short_oid}</span> <span>{summaryOf(c.message)}</span>
          </li>
        ))}
      </ul>
      {history ? (
        <Dialog title={`History of ${props.session.branch_name ?? "this session"}`} onClose={() => setHistory(false)} wide>
          <HistoryViewer repo={path} branch="HEAD" />
        </Dialog>
      ) : null}
    </section>
  );
}
