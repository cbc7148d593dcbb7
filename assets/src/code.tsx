// A line of code in its file's syntax colours (highlight.ts), as text,
// never as markup.
import { highlight } from "./highlight";

export function Code(props: { text: string; lang: string | null }) {
  return (
    <>
      {highlight(props.text, props.lang).map((p) => (p.kind ? <span class={`tok-${p.kind}`}>{p.text}</span> : p.text))}
    </>
  );
}
