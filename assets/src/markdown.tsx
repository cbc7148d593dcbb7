// Markdown from outside (a tracker's issue bodies and comments) shown as
// formatted text. The text is turned into elements, never into HTML: any
// HTML in it stays the characters it is, links and images take web
// addresses only (`safeUrl`), and a link opens outside the app.
import type { ComponentChildren, VNode } from "preact";
import { safeUrl } from "./ui";
import "./markdown.css";

// Past these the rest is shown as it stands: a body that nests deeper, or is
// longer, is not a document anyone reads formatted.
const maxDepth = 8;
const maxLength = 200_000;

const fence = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)[^`]*$/;
const heading = /^ {0,3}(#{1,6})(?:\s+(.*?))?(?:\s+#+)?\s*$/;
const rule = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const quote = /^ {0,3}> ?(.*)$/;
const bullet = /^( {0,3})([-*+]|\d{1,9}[.)])(\s+|$)(.*)$/;
const tableRule = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;
const blank = (line: string) => line.trim() === "";
const indentOf = (line: string) => line.length - line.trimStart().length;

function cells(line: string): string[] {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|") && !row.endsWith("\\|")) row = row.slice(0, -1);
  return row.split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, "|"));
}

// Whether `line` ends the paragraph before it by starting a block of its own.
function startsBlock(line: string): boolean {
  return fence.test(line) || heading.test(line) || rule.test(line) || quote.test(line) || bullet.test(line);
}

function blocks(lines: string[], depth: number): VNode[] {
  const out: VNode[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (blank(line)) {
      i++;
      continue;
    }
    const open = line.match(fence);
    if (open) {
      const marker = open[1];
      const closes = (l: string) => {
        const t = l.trim();
        return t.length >= marker.length && t[0] === marker[0] && /^([`~])\1*$/.test(t);
      };
      const body: string[] = [];
      i++;
      while (i < lines.length && !closes(lines[i])) body.push(lines[i++]);
      i++;
      out.push(
        <pre>
          <code data-lang={open[2] || undefined}>{body.join("\n")}</code>
        </pre>,
      );
      continue;
    }
    const h = line.match(heading);
    if (h) {
      const Tag = `h${h[1].length}` as "h1";
      out.push(<Tag>{inline(h[2] ?? "", depth)}</Tag>);
      i++;
      continue;
    }
    if (rule.test(line)) {
      out.push(<hr />);
      i++;
      continue;
    }
    if (quote.test(line)) {
      const inner: string[] = [];
      while (i < lines.length && !blank(lines[i]) && (quote.test(lines[i]) || !startsBlock(lines[i]))) {
        const q = lines[i].match(quote);
        inner.push(q ? q[1] : lines[i]);
        i++;
      }
      out.push(<blockquote>{depth < maxDepth ? blocks(inner, depth + 1) : inner.join("\n")}</blockquote>);
      continue;
    }
    const item = line.match(bullet);
    if (item) {
      const ordered = /\d/.test(item[2]);
      const items: { lines: string[] }[] = [];
      const marker = (m: RegExpMatchArray) => (/\d/.test(m[2]) ? "1" : m[2]);
      const kind = marker(item);
      const base = item[1].length;
      while (i < lines.length) {
        const m = lines[i].match(bullet);
        if (m && m[1].length <= base + 1 && marker(m) === kind) {
          // The item's text starts after the marker; its further lines are
          // the ones indented past the marker, or its paragraph's lazy lines.
          const contentIndent = m[1].length + m[2].length + Math.min(Math.max(m[3].length, 1), 4);
          const own = [m[4]];
          i++;
          while (i < lines.length) {
            const next = lines[i];
            if (blank(next)) {
              const after = lines.slice(i + 1).find((l) => !blank(l));
              if (after !== undefined && indentOf(after) >= contentIndent) {
                own.push("");
                i++;
                continue;
              }
              break;
            }
            if (indentOf(next) >= contentIndent) own.push(next.slice(contentIndent));
            else if (!startsBlock(next) && !blank(own[own.length - 1])) own.push(next);
            else break;
            i++;
          }
          items.push({ lines: own });
          continue;
        }
        break;
      }
      const start = ordered ? Number.parseInt(item[2], 10) : 1;
      const children = items.map((it) => {
        const task = it.lines[0].match(/^\[([ xX])\]\s+(.*)$/);
        const first = task ? [task[2], ...it.lines.slice(1)] : it.lines;
        // An item of one paragraph shows its text without a paragraph around it.
        const content =
          depth >= maxDepth
            ? first.join("\n")
            : first.some(blank) || first.slice(1).some(startsBlock)
              ? blocks(first, depth + 1)
              : inline(first.join("\n"), depth);
        return (
          <li class={task ? "task" : undefined}>
            {task ? <input type="checkbox" disabled checked={task[1] !== " "} /> : null}
            {content}
          </li>
        );
      });
      out.push(ordered ? <ol start={start === 1 ? undefined : start}>{children}</ol> : <ul>{children}</ul>);
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && tableRule.test(lines[i + 1]) && lines[i + 1].includes("-")) {
      const head = cells(line);
      const aligns = cells(lines[i + 1]).map((c) => (c.startsWith(":") && c.endsWith(":") ? "center" : c.endsWith(":") ? "right" : c.startsWith(":") ? "left" : undefined));
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && !blank(lines[i]) && lines[i].includes("|")) rows.push(cells(lines[i++]));
      out.push(
        <table>
          <thead>
            <tr>
              {head.map((c, n) => (
                <th style={aligns[n] ? { textAlign: aligns[n] } : undefined}>{inline(c, depth)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr>
                {head.map((_, n) => (
                  <td style={aligns[n] ? { textAlign: aligns[n] } : undefined}>{inline(r[n] ?? "", depth)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>,
      );
      continue;
    }
    const para: string[] = [];
    while (i < lines.length && !blank(lines[i]) && (para.length === 0 || !startsBlock(lines[i]))) para.push(lines[i++]);
    out.push(<p>{inline(para.join("\n"), depth)}</p>);
  }
  return out;
}

// Where the link text that starts at `from` (just past its "[") ends: the
// "]" that closes it, nested brackets counted.
function closingBracket(text: string, from: number): number {
  let level = 0;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === "\\") i++;
    else if (c === "[") level++;
    else if (c === "]") {
      if (level === 0) return i;
      level--;
    }
  }
  return -1;
}

// The "(address "title")" after a link's text, when it is there.
function destination(text: string, from: number): { url: string; end: number } | null {
  const m = text.slice(from).match(/^\(\s*(<[^>\n]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+("[^"]*"|'[^']*'))?\s*\)/);
  if (!m) return null;
  const url = m[1].startsWith("<") ? m[1].slice(1, -1) : m[1];
  return { url, end: from + m[0].length };
}

function link(url: string, children: ComponentChildren): VNode | ComponentChildren {
  const href = safeUrl(url);
  if (!href) return children;
  return (
    <a href={href} target="_blank" rel="noreferrer noopener">
      {children}
    </a>
  );
}

const emphasis: [string, (c: ComponentChildren) => VNode][] = [
  ["**", (c) => <strong>{c}</strong>],
  ["__", (c) => <strong>{c}</strong>],
  ["~~", (c) => <del>{c}</del>],
  ["*", (c) => <em>{c}</em>],
  ["_", (c) => <em>{c}</em>],
];

// `inLink`: the text of a link, in which no address becomes a link of its own.
function inline(text: string, depth: number, inLink = false): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push(plain);
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\" && i + 1 < text.length && /[!-/:-@[-`{-~]/.test(text[i + 1])) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (c === "\\" && text[i + 1] === "\n") {
      flush();
      out.push(<br />);
      i += 2;
      continue;
    }
    if (c === "\n") {
      flush();
      out.push(<br />);
      i++;
      continue;
    }
    if (c === "`") {
      const run = text.slice(i).match(/^`+/)![0];
      const end = text.indexOf(run, i + run.length);
      if (end > 0) {
        flush();
        out.push(<code>{text.slice(i + run.length, end).replace(/\n/g, " ").trim() || text.slice(i + run.length, end)}</code>);
        i = end + run.length;
        continue;
      }
      plain += run;
      i += run.length;
      continue;
    }
    const image = c === "!" && text[i + 1] === "[";
    if (c === "[" || image) {
      const open = i + (image ? 2 : 1);
      const close = closingBracket(text, open);
      const dest = close >= 0 ? destination(text, close + 1) : null;
      if (dest) {
        flush();
        const label = text.slice(open, close);
        if (image) {
          const src = safeUrl(dest.url);
          out.push(src ? <img src={src} alt={label} loading="lazy" referrerpolicy="no-referrer" /> : label);
        } else {
          out.push(link(dest.url, depth < maxDepth ? inline(label, depth + 1, true) : label));
        }
        i = dest.end;
        continue;
      }
    }
    if (c === "<" && !inLink) {
      const auto = text.slice(i).match(/^<(https?:\/\/[^\s<>]+)>/);
      if (auto) {
        flush();
        out.push(link(auto[1], auto[1]));
        i += auto[0].length;
        continue;
      }
    }
    if ((c === "h" || c === "w") && !inLink && (i === 0 || /[\s(*_~]/.test(text[i - 1]))) {
      const bare = text.slice(i).match(/^(?:https?:\/\/|www\.)[^\s<>]+/);
      if (bare) {
        const address = bare[0].replace(/[.,:;!?'")\]]+$/, "");
        flush();
        out.push(link(address.startsWith("www.") ? `https://${address}` : address, address));
        i += address.length;
        continue;
      }
    }
    const mark = emphasis.find(([m]) => text.startsWith(m, i));
    if (mark && depth < maxDepth) {
      const [m, make] = mark;
      const inner = i + m.length;
      // An opening mark stands before a character that is not a space, and
      // an underscore not inside a word.
      const opens = inner < text.length && !/\s/.test(text[inner]) && !(m[0] === "_" && i > 0 && /\w/.test(text[i - 1]));
      // The closing mark: after a character that is not a space, not half
      // of a double mark, and an underscore not inside a word.
      let end = opens ? inner + 1 : -1;
      while (end > 0) {
        end = text.indexOf(m, end);
        if (end < 0) break;
        if (m.length === 1 && text[end + 1] === m) end += 2;
        else if (/\s/.test(text[end - 1]) || (m[0] === "_" && /\w/.test(text[end + m.length] ?? ""))) end += 1;
        else break;
      }
      if (opens && end > 0) {
        flush();
        out.push(make(inline(text.slice(inner, end), depth + 1, inLink)));
        i = end + m.length;
        continue;
      }
      plain += m;
      i += m.length;
      continue;
    }
    plain += c;
    i++;
  }
  flush();
  return out;
}

// `text` as Markdown, in a block of class "markdown" (and `class`).
export function Markdown(props: { text: string; class?: string; testid?: string }) {
  const text = props.text.length > maxLength ? props.text.slice(0, maxLength) : props.text;
  const lines = text.replace(/\r\n?/g, "\n").replace(/\t/g, "    ").split("\n");
  return (
    <div class={props.class ? `markdown ${props.class}` : "markdown"} data-testid={props.testid}>
      {blocks(lines, 0)}
      {props.text.length > maxLength ? <p class="muted small">The rest is not shown here.</p> : null}
    </div>
  );
}
