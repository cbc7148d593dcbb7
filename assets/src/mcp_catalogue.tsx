// The public catalogue of MCP servers, browsed from the MCP servers settings:
// its categories and entries with a filter, one entry's README and the
// install configurations found in it. "Use" on one fills in the add form,
// where the user checks it and adds it; nothing is installed from here.
import { useState } from "preact/hooks";
import { call } from "./client";
import { Markdown } from "./markdown";
import { Button, ErrorLine, Field, safeUrl, Spinner, Unavailable } from "./ui";
import { useLoad } from "./use_load";
import "./mcp_catalogue.css";

export interface CatalogueEntry {
  name: string;
  repoUrl: string;
  description: string;
  language: string | null;
  scope: string[];
  platforms: string[];
  official: boolean;
  sourceUrl: string | null;
}

interface CatalogueCategory {
  id: string;
  name: string;
  emoji: string;
  servers: CatalogueEntry[];
}

export interface DetectedInstallConfig {
  label: string;
  transport: string;
  command: string | null;
  args: string[] | null;
  url: string | null;
  envHints: string[];
}

interface ServerDetail {
  name: string;
  repoUrl: string;
  readmeMarkdown: string;
  detectedConfigs: DetectedInstallConfig[];
}

// Past this many matches the rest is left to a narrower filter.
const maxShown = 200;

// The add form's fields for a configuration: "streamable-http" is a remote
// server at its URL, anything else a program with its arguments. Each
// variable it sets is named with an empty value, kept secret, for the user
// to fill in.
export function catalogueFormFields(name: string, c: DetectedInstallConfig) {
  const remote = c.transport === "streamable-http";
  return {
    name,
    transport: remote ? "streamable-http" : "stdio",
    command: remote ? "" : c.command ?? "",
    args: remote ? "" : (c.args ?? []).join(" "),
    url: remote ? c.url ?? "" : "",
    env: c.envHints.map((n) => `${n}!=`).join("\n"),
  };
}

const folded = (text: string | null | undefined) => (text ?? "").toLowerCase();

// The entries of `category` the filter finds: by their name, description
// and language, or all of them when it names the category.
function matching(category: CatalogueCategory, filter: string): CatalogueEntry[] {
  if (!filter || folded(category.name).includes(filter)) return category.servers;
  return category.servers.filter((e) => folded(e.name).includes(filter) || folded(e.description).includes(filter) || folded(e.language).includes(filter));
}

function Badges(props: { entry: CatalogueEntry }) {
  const e = props.entry;
  const marks = [...(e.official ? ["official"] : []), ...(e.language ? [e.language] : []), ...e.scope, ...e.platforms];
  if (!marks.length) return null;
  return (
    <span class="row wrap catalogue-badges">
      {marks.map((m) => (
        <span class={m === "official" ? "chip small catalogue-official" : "chip small"}>{m}</span>
      ))}
    </span>
  );
}

function commandLine(c: DetectedInstallConfig) {
  return c.transport === "streamable-http" ? c.url ?? "" : [c.command ?? "", ...(c.args ?? [])].join(" ");
}

// One entry's README and install configurations, keyed by its repository:
// what comes back for an entry the user has left is never shown under another.
function CatalogueDetail(props: { entry: CatalogueEntry; onUse: (name: string, config: DetectedInstallConfig) => void; disabled?: boolean }) {
  const { entry } = props;
  const [read] = useLoad(
    () => call<ServerDetail>("get_awesome_mcp_server_detail", { repoUrl: entry.repoUrl, sourceUrl: entry.sourceUrl ?? null }),
    [entry.repoUrl, entry.sourceUrl],
    () => false,
  );
  if (read.unavailable) return <Unavailable feature="Catalogue details" />;
  const d = read.data;
  const configs = d?.detectedConfigs ?? [];
  const readme = d?.readmeMarkdown.trim() ? d.readmeMarkdown : "";
  const name = d?.name || entry.name;
  return (
    <div class="stack card catalogue-detail" data-testid="mcp-catalogue-detail">
      {read.loading && !d ? (
        <div class="row muted small">
          <Spinner /> Reading the README of {entry.name}…
        </div>
      ) : null}
      <ErrorLine message={read.error} />
      {d && !readme && !configs.length ? (
        <p class="muted" data-testid="mcp-catalogue-nothing-found">
          Nothing was found for {name}: its README could not be read and no install configuration was found. Its repository's page may say how to run it; add it by hand below.
        </p>
      ) : null}
      {d && (readme || configs.length) ? (
        <>
          <h4>Install configurations found in its README</h4>
          {configs.length ? (
            <>
              <p class="muted small">A server runs with your permissions: check its command before you add it.</p>
              {configs.map((c) => (
                <div key={c.label} class="row card" data-testid="mcp-catalogue-config">
                  <div class="grow">
                    <strong>{c.label}</strong> <span class="muted small">{c.transport}</span>
                    <div class="mono small">{commandLine(c)}</div>
                    {c.envHints.length ? <div class="muted small">Sets {c.envHints.join(", ")}</div> : null}
                  </div>
                  <Button onClick={() => props.onUse(name, c)} disabled={props.disabled} title={`Fill in the form below with ${c.label}`} testid="use-mcp-catalogue-config">
                    Use
                  </Button>
                </div>
              ))}
            </>
          ) : (
            <p class="muted small" data-testid="mcp-catalogue-no-configs">
              No install configuration was found in its README: add it by hand below, as its README says.
            </p>
          )}
          {readme ? (
            <Markdown text={readme} class="catalogue-readme" testid="mcp-catalogue-readme" />
          ) : (
            <p class="muted small" data-testid="mcp-catalogue-no-readme">
              Its README could not be read.
            </p>
          )}
        </>
      ) : null}
    </div>
  );
}

function CatalogueBrowser(props: { onUse: (name: string, config: DetectedInstallConfig) => void; onClose: () => void; disabled?: boolean }) {
  const [list, reload] = useLoad(() => call<CatalogueCategory[]>("get_awesome_mcp_list"), [], () => false);
  const [filter, setFilter] = useState("");
  // The categories opened while the filter is empty.
  const [opened, setOpened] = useState<Set<string>>(new Set());
  // The entry whose detail is open: its category and repository.
  const [open, setOpen] = useState<string | null>(null);
  if (list.unavailable) return <Unavailable feature="The MCP server catalogue" />;
  const wanted = filter.trim().toLowerCase();
  const categories = (list.data ?? []).map((c) => ({ c, entries: matching(c, wanted) })).filter((x) => x.entries.length);
  const found = categories.reduce((n, x) => n + x.entries.length, 0);
  let left = maxShown;
  const toggle = (id: string) =>
    setOpened((o) => {
      const next = new Set(o);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  return (
    <section class="stack card" data-testid="mcp-catalogue">
      <div class="row">
        <h3 class="grow">The public MCP server catalogue</h3>
        <Button kind="ghost" onClick={props.onClose} testid="close-mcp-catalogue">
          Close
        </Button>
      </div>
      <p class="muted small">Servers listed by the awesome-mcp-servers project. Open one to read its README and the ways to install it found there.</p>
      {list.loading && !list.data ? (
        <div class="row muted small">
          <Spinner /> Fetching the catalogue…
        </div>
      ) : null}
      {list.error ? (
        <div data-testid="mcp-catalogue-error">
          <ErrorLine
            message={`The catalogue could not be fetched from the network: ${list.error}`}
            next={
              <Button onClick={reload} disabled={list.loading} testid="retry-mcp-catalogue">
                {list.loading ? "Trying…" : "Try again"}
              </Button>
            }
          />
        </div>
      ) : null}
      {list.data ? (
        <>
          <Field label="Filter" hint="by name, description, language or category">
            <input name="mcp-catalogue-filter" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} placeholder="github" />
          </Field>
          {list.data.length === 0 ? <p class="muted">The catalogue lists no servers.</p> : null}
          {list.data.length && !categories.length ? (
            <p class="muted" data-testid="mcp-catalogue-no-match">
              No server of the catalogue matches “{filter.trim()}”.
            </p>
          ) : null}
          {wanted && found > maxShown ? (
            <p class="muted small">
              {found} servers match; the first {maxShown} are shown. Type more to narrow them.
            </p>
          ) : null}
          {categories.map(({ c, entries }) => {
            const expanded = wanted ? left > 0 : opened.has(c.id);
            const shown = expanded ? entries.slice(0, wanted ? left : entries.length) : [];
            if (wanted) left -= shown.length;
            return (
              <div key={c.id} class="stack catalogue-category" data-testid="mcp-catalogue-category">
                {wanted ? (
                  <h4>
                    {c.emoji} {c.name || c.id} <span class="muted">({entries.length})</span>
                  </h4>
                ) : (
                  <button type="button" class="catalogue-category-head" aria-expanded={expanded} onClick={() => toggle(c.id)} data-testid="mcp-catalogue-category-toggle">
                    <span aria-hidden="true">{expanded ? "▾" : "▸"}</span> {c.emoji} {c.name || c.id} <span class="muted small">{entries.length === 1 ? "1 server" : `${entries.length} servers`}</span>
                  </button>
                )}
                {shown.map((e) => {
                  const key = `${c.id}\n${e.repoUrl}`;
                  const link = safeUrl(e.repoUrl);
                  return [
                    <div key={key} class="row top catalogue-entry" data-testid="mcp-catalogue-entry">
                      <div class="grow stack catalogue-entry-text">
                        <div class="row wrap">
                          <strong>{e.name}</strong>
                          <Badges entry={e} />
                        </div>
                        {e.description ? <div class="small">{e.description}</div> : null}
                        {link ? (
                          <a class="small mono" href={link} target="_blank" rel="noreferrer noopener">
                            {e.repoUrl}
                          </a>
                        ) : (
                          <span class="small mono muted">{e.repoUrl}</span>
                        )}
                      </div>
                      <Button kind="ghost" onClick={() => setOpen(open === key ? null : key)} testid="open-mcp-catalogue-entry">
                        {open === key ? "Hide" : "Details"}
                      </Button>
                    </div>,
                    open === key ? <CatalogueDetail key={`${key}-detail`} entry={e} onUse={props.onUse} disabled={props.disabled} /> : null,
                  ];
                })}
              </div>
            );
          })}
        </>
      ) : null}
    </section>
  );
}

// "Browse the catalogue", and the catalogue once opened; it is fetched only then.
export function McpCatalogue(props: { onUse: (name: string, config: DetectedInstallConfig) => void; disabled?: boolean }) {
  const [browsing, setBrowsing] = useState(false);
  if (!browsing) {
    return (
      <div class="row">
        <Button onClick={() => setBrowsing(true)} testid="browse-mcp-catalogue" title="Find a server in the public catalogue of MCP servers">
          Browse the catalogue
        </Button>
      </div>
    );
  }
  return <CatalogueBrowser onUse={props.onUse} onClose={() => setBrowsing(false)} disabled={props.disabled} />;
}
