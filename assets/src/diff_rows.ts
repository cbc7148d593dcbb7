// The lines of a unified diff with their numbers in the old and the new file,
// read as git writes it. A hunk's header "@@ -a,b +c,d @@" says where its
// lines start on each side and how many there are (one when the count is
// left out); until they are used up a line is classed by its first
// character alone, so an added "++i;" ("+++i;") or a removed "--flag"
// ("---flag") is a line of the file like any other. File headers ("--- a/x",
// "+++ b/x", git's "old mode"/"new mode" of a mode change, which may be all a
// patch says) are read only outside hunks: before the first, or after a
// hunk's lines.

export type DiffLineKind = "meta" | "hunk" | "add" | "del" | "ctx";

export interface DiffRow {
  kind: DiffLineKind;
  text: string;
  // Its number in the old file (a removed or unchanged line) and in the new
  // one (an added or unchanged line).
  old?: number;
  new?: number;
  // For a line of a hunk, where it stands on both sides: an added line at
  // the old file's next line, a removed one at the new file's next line.
  at?: { old: number; new: number };
}

const hunkHeader = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))?/;

const isFileHeader = (line: string) =>
  line.startsWith("+++") || line.startsWith("---") || line.startsWith("old mode ") || line.startsWith("new mode ");

export function diffRows(diff: string): DiffRow[] {
  const rows: DiffRow[] = [];
  let oldLine = 0;
  let newLine = 0;
  // The lines of the open hunk still to come on each side.
  let oldLeft = 0;
  let newLeft = 0;
  for (const text of diff.replace(/\n$/, "").split("\n")) {
    const open = oldLeft > 0 || newLeft > 0;
    // No line of a hunk starts with "@": a header ends the hunk before it.
    const hunk = hunkHeader.exec(text);
    if (hunk) {
      oldLine = Number(hunk[1]);
      newLine = Number(hunk[3]);
      oldLeft = hunk[2] === undefined ? 1 : Number(hunk[2]);
      newLeft = hunk[4] === undefined ? 1 : Number(hunk[4]);
      rows.push({ kind: "hunk", text });
    } else if (text.startsWith("@@") || (!open && isFileHeader(text))) {
      rows.push({ kind: text.startsWith("@@") ? "hunk" : "meta", text });
    } else if (text.startsWith("+")) {
      rows.push({ kind: "add", text, new: newLine, at: { old: oldLine, new: newLine } });
      newLine++;
      newLeft = Math.max(0, newLeft - 1);
    } else if (text.startsWith("-")) {
      rows.push({ kind: "del", text, old: oldLine, at: { old: oldLine, new: newLine } });
      oldLine++;
      oldLeft = Math.max(0, oldLeft - 1);
    } else if (text.startsWith(" ") || (open && text === "")) {
      // A blank line inside a hunk is an empty unchanged line, as git writes
      // it with diff.suppressBlankEmpty.
      rows.push({ kind: "ctx", text, old: oldLine, new: newLine, at: { old: oldLine, new: newLine } });
      oldLine++;
      newLine++;
      oldLeft = Math.max(0, oldLeft - 1);
      newLeft = Math.max(0, newLeft - 1);
    } else {
      // "\ No newline at end of file", a "diff --git" or "index" line.
      rows.push({ kind: "ctx", text });
    }
  }
  return rows;
}
