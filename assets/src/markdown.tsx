// Markdown from outside (a tracker's issue bodies and comments) shown as
// formatted text, by markdown-it. Any HTML in it stays the characters it is
// (`html: false`), links and images take web addresses only (markdown-it's
// own check, then `safeUrl`), and a link opens outside the app.
import MarkdownIt, { type Token } from "markdown-it";
import { useMemo } from "preact/hooks";
import { safeUrl } from "./ui";
import "./markdown.css";

// Past this the rest is not shown: a longer body is not a document anyone
// reads formatted. Nesting past markdown-it's `maxNesting` is cut there too.
const maxLength = 200_000;

const md = new MarkdownIt("default", { html: false, linkify: true, breaks: true, maxNesting: 20 });

// Every address is parsed as a link or an image, so that one refused still
// shows its text rather than its Markdown; the rule below then keeps as links
// and images only those that markdown-it's check and `safeUrl` both take.
const libraryTakes = md.validateLink.bind(md);
md.validateLink = () => true;
const webAddress = (url: string | number | null) => (typeof url === "string" && libraryTakes(url) ? safeUrl(url) : null);

function onlyWebAddresses(tokens: Token[]): Token[] {
  const out: Token[] = [];
  // Links do not nest, so a refused link's close is the next one.
  let dropClose = false;
  for (const t of tokens) {
    if (t.children) t.children = onlyWebAddresses(t.children);
    if (t.type === "link_open") {
      const href = webAddress(t.attrGet("href"));
      if (!href) {
        dropClose = true;
        continue;
      }
      t.attrSet("href", href);
      t.attrSet("target", "_blank");
      t.attrSet("rel", "noreferrer noopener");
    } else if (t.type === "link_close" && dropClose) {
      dropClose = false;
      continue;
    } else if (t.type === "image") {
      const src = webAddress(t.attrGet("src"));
      if (!src) {
        // An image from elsewhere stands by its name.
        const name = new MarkdownIt.Token("text", "", 0);
        name.content = t.content;
        out.push(name);
        continue;
      }
      t.attrSet("src", src);
      t.attrSet("loading", "lazy");
      t.attrSet("referrerpolicy", "no-referrer");
    }
    out.push(t);
  }
  return out;
}

md.core.ruler.push("web_addresses_only", (state) => {
  state.tokens = onlyWebAddresses(state.tokens);
});

const truncated = '<p class="muted small">The rest is not shown here.</p>';

// `text` as Markdown, in a block of class "markdown" (and `class`).
export function Markdown(props: { text: string; class?: string; testid?: string }) {
  const html = useMemo(() => {
    const long = props.text.length > maxLength;
    return md.render(long ? props.text.slice(0, maxLength) : props.text) + (long ? truncated : "");
  }, [props.text]);
  // The one place the front end sets HTML: markdown-it's output, in which every
  // character of the text is escaped and the addresses are checked above.
  return (
    <div
      class={props.class ? `markdown ${props.class}` : "markdown"}
      data-testid={props.testid}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
