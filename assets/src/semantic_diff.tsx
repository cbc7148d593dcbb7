// The semantic view of one file's change: old and new side by side, line
// for line as the core aligned them, with changed characters marked, moved
// code coloured by its move (and said to be moved, not deleted and added),
// and the operations (renames, moves) listed above. Text is rendered as text.
import type { ComponentChildren } from "preact";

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
}
interface Move {
  move_id: number;
  hue: number;
  description: string;
}
export interface SemanticFileDiff {
  path: string;
  aligned_lines: Pair[];
  operations: { kind: string; description: string }[];
  moves: Move[];
  additions: number;
  deletions: number;
  diff_mode: string;
  content_truncated?: boolean;
  fallback_reason?: string;
}

const MAX_ROWS = 2000;

function marked(content: string, changes: Pair["inline_changes"], side: "old" | "new"): ComponentChildren {
  const spans = changes.filter((c) => c.side === side).sort((a, b) => a.start - b.start);
  if (!spans.length) return content || " ";
  const chars = Array.from(content);
  const out: ComponentChildren[] = [];
  let at = 0;
  for (const s of spans) {
    if (s.start > at) out.push(chars.slice(at, s.start).join(""));
    out.push(<mark class={`inline-${side}`}>{chars.slice(Math.max(s.start, at), s.end).join("")}</mark>);
    at = Math.max(at, s.end);
  }
  if (at < chars.length) out.push(chars.slice(at).join(""));
  return out;
}

// Why the diff is shown line by line, in words rather than the reason code.
function fallbackText(reason: string): string {
  const [code, detail] = reason.split(":", 2);
  if (code === "unsupported_lang") return detail && detail !== "(none)" ? `no syntax support for .${detail} files` : "no syntax support for this file";
  if (code === "ast_failed") return `the ${detail ?? ""} syntax could not be compared`.replace("  ", " ");
  return reason;
}

export function SemanticDiffView(props: { diff: SemanticFileDiff }) {
  const d = props.diff;
  const moves = new Map((d.moves ?? []).map((m) => [m.move_id, m]));
  const rows = d.aligned_lines ?? [];
  return (
    <div class="semantic" data-testid="semantic-diff">
      {d.operations?.some((o) => o.kind === "move" || o.kind === "rename") ? (
        <ul class="operations">
          {d.operations
            .filter((o) => o.kind === "move" || o.kind === "rename")
            .map((o) => (
              <li>
                <span class={`op op-${o.kind}`}>{o.kind}</span> {o.description}
              </li>
            ))}
        </ul>
      ) : null}
      {d.fallback_reason ? <p class="muted small">Shown line by line: {fallbackText(d.fallback_reason)}</p> : null}
      <table class="sbs">
        <tbody>
          {rows.slice(0, MAX_ROWS).map((p) => {
            const move = p.move_id != null ? moves.get(p.move_id) : undefined;
            const style = move ? { "--move-hue": String(move.hue) } : undefined;
            return (
              <tr class={`sbs-${p.kind} ${move ? "moved" : ""}`} style={style as any} title={move?.description}>
                <td class="num">{p.old_line?.line_num ?? ""}</td>
                <td class="code old">{p.old_line ? marked(p.old_line.content, p.inline_changes ?? [], "old") : ""}</td>
                <td class="num">{p.new_line?.line_num ?? ""}</td>
                <td class="code new">{p.new_line ? marked(p.new_line.content, p.inline_changes ?? [], "new") : ""}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {rows.length > MAX_ROWS || d.content_truncated ? <p class="muted small">The file is long; the rest is not shown here.</p> : null}
    </div>
  );
}
