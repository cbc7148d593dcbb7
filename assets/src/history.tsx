// The history of a repository: its commits (the session's branch only in a
// worktree), a commit's files and each file's diff (unified, side by side or
// semantic), a file's history and blame, and any two refs compared file by
// file. Everything is read from the core's history commands.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { call } from "./client";
import { DiffModeSwitch, type DiffMode, DiffText } from "./panes";
import { SemanticDiffView, type SemanticFileDiff } from "./semantic_diff";
import { DiffTooLarge, isTooLargeDiff, type TooLargeDiff } from "./diff_too_large";
import { messageOf } from "./store";
import { Button, ErrorLine, Field, RelativeTime, Spinner, Tabs } from "./ui";

export interface CommitEntry {
  oid: string;
  short_oid: string;
  message: string;
  author_name: string;
  author_email: string;
  author_time: number;
  parent_oids: string[];
  refs: string[];
}
interface CommitPage {
  commits: CommitEntry[];
  total_count: number;
  has_more: boolean;
}
interface FileChange {
  path: string;
  old_path?: string | null;
  status: string;
  additions: number;
  deletions: number;
  is_binary: boolean;
}
export interface CommitDetail {
  oid: string;
  message: string;
  author_name: string;
  author_time: number;
  parent_oids: string[];
  files: FileChange[];
}
interface BlameLine {
  line_no: number;
  content: string;
  short_oid: string;
  oid: string;
  author_name: string;
  author_time: number;
}
interface RefInfo {
  name: string;
  ref_type: string;
  oid: string;
  is_head: boolean;
}

const PAGE = 50;
export const summaryOf = (message: string) => message.split("\n")[0] ?? "";
const stamp = (seconds: number) => new Date(seconds * 1000);

// Something the core reads, with its error in the core's words.
function useAsk<T>(ask: (() => Promise<T>) | null, deps: unknown[]): { data?: T; error?: string; loading: boolean } {
  const [state, setState] = useState<{ data?: T; error?: string; loading: boolean }>({ loading: !!ask });
  useEffect(() => {
    if (!ask) {
      setState({ loading: false });
      return;
    }
    let live = true;
    setState({ loading: true });
    ask()
      .then((data) => live && setState({ data, loading: false }))
      .catch((e) => live && setState({ error: messageOf(e), loading: false }));
    return () => {
      live = false;
    };
  }, deps);
  return state;
}

function When(props: { seconds: number }) {
  return <RelativeTime at={stamp(props.seconds)} />;
}


// The core's hunks of a binary file's change: git's one notice, where a
// text file's hunks start with "@@".
const isBinaryNotice = (hunks: string) => hunks.startsWith("Binary files ");

// One file's change in the three views; `unified` and `semantic` ask the core
// (a file too large to diff for the window answers its sizes, not a diff).
function FileChangeView(props: { path: string; unified: () => Promise<string>; semantic: () => Promise<SemanticFileDiff | TooLargeDiff>; deps: unknown[] }) {
  const [mode, setMode] = useState<DiffMode>("unified");
  const text = useAsk(mode === "semantic" ? null : props.unified, [...props.deps, mode === "semantic"]);
  const semantic = useAsk(mode === "semantic" ? props.semantic : null, [...props.deps, mode === "semantic"]);
  return (
    <div class="file-diff" data-testid="history-file-diff">
      <div class="file-diff-head">
        <span class="mono">{props.path}</span>
        <DiffModeSwitch mode={mode} onMode={setMode} />
      </div>
      {mode === "semantic" ? (
        <>
          <ErrorLine message={semantic.error} />
          {semantic.loading ? <Spinner /> : null}
          {semantic.data ? (
            isTooLargeDiff(semantic.data) ? (
              <DiffTooLarge path={props.path} diff={semantic.data} />
            ) : (
              <SemanticDiffView diff={semantic.data} />
            )
          ) : null}
        </>
      ) : (
        <>
          <ErrorLine message={text.error} />
          {text.loading ? <Spinner /> : null}
          {text.data !== undefined ? (
            isBinaryNotice(text.data) ? (
              <p class="muted">{props.path} is a binary file.</p>
            ) : text.data ? (
              <DiffText diff={text.data} path={props.path} split={mode === "split"} />
            ) : (
              <p class="muted">No textual change.</p>
            )
          ) : null}
        </>
      )}
    </div>
  );
}

function CommitFiles(props: { path: string; oid: string; onFileHistory: (file: string) => void }) {
  const detail = useAsk(() => call<CommitDetail>("git_commit_detail", { path: props.path, oid: props.oid }), [props.path, props.oid]);
  const [open, setOpen] = useState<string | null>(null);
  if (detail.error) return <ErrorLine message={detail.error} />;
  if (!detail.data) return <Spinner />;
  const d = detail.data;
  return (
    <div class="stack commit-detail" data-testid="commit-detail">
      <div>
        <pre class="commit-message">{d.message.trim()}</pre>
        <p class="muted small">
          {d.author_name} · <When seconds={d.author_time} /> · <span class="mono">{d.oid.slice(0, 12)}</span>
          {d.parent_oids.length > 1 ? ` · merge of ${d.parent_oids.length} parents` : ""}
        </p>
      </div>
      {d.files.length === 0 ? <p class="muted">This commit changes no file.</p> : null}
      <ul class="changes">
        {d.files.map((f) => (
          <li>
            <div class="row">
              <button class={`change-row ${open === f.path ? "open" : ""}`} data-testid="commit-file" onClick={() => setOpen(open === f.path ? null : f.path)}>
                <span class={`status status-${f.status}`}>{f.status.slice(0, 1).toUpperCase()}</span>
                <span class="mono grow">{f.old_path && f.old_path !== f.path ? `${f.old_path} → ${f.path}` : f.path}</span>
                <span class="counts">
                  <span class="add">+{f.additions}</span> <span class="del">−{f.deletions}</span>
                </span>
              </button>
              <button class="link small" onClick={() => props.onFileHistory(f.path)} title={`History and blame of ${f.path}`}>
                History
              </button>
            </div>
            {open === f.path ? (
              f.is_binary ? (
                <p class="muted">{f.path} is a binary file.</p>
              ) : (
                <FileChangeView
                  path={f.path}
                  deps={[props.path, props.oid, f.path]}
                  unified={() => call<string>("git_commit_file_diff", { path: props.path, oid: props.oid, filePath: f.path })}
                  semantic={() => call<SemanticFileDiff | TooLargeDiff>("git_commit_file_semantic_diff", { path: props.path, oid: props.oid, filePath: f.path })}
                />
              )
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}

function CommitList(props: { page: CommitPage | undefined; open: string | null; onOpen: (oid: string | null) => void; repo: string; onFileHistory: (file: string) => void }) {
  return (
    <ul class="history-commits" data-testid="history-commits">
      {(props.page?.commits ?? []).map((c) => (
        <li key={c.oid}>
          <button class={`commit-row ${props.open === c.oid ? "open" : ""}`} data-testid="history-commit" onClick={() => props.onOpen(props.open === c.oid ? null : c.oid)}>
            <span class="mono small muted">{c.short_oid}</span>
            <span class="grow commit-summary">{summaryOf(c.message)}</span>
            {c.refs.map((r) => (
              <span class="ref-chip">{r}</span>
            ))}
            <span class="muted small">{c.author_name}</span>
            <When seconds={c.author_time} />
          </button>
          {props.open === c.oid ? <CommitFiles path={props.repo} oid={c.oid} onFileHistory={props.onFileHistory} /> : null}
        </li>
      ))}
    </ul>
  );
}

function CommitsTab(props: { repo: string; branch: string | null; onFileHistory: (file: string) => void }) {
  const [search, setSearch] = useState("");
  const [offset, setOffset] = useState(0);
  const [query, setQuery] = useState("");
  useEffect(() => {
    const t = setTimeout(() => {
      setQuery(search.trim());
      setOffset(0);
    }, 250);
    return () => clearTimeout(t);
  }, [search]);
  const log = useAsk(
    () => call<CommitPage>("git_commit_log", { path: props.repo, offset, limit: PAGE, branch: props.branch, search: query || null }),
    [props.repo, props.branch, offset, query],
  );
  const [open, setOpen] = useState<string | null>(null);
  return (
    <div class="stack">
      <Field label="Search">
        <input name="history-search" value={search} placeholder="Message, author or commit id" onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
      </Field>
      <ErrorLine message={log.error} />
      {log.loading && !log.data ? <Spinner /> : null}
      {log.data && log.data.commits.length === 0 ? <p class="muted">{query ? "No commit matches." : "No commits yet."}</p> : null}
      <CommitList page={log.data} open={open} onOpen={setOpen} repo={props.repo} onFileHistory={props.onFileHistory} />
      {log.data ? (
        <div class="row">
          <span class="muted small grow">
            {log.data.total_count} commit{log.data.total_count === 1 ? "" : "s"}
          </span>
          {offset > 0 ? <Button kind="ghost" onClick={() => setOffset(Math.max(0, offset - PAGE))}>Newer</Button> : null}
          {log.data.has_more ? <Button kind="ghost" onClick={() => setOffset(offset + PAGE)}>Older</Button> : null}
        </div>
      ) : null}
    </div>
  );
}

function Blame(props: { repo: string; file: string }) {
  const blame = useAsk(() => call<BlameLine[]>("git_blame_file", { path: props.repo, filePath: props.file }), [props.repo, props.file]);
  if (blame.error) return <ErrorLine message={blame.error} />;
  if (!blame.data) return <Spinner />;
  let previous = "";
  return (
    <pre class="blame" data-testid="blame">
      {blame.data.map((l) => {
        const first = l.oid !== previous;
        previous = l.oid;
        return (
          <div class={`blame-line ${first ? "first" : ""}`}>
            <span class="blame-who" title={`${l.author_name}, ${stamp(l.author_time).toLocaleString()}`}>
              {first ? `${l.short_oid} ${l.author_name}` : ""}
            </span>
            <span class="ln">{l.line_no}</span>
            <span class="code">{l.content || " "}</span>
          </div>
        );
      })}
    </pre>
  );
}

function FileTab(props: { repo: string; file: string; onFile: (file: string) => void }) {
  const [typed, setTyped] = useState(props.file);
  // Before the first paint: a name typed as soon as the tab shows is not wiped by a late copy of the prop.
  useLayoutEffect(() => setTyped(props.file), [props.file]);
  const [view, setView] = useState<"log" | "blame">("log");
  const log = useAsk(props.file ? () => call<CommitPage>("git_file_log", { path: props.repo, filePath: props.file, offset: 0, limit: PAGE }) : null, [props.repo, props.file]);
  const [open, setOpen] = useState<string | null>(null);
  return (
    <div class="stack">
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          props.onFile(typed.trim());
        }}
      >
        <Field label="File or folder">
          <input name="history-file" value={typed} placeholder="src/app.js" spellcheck={false} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        </Field>
        <Button type="submit" disabled={!typed.trim()}>
          Show
        </Button>
      </form>
      {props.file ? (
        <span class="seg" role="radiogroup" aria-label="File view">
          {(["log", "blame"] as const).map((v) => (
            <button role="radio" aria-checked={view === v} class={view === v ? "on" : ""} onClick={() => setView(v)}>
              {v === "log" ? "History" : "Blame"}
            </button>
          ))}
        </span>
      ) : (
        <p class="muted">Name a file to see the commits that changed it and who wrote each line.</p>
      )}
      {props.file && view === "log" ? (
        <>
          <ErrorLine message={log.error} />
          {log.data && log.data.commits.length === 0 ? <p class="muted">No commit changed {props.file}.</p> : null}
          <CommitList page={log.data} open={open} onOpen={setOpen} repo={props.repo} onFileHistory={props.onFile} />
        </>
      ) : null}
      {props.file && view === "blame" ? <Blame repo={props.repo} file={props.file} /> : null}
    </div>
  );
}

function CompareTab(props: { repo: string }) {
  const refs = useAsk(() => call<RefInfo[]>("git_list_refs", { path: props.repo }), [props.repo]);
  const names = (refs.data ?? []).map((r) => r.name);
  const [base, setBase] = useState("");
  const [head, setHead] = useState("");
  const [file, setFile] = useState("");
  const [shown, setShown] = useState<{ base: string; head: string; file: string } | null>(null);
  const pick = (value: string, set: (v: string) => void, name: string, label: string) => (
    <Field label={label}>
      <select name={name} value={value} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
        <option value="">Choose…</option>
        <option value="HEAD">HEAD (this worktree)</option>
        {names.map((n) => (
          <option value={n}>{n}</option>
        ))}
      </select>
    </Field>
  );
  return (
    <div class="stack">
      <ErrorLine message={refs.error} />
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          setShown({ base, head, file: file.trim() });
        }}
      >
        <div class="row compare-refs">
          {pick(base, setBase, "compare-base", "From")}
          {pick(head, setHead, "compare-head", "To")}
        </div>
        <Field label="File">
          <input name="compare-file" value={file} placeholder="src/app.js" spellcheck={false} onInput={(e) => setFile((e.target as HTMLInputElement).value)} />
        </Field>
        <div class="row end">
          <Button kind="primary" type="submit" disabled={!base || !head || !file.trim()} testid="compare-submit">
            Compare
          </Button>
        </div>
      </form>
      {shown ? (
        <FileChangeView
          path={shown.file}
          deps={[props.repo, shown.base, shown.head, shown.file]}
          unified={() => call<string>("git_diff_between_refs", { path: props.repo, baseRef: shown.base, headRef: shown.head, filePath: shown.file, contextLines: 3 })}
          semantic={() => call<SemanticFileDiff | TooLargeDiff>("git_semantic_diff_between_refs", { path: props.repo, baseRef: shown.base, headRef: shown.head, filePath: shown.file })}
        />
      ) : null}
    </div>
  );
}

type Tab = "commits" | "file" | "compare";

// `branch` limits the commits to one branch ("HEAD": a worktree's own).
export function HistoryViewer(props: { repo: string; branch: string | null; initialFile?: string }) {
  const [tab, setTab] = useState<Tab>(props.initialFile ? "file" : "commits");
  const [file, setFile] = useState(props.initialFile ?? "");
  const showFile = (f: string) => {
    setFile(f);
    setTab("file");
  };
  const tabs: [Tab, string][] = [
    ["commits", "Commits"],
    ["file", "File history"],
    ["compare", "Compare"],
  ];
  return (
    <div class="history-viewer stack" data-testid="history-viewer">
      <Tabs tabs={tabs} active={tab} onPick={setTab} />
      {tab === "commits" ? <CommitsTab repo={props.repo} branch={props.branch} onFileHistory={showFile} /> : null}
      {tab === "file" ? <FileTab repo={props.repo} file={file} onFile={setFile} /> : null}
      {tab === "compare" ? <CompareTab repo={props.repo} /> : null}
    </div>
  );
}
