// Syntax colours for diff lines: a small tokenizer per family of languages
// (keywords, strings, comments, numbers), line by line. It returns pieces of
// text with a class each; the text is rendered as text, never as markup.

export type Piece = { text: string; kind?: "kw" | "str" | "com" | "num" };

type Lang = { keywords: Set<string>; line: string[]; strings: string };

const words = (s: string) => new Set(s.split(" "));
const cLike = words(
  "if else for while do switch case default break continue return goto struct union enum class public private protected static const constexpr auto void int long short char bool float double unsigned signed namespace using template typename new delete this true false nullptr null virtual override final inline extern typedef sizeof try catch throw operator friend",
);
const jsLike = words(
  "if else for while do switch case default break continue return function const let var class extends new delete this super true false null undefined typeof instanceof in of import export from as async await yield try catch finally throw interface type enum implements public private protected readonly static get set void",
);
const python = words(
  "if elif else for while break continue return def class lambda import from as with try except finally raise pass yield await async global nonlocal del assert in is not and or True False None self",
);
const rust = words(
  "fn let mut const static struct enum impl trait pub use mod crate self super if else match for while loop break continue return move ref as where type unsafe async await dyn true false Some None Ok Err",
);
const go = words(
  "func package import var const type struct interface map chan go defer select if else for range switch case default break continue return fallthrough goto true false nil",
);
const shell = words("if then else elif fi for while do done case esac function return local export in echo exit");

const languages: Record<string, Lang> = {
  c: { keywords: cLike, line: ["//"], strings: "\"'" },
  js: { keywords: jsLike, line: ["//"], strings: "\"'`" },
  py: { keywords: python, line: ["#"], strings: "\"'" },
  rs: { keywords: rust, line: ["//"], strings: '"' },
  go: { keywords: go, line: ["//"], strings: "\"'`" },
  sh: { keywords: shell, line: ["#"], strings: "\"'" },
};

const byExtension: Record<string, string> = {
  c: "c", h: "c", cc: "c", cpp: "c", cxx: "c", hpp: "c", hh: "c", java: "c", cs: "c", kt: "c", swift: "c", m: "c",
  js: "js", jsx: "js", mjs: "js", cjs: "js", ts: "js", tsx: "js", mts: "js",
  py: "py", pyi: "py", rb: "py",
  rs: "rs", go: "go",
  sh: "sh", bash: "sh", zsh: "sh", yml: "sh", yaml: "sh", toml: "sh",
};

export function languageOf(path: string): string | null {
  const name = path.split("/").pop() ?? "";
  const ext = name.includes(".") ? name.split(".").pop()!.toLowerCase() : "";
  return byExtension[ext] ?? null;
}

// The pieces of one line of code; a language this does not know is one plain piece.
export function highlight(text: string, lang: string | null): Piece[] {
  const l = lang ? languages[lang] : undefined;
  if (!l || text.length > 2000) return [{ text }];
  const out: Piece[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (l.line.some((m) => text.startsWith(m, i))) {
      flush();
      out.push({ text: text.slice(i), kind: "com" });
      return out;
    }
    if (text.startsWith("/*", i) && l.line.includes("//")) {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      flush();
      out.push({ text: text.slice(i, stop), kind: "com" });
      i = stop;
      continue;
    }
    if (l.strings.includes(c)) {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === "\\" ? 2 : 1;
      const stop = Math.min(text.length, j + 1);
      flush();
      out.push({ text: text.slice(i, stop), kind: "str" });
      i = stop;
      continue;
    }
    if (/[A-Za-z_$]/.test(c)) {
      let j = i + 1;
      while (j < text.length && /[A-Za-z0-9_$]/.test(text[j])) j++;
      const word = text.slice(i, j);
      if (l.keywords.has(word)) {
        flush();
        out.push({ text: word, kind: "kw" });
      } else plain += word;
      i = j;
      continue;
    }
    if (/[0-9]/.test(c) && !/[A-Za-z0-9_]/.test(text[i - 1] ?? "")) {
      let j = i + 1;
      while (j < text.length && /[0-9A-Fa-fxX._]/.test(text[j])) j++;
      flush();
      out.push({ text: text.slice(i, j), kind: "num" });
      i = j;
      continue;
    }
    plain += c;
    i++;
  }
  flush();
  return out;
}
