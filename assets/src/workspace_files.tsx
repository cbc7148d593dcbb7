// The session's worktree as files: every file the core lists (what the ignore
// files leave out is not there), narrowed by a filter as the user types, and
// the chosen file's size, whether it is binary, and a text file's content,
// read-only in the diff's monospace lines; an image is shown as the image.
// The view is mounted afresh for each session and each chosen file, so an
// answer that comes after the user moved on is dropped, and nothing of the
// file before shows while the next one is read.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { call } from "./client";
import { getState } from "./store";
import { matches } from "./keys";
import { languageOf } from "./highlight";
import { Code } from "./code";
import { CopiedNote, useLineCursor } from "./line_selection";
import { useVirtualLines } from "./virtual_lines";
import { sizeText } from "./issue_attachments";
import { ErrorLine, Spinner, Unavailable } from "./ui";
import { useLoad } from "./use_load";
import "./workspace_files.css";

type ReloadOn = (event: string, payload: any) => boolean;

// The rows drawn at most: a worktree of a hundred thousand files would make
// every key typed into the filter wait for the page's layout.
const MOST_ROWS = 2000;
// Content travels whole in one answer: larger files are only described.
const MOST_TEXT_BYTES = 4 * 1024 * 1024;
const MOST_IMAGE_BYTES = 8 * 1024 * 1024;
// Files up to this many lines render whole; longer ones only around what
// the box shows.
const WHOLE_LINES = 500;
const SPARE_LINES = 100;

const imageTypes: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  avif: "image/avif",
  bmp: "image/bmp",
  ico: "image/x-icon",
};

function imageTypeOf(path: string): string | null {
  const name = path.split("/").pop() ?? "";
  return name.includes(".") ? imageTypes[name.split(".").pop()!.toLowerCase()] ?? null : null;
}

// The core lists names in their exact form: each byte that is not UTF-8,
// and every '%', as "%XX". Shown, those bytes read as UTF-8 where they can.
function readablePath(exact: string): string {
  if (!exact.includes("%")) return exact;
  const encoder = new TextEncoder();
  const bytes: number[] = [];
  for (let i = 0; i < exact.length; ) {
    const hex = exact.slice(i + 1, i + 3);
    if (exact[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 3;
    } else {
      const ch = String.fromCodePoint(exact.codePointAt(i)!);
      bytes.push(...encoder.encode(ch));
      i += ch.length;
    }
  }
  return new TextDecoder().decode(Uint8Array.from(bytes));
}

interface FileInfo {
  size: number;
  is_binary: boolean;
}

interface ShownFile {
  info: FileInfo;
  text?: string;
  image?: string;
}

async function readFile(sessionId: string, filePath: string): Promise<ShownFile> {
  const info = await call<FileInfo>("get_workspace_file_info", { sessionId, filePath });
  const shown: ShownFile = { info };
  if (info.is_binary) {
    const type = imageTypeOf(filePath);
    if (type && info.size <= MOST_IMAGE_BYTES) {
      const base64 = await call<string>("get_workspace_file_content", { sessionId, filePath, binary: true });
      shown.image = `data:${type};base64,${base64}`;
    }
  } else if (info.size <= MOST_TEXT_BYTES) {
    shown.text = await call<string>("get_workspace_file_content", { sessionId, filePath });
  }
  return shown;
}

// Mounted with the session's id as its key.
export function WorkspaceFiles(props: { sessionId: string; reloadOn: ReloadOn }) {
  const id = props.sessionId;
  const [list, reload] = useLoad(() => call<string[]>("list_workspace_files", { sessionId: id }), [id], props.reloadOn);
  const [filter, setFilter] = useState("");
  const [chosen, setChosen] = useState<string | null>(null);
  const listed = list.data ?? null;
  const entries = useMemo(
    () =>
      (listed ?? []).map((exact) => {
        const shown = readablePath(exact);
        return { exact, shown, folded: shown.toLowerCase() };
      }),
    [listed],
  );
  // Every word of the filter, in any order, somewhere in the path.
  const matching = useMemo(() => {
    const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
    return words.length ? entries.filter((e) => words.every((w) => e.folded.includes(w))) : entries;
  }, [entries, filter]);
  const rows = matching.slice(0, MOST_ROWS);
  const listRef = useRef<HTMLUListElement>(null);
  const rowKey = (e: KeyboardEvent) => {
    const keys = getState().keys;
    const all = [...(listRef.current?.querySelectorAll<HTMLElement>(".change-row") ?? [])];
    const at = all.indexOf(e.currentTarget as HTMLElement);
    const go = (el: HTMLElement | undefined) => {
      if (!el) return;
      e.preventDefault();
      el.focus();
    };
    if (matches(e, keys.down, keys)) go(all[at + 1]);
    else if (matches(e, keys.up, keys)) go(at > 0 ? all[at - 1] : undefined);
  };
  if (list.unavailable) return <Unavailable feature="The worktree's files" />;
  const chosenEntry = chosen === null ? null : entries.find((e) => e.exact === chosen);
  return (
    <div class="workspace-files stack" data-testid="workspace-files">
      <div class="row">
        <input
          type="search"
          class="grow"
          placeholder="Filter files"
          aria-label="Filter files"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") {
              const first = listRef.current?.querySelector<HTMLElement>(".change-row");
              if (first) {
                e.preventDefault();
                first.focus();
              }
            }
          }}
          data-testid="workspace-files-filter"
        />
        <button class="icon-btn small" onClick={reload} title="Refresh" aria-label="Refresh files">
          ↻
        </button>
      </div>
      <ErrorLine message={list.error} />
      {listed === null ? (
        list.loading ? <Spinner /> : null
      ) : entries.length === 0 ? (
        <p class="muted">The worktree has no files.</p>
      ) : matching.length === 0 ? (
        <p class="muted">No file matches the filter.</p>
      ) : (
        <ul class="workspace-file-list" ref={listRef} aria-label="Files">
          {rows.map((e) => (
            <li key={e.exact}>
              <button class={`change-row ${e.exact === chosen ? "open" : ""}`} aria-current={e.exact === chosen} onClick={() => setChosen(e.exact)} onKeyDown={rowKey} data-testid="workspace-file">
                <span class="mono path">{e.shown}</span>
              </button>
            </li>
          ))}
          {matching.length > rows.length ? (
            <li class="muted small workspace-files-more" data-testid="workspace-files-more">
              {matching.length - rows.length} more — refine the filter
            </li>
          ) : null}
        </ul>
      )}
      {chosen !== null ? (
        <WorkspaceFile key={`${id}\n${chosen}`} sessionId={id} filePath={chosen} shown={chosenEntry?.shown ?? readablePath(chosen)} reloadOn={props.reloadOn} />
      ) : null}
    </div>
  );
}

function WorkspaceFile(props: { sessionId: string; filePath: string; shown: string; reloadOn: ReloadOn }) {
  const [file] = useLoad(() => readFile(props.sessionId, props.filePath), [props.sessionId, props.filePath], props.reloadOn);
  const own = file.data;
  const info = own?.info;
  return (
    <div class="file-diff workspace-file" data-testid="workspace-file-view">
      <div class="file-diff-head">
        <span class="mono">{props.shown}</span>
        {info ? (
          <span class="muted small" data-testid="workspace-file-facts">
            {info.is_binary ? "binary · " : ""}
            {sizeText(info.size)}
          </span>
        ) : null}
      </div>
      <ErrorLine message={file.error} />
      {!own ? (
        file.loading ? <Spinner /> : null
      ) : own.image ? (
        <img class="workspace-image" src={own.image} alt={props.shown} />
      ) : info!.is_binary ? (
        <p class="muted">A binary file of {sizeText(info!.size)}.</p>
      ) : own.text === undefined ? (
        <p class="muted">Too large to show here ({sizeText(info!.size)}): open it in your editor.</p>
      ) : own.text === "" ? (
        <p class="muted">The file is empty.</p>
      ) : (
        <FileText text={own.text} path={props.shown} />
      )}
    </div>
  );
}

// A text file's lines, numbered and in its syntax colours, as text, never as
// markup; the diff's keys move a cursor over them and copy chosen lines.
function FileText(props: { text: string; path: string }) {
  const lines = useMemo(() => {
    const all = props.text.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
    if (all.length > 1 && all[all.length - 1] === "") all.pop();
    return all;
  }, [props.text]);
  const lang = useMemo(() => languageOf(props.path), [props.path]);
  const box = useRef<HTMLPreElement>(null);
  const count = lines.length;
  const virtual = count > WHOLE_LINES;
  const shown = useVirtualLines(box, count, virtual, SPARE_LINES);
  const cursor = useLineCursor({
    count,
    box,
    rowHeight: virtual ? shown.rowHeight : undefined,
    textOf: (range) => lines.slice(range.from, range.to + 1).join("\n"),
  });
  const { rowHeight: h, first, last } = shown;
  return (
    <>
      <pre
        class={`diff file-text ${virtual ? "virtual" : ""}`}
        data-testid="workspace-file-content"
        data-lines={count}
        ref={box}
        tabIndex={0}
        aria-label={`Content of ${props.path}`}
        onKeyDown={cursor.onKeyDown}
        data-selecting={cursor.selecting ? "" : undefined}
        onScroll={shown.onScroll}
      >
        {virtual ? <div style={{ height: `${first * h}px` }} aria-hidden="true" /> : null}
        {lines.slice(first, last).map((line, i) => (
          <div class={`diff-line ctx${cursor.rowClass(first + i)}`} data-row={first + i} onClick={cursor.pick(first + i)}>
            <span class="ln" aria-hidden="true">
              {first + i + 1}
            </span>
            <span class="code">
              <Code text={line} lang={lang} />
            </span>
          </div>
        ))}
        {virtual ? <div style={{ height: `${(count - last) * h}px` }} aria-hidden="true" /> : null}
      </pre>
      <CopiedNote text={cursor.copied} />
    </>
  );
}
