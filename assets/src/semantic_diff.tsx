// The semantic view of one file's change: old and new side by side, line
// for line as the core aligned them, with changed characters marked, moved
// code coloured by its move (and said to be moved, not deleted and added),
// lines whose spacing alone changed muted and said so, and the operations
// (renames, moves, a change of mode) listed above. Text is rendered as text.
import type { ComponentChildren } from "preact";
import { useMemo, useRef, useState } from "preact/hooks";
import { languageOf } from "./highlight";
import { Code } from "./code";
import { alignedLinesOf, CopiedNote, useLineCursor } from "./line_selection";

interface Line {
  line_num: number;
  content: string;
}
interface Pair {
  old_line: Line | null;
  new_line: Line | null;
  kind: "context" | "modified" | "added" | "deleted" | string;
  inline_changes: { start: number; end: number; side: "old" | "new" }[];
  move_id?: number;
  // A modified row whose lines differ in spacing or indentation alone.
  layout_only?: boolean;
}
// Unchanged rows, the same line on both sides, from row `at` on.
interface ContextRun {
  at: number;
  old_start: number;
  new_start: number;
  lines: string[];
}
interface Move {
  move_id: number;
  hue: number;
  description: string;
}
export interface SemanticFileDiff {
  path: string;
  // The rows other than plain unchanged ones, which come as runs.
  aligned_lines: Pair[];
  context_runs?: ContextRun[];
  operations: { kind: string; description: string }[];
  moves: Move[];
  additions: number;
  deletions: number;
  diff_mode: string;
  content_truncated?: boolean;
  fallback_reason?: string;
  // Why the syntax view gave up, in words (its size, its time).
  fallback_detail?: string;
}

// Rows rendered at once; "Show more" adds as many again.
const PAGE_ROWS = 2000;

// Said of a row whose lines differ in spacing or indentation alone.
const LAYOUT_NOTE = "only spacing changed";

// Why the view fell back to lines, in words, by the core's reason: a code
// and what it is about ("unsupported_lang:txt", "ast_failed:rust",
// "ast_unchanged:markdown"), never shown as it is.
const FALLBACK_TEXTS: Record<string, (detail: string) => string> = {
  // No grammar for the file's extension ("(none)" when it has none).
  unsupported_lang: (ext) =>
    ext && ext !== "(none)" ? `the semantic view does not read .${ext} files.` : "the semantic view does not read files without an extension.",
  // A side did not parse, or parsing it ran past the core's limits.
  ast_failed: (lang) => `this ${lang || "file"} code could not be parsed (or took too long).`,
  // Both sides parsed to the same syntax though their words differ (a
  // grammar such as Markdown's keeps a block's inline text whole).
  ast_unchanged: (lang) => `the syntax of this ${lang || "text"} file did not change, only its words.`,
};

export function fallbackText(reason: string | undefined): string | null {
  if (!reason) return null;
  const [code, detail = ""] = reason.split(/:(.*)/s);
  const text = Object.hasOwn(FALLBACK_TEXTS, code) ? FALLBACK_TEXTS[code] : undefined;
  return text ? text(detail) : "the semantic view could not read this file.";
}

// Node kinds in the words a reviewer reads: the core names nodes by their
// grammar's kinds ("function_definition", "expression_statement").
const KIND_NOUNS: Record<string, string> = {
  expression_statement: "statement",
  lexical_declaration: "declaration",
  variable_declaration: "declaration",
  variable_declarator: "variable",
  let_declaration: "let binding",
  type_alias_declaration: "type",
  arrow_function: "function",
  pair: "entry",
  property_signature: "property",
  import_specifier: "import",
  export_specifier: "export",
  jsx_element: "element",
  jsx_self_closing_element: "element",
  self_closing_tag: "element",
  jsx_opening_element: "tag",
  jsx_closing_element: "tag",
  jsx_attribute: "attribute",
};

export function kindWords(kind: string): string {
  const known = KIND_NOUNS[kind];
  if (known) return known;
  const short = kind.replace(/_(definition|declaration|item)$/, "");
  return (short || kind).replace(/_/g, " ");
}

// An operation or move as the core words it ("function_definition:load
// moved", "identifier 'a' changed to 'b'"), said without node kinds; any
// other text is shown as it is.
export function operationText(kind: string, description: string): string {
  const moved = /^([a-z_]+)(?::(.+))? moved$/s.exec(description);
  if (moved) return `${kindWords(moved[1])}${moved[2] ? ` ${moved[2]}` : ""} moved`;
  const changed = /^([a-z_]+)(?::[^']*)? '(.*)' changed to '(.*)'$/s.exec(description);
  if (changed) {
    return kind === "rename"
      ? `'${changed[2]}' to '${changed[3]}'`
      : `${kindWords(changed[1])} '${changed[2]}' changed to '${changed[3]}'`;
  }
  return description;
}

// Text in the file's syntax colours, as text.
function coloured(text: string, lang: string | null): ComponentChildren {
  return <Code text={text} lang={lang} />;
}

function marked(content: string, changes: Pair["inline_changes"], side: "old" | "new", lang: string | null): ComponentChildren {
  const spans = changes.filter((c) => c.side === side).sort((a, b) => a.start - b.start);
  if (!spans.length) return content ? coloured(content, lang) : " ";
  const chars = Array.from(content);
  const out: ComponentChildren[] = [];
  let at = 0;
  for (const s of spans) {
    if (s.start > at) out.push(coloured(chars.slice(at, s.start).join(""), lang));
    out.push(<mark class={`inline-${side}`}>{chars.slice(Math.max(s.start, at), s.end).join("")}</mark>);
    at = Math.max(at, s.end);
  }
  if (at < chars.length) out.push(coloured(chars.slice(at).join(""), lang));
  return out;
}

// Every row in display order: the runs of unchanged lines put back
// between the other rows.
function allRows(d: SemanticFileDiff): Pair[] {
  const rows = d.aligned_lines ?? [];
  const runs = d.context_runs ?? [];
  if (!runs.length) return rows;
  const out: Pair[] = [];
  let next = 0;
  for (const run of runs) {
    while (out.length < run.at && next < rows.length) out.push(rows[next++]);
    run.lines.forEach((content, k) =>
      out.push({
        old_line: { line_num: run.old_start + k, content },
        new_line: { line_num: run.new_start + k, content },
        kind: "context",
        inline_changes: [],
      }),
    );
  }
  while (next < rows.length) out.push(rows[next++]);
  return out;
}

// The syntax view splits a text at every line feed, so two texts that end
// with one end with an empty line that is no line of the file: that last
// context row, empty on both sides, is not drawn. The line by line view
// ("token") has no such line: its last empty row is a blank line of the file.
function withoutPhantomRow(rows: Pair[], mode: string): Pair[] {
  if (mode !== "semantic") return rows;
  const last = rows.at(-1);
  if (!last || last.kind !== "context" || last.old_line?.content !== "" || last.new_line?.content !== "") return rows;
  return rows.slice(0, -1);
}

// The operations said above the rows: moves, renames and a change of the
// file's mode ("from 100644 to 100755"), which no row shows.
const listed = (o: { kind: string }) => o.kind === "move" || o.kind === "rename" || o.kind === "mode";

export function SemanticDiffView(props: { diff: SemanticFileDiff }) {
  const d = props.diff;
  const moves = new Map((d.moves ?? []).map((m) => [m.move_id, m]));
  const rows = useMemo(() => withoutPhantomRow(allRows(d), d.diff_mode), [d.aligned_lines, d.context_runs, d.diff_mode]);
  const lang = useMemo(() => languageOf(d.path ?? ""), [d.path]);
  const [shown, setShown] = useState(PAGE_ROWS);
  const fallback = fallbackText(d.fallback_reason);
  const box = useRef<HTMLDivElement>(null);
  const lines = useLineCursor({
    count: Math.min(rows.length, shown),
    box,
    textOf: (range) =>
      alignedLinesOf(
        rows.map((p) => ({ old: p.old_line?.content, new: p.new_line?.content, same: p.kind === "context" })),
        range,
      ),
  });
  return (
    <div
      class="semantic"
      data-testid="semantic-diff"
      ref={box}
      tabIndex={0}
      onKeyDown={lines.onKeyDown}
      data-selecting={lines.selecting ? "" : undefined}
      aria-label={`Semantic diff${d.path ? ` of ${d.path}` : ""}`}
    >
      {d.operations?.some(listed) ? (
        <ul class="operations">
          {d.operations
            .filter(listed)
            .map((o) => (
              <li>
                <span class={`op op-${o.kind}`}>{o.kind}</span> {operationText(o.kind, o.description)}
              </li>
            ))}
        </ul>
      ) : null}
      {fallback ? (
        <p class="muted small">
          Shown line by line: {fallback}
          {d.fallback_detail ? ` (${d.fallback_detail})` : null}
        </p>
      ) : null}
      <table class="sbs">
        <tbody>
          {rows.slice(0, shown).map((p, i) => {
            const move = p.move_id != null ? moves.get(p.move_id) : undefined;
            const style = move ? { "--move-hue": String(move.hue) } : undefined;
            const layout = p.layout_only === true;
            const moveText = move ? operationText("move", move.description) : undefined;
            const title = [moveText, layout ? LAYOUT_NOTE : undefined].filter(Boolean).join(" · ");
            return (
              <tr
                class={`sbs-${p.kind} ${layout ? "sbs-layout" : ""} ${move ? "moved" : ""}${lines.rowClass(i)}`}
                data-row={i}
                onClick={lines.pick(i)}
                style={style as any}
                title={title || undefined}
                data-change-start={p.kind !== "context" && (i === 0 || rows[i - 1].kind === "context") ? "" : undefined}
              >
                <td class="num">{p.old_line?.line_num ?? ""}</td>
                <td class="code old">{p.old_line ? marked(p.old_line.content, p.inline_changes ?? [], "old", lang) : ""}</td>
                <td class="num">{p.new_line?.line_num ?? ""}</td>
                <td class="code new">
                  {p.new_line ? marked(p.new_line.content, p.inline_changes ?? [], "new", lang) : ""}
                  {layout ? <span class="layout-note">{LAYOUT_NOTE}</span> : null}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <CopiedNote text={lines.copied} />
      {rows.length > shown ? (
        <p class="row small">
          <span class="muted">
            {shown.toLocaleString()} of {rows.length.toLocaleString()} rows shown.
          </span>
          <button class="link" data-testid="semantic-more" onClick={() => setShown((n) => n + PAGE_ROWS)}>
            Show {Math.min(PAGE_ROWS, rows.length - shown).toLocaleString()} more
          </button>
          <button class="link" onClick={() => setShown(rows.length)}>
            Show all
          </button>
        </p>
      ) : null}
    </div>
  );
}
