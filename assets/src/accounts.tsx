// Connected accounts: one row per account with its host, user, masked token,
// scopes and the projects that use it; connecting with a token (checked
// before it is saved), replacing a token, deleting. Also the pieces the
// add-project dialog uses to offer an account's repositories.
import { useEffect, useState } from "preact/hooks";
import { call, isDesktop, resyncedEvent, subscribe } from "./client";
import { messageOf, newestOnly, setState, useStore } from "./store";
import { ConfirmButton } from "./extensions";
import { Button, ErrorLine, Field } from "./ui";

export interface AccountInfo {
  id: string;
  hostname: string;
  forge_type: string;
  token_masked: string;
  label: string | null;
  username: string | null;
  storage_provider_id: string | null;
  is_oauth: boolean;
}

// What the core keeps of a connection finished in the browser.
interface ConnectResult {
  provider: string;
  hostname: string;
  label: string | null;
  error?: string;
}

interface Capabilities {
  can_create_repos: boolean | null;
  scopes: string[];
}

export interface ForgeRepo {
  full_name: string;
  owner: string;
  name: string;
  clone_url: string;
  description: string | null;
  default_branch: string;
  private: boolean;
  updated_at: string;
}

const kinds: { id: string; name: string; host: string; user?: string; token: string }[] = [
  { id: "github", name: "GitHub", host: "github.com", token: "Personal access token" },
  { id: "gitlab", name: "GitLab", host: "gitlab.com", token: "Personal access token" },
  { id: "bitbucket", name: "Bitbucket", host: "bitbucket.org", user: "Bitbucket user name (for an app password)", token: "App password or access token" },
  { id: "jira", name: "Jira", host: "", user: "E-mail address", token: "API token" },
  { id: "linear", name: "Linear", host: "linear.app", token: "API key" },
  { id: "trello", name: "Trello", host: "trello.com", user: "API key", token: "Token" },
  { id: "taiga", name: "Taiga", host: "", user: "User name", token: "Password" },
];

const forgeKinds = ["github", "gitlab", "bitbucket"];
// The kinds the account service connects through the browser (desktop only).
const browserKinds = ["github", "gitlab", "bitbucket", "jira", "linear", "trello"];
export const isForgeAccount = (a: AccountInfo) => forgeKinds.includes(a.forge_type.toLowerCase());
const kindName = (id: string) => kinds.find((k) => k.id === id.toLowerCase())?.name ?? id;
export const accountName = (a: AccountInfo) => `${a.label || a.username || kindName(a.forge_type)} (${a.hostname})`;

// The accounts, read again whenever the core says they changed and after
// this page may have missed that; only the newest answer is shown.
export function useAccounts(): { accounts: AccountInfo[] | null; error: string | null; reload: () => void } {
  const [accounts, setAccounts] = useState<AccountInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [answer] = useState(() => newestOnly());
  const reload = () => {
    const current = answer();
    call<AccountInfo[]>("list_forge_tokens")
      .then((list) => {
        if (!current()) return;
        setAccounts(list ?? []);
        setError(null);
      })
      .catch((e) => current() && setError(messageOf(e)));
  };
  useEffect(() => {
    reload();
    return subscribe((event) => {
      if (event === "forge:tokens_changed" || event === resyncedEvent) reload();
    });
  }, []);
  return { accounts, error, reload };
}

// What the stored token may do, said where it matters: a plain "no" warns.
export function ScopeLine(props: { account: AccountInfo }) {
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!isForgeAccount(props.account)) return;
    let current = true;
    setCaps(null);
    setError(null);
    call<Capabilities>("check_forge_token_scopes", { tokenId: props.account.id })
      .then((c) => current && setCaps(c))
      .catch((e) => current && setError(messageOf(e)));
    return () => {
      current = false;
    };
  }, [props.account.id, props.account.token_masked]);
  if (!isForgeAccount(props.account)) return null;
  if (error) return <span class="muted small" data-testid="account-scopes">Scopes unknown: {error}</span>;
  if (!caps) return <span class="muted small">Checking scopes…</span>;
  return (
    <span class="small" data-testid="account-scopes">
      {caps.scopes.length ? caps.scopes.join(", ") : "no scopes reported"}
      {caps.can_create_repos === false ? (
        <span class="warning" data-testid="scope-warning">
          {" "}
          — this token cannot create repositories; creating a project on this account will fail.
        </span>
      ) : null}
    </span>
  );
}

// The login the token check learned from the forge ("ok" when it learned none),
// kept as the account's user when none was typed.
function learnedLogin(answer: string | null | undefined): string | null {
  return answer && answer !== "ok" ? answer : null;
}

function AccountRow(props: { account: AccountInfo; users: string[] }) {
  const a = props.account;
  const [replacing, setReplacing] = useState(false);
  const [token, setToken] = useState("");
  const [username, setUsername] = useState(a.username ?? "");
  // Whether the kind asks for a user beside the token.
  const typedUser = !!kinds.find((k) => k.id === a.forge_type.toLowerCase())?.user;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("delete_forge_token", { id: a.id });
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  // A new token is connected as an account of its own, checked first, and
  // then takes the old one's place in every project.
  const replace = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const user = username.trim() || null;
      const login = await call<string>("verify_forge_token", { forgeType: a.forge_type, token, username: user, hostname: a.hostname });
      // A typed user is the account's own (Bitbucket's app-password user, the
      // Jira e-mail); where none is asked for, the new token's user is the
      // one the check learned, whoever the old token belonged to.
      const savedUser = typedUser ? user || learnedLogin(login) : (learnedLogin(login) ?? user);
      const before = new Set((await call<AccountInfo[]>("list_forge_tokens")).map((x) => x.id));
      await call("save_forge_token", { hostname: a.hostname, forgeType: a.forge_type, token, label: a.label, username: savedUser });
      const added = (await call<AccountInfo[]>("list_forge_tokens")).find((x) => !before.has(x.id));
      if (!added) throw new Error("The new account was not saved.");
      await call("replace_forge_token", { oldId: a.id, newId: added.id });
      setReplacing(false);
      setToken("");
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <tr data-testid="account-row">
      <td>
        <strong>{a.label || kindName(a.forge_type)}</strong>
        <div class="muted small">
          {kindName(a.forge_type)} · {a.hostname}
          {a.is_oauth ? " · connected through the browser" : ""}
        </div>
      </td>
      <td>{a.username ?? <span class="muted">—</span>}</td>
      <td class="mono" data-testid="account-token">{a.token_masked}</td>
      <td>
        <ScopeLine account={a} />
      </td>
      <td class="small">{props.users.length ? props.users.join(", ") : <span class="muted">no project</span>}</td>
      <td>
        {replacing ? (
          <form class="stack" onSubmit={replace}>
            <input name="replace-token" type="password" placeholder="New token" value={token} onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
            {typedUser ? (
              <input name="replace-username" placeholder="User" value={username} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} />
            ) : null}
            <div class="row">
              <Button kind="primary" type="submit" disabled={busy || !token} testid="replace-submit">
                {busy ? "Checking…" : "Replace"}
              </Button>
              <Button kind="ghost" onClick={() => setReplacing(false)}>
                Cancel
              </Button>
            </div>
          </form>
        ) : (
          <div class="row">
            <Button onClick={() => setReplacing(true)} disabled={busy} testid="replace-account">
              Replace token
            </Button>
            <ConfirmButton label="Delete" confirm={`Delete ${accountName(a)}`} onConfirm={() => void remove()} disabled={busy} testid="delete-account" />
          </div>
        )}
        <ErrorLine message={error} />
      </td>
    </tr>
  );
}

function ConnectForm() {
  const [kind, setKind] = useState("github");
  const spec = kinds.find((k) => k.id === kind)!;
  const [host, setHost] = useState(spec.host);
  const [label, setLabel] = useState("");
  const [username, setUsername] = useState("");
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  // A connection made in the browser comes back to the program as a link
  // after the window is in front again, and its answer waits in the core
  // until taken: asked for while the browser has it, and once as the form
  // opens for an answer that came while it was closed.
  const [inBrowser, setInBrowser] = useState(false);
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    const take = () =>
      call<ConnectResult | null>("take_pending_connect_result")
        .then((r) => {
          if (!live || !r) return;
          setInBrowser(false);
          const name = `${r.label || kindName(r.provider)} (${r.hostname})`;
          if (r.error) {
            setSaved(null);
            setError(`${name} could not be connected: ${r.error}`);
          } else {
            setError(null);
            setSaved(`Connected ${name}.`);
          }
        })
        .catch((e) => {
          if (!live) return;
          setInBrowser(false);
          setError(messageOf(e));
        });
    void take();
    const timer = inBrowser ? setInterval(() => void take(), 1000) : undefined;
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [inBrowser]);
  const connectInBrowser = () => {
    setError(null);
    setSaved(null);
    call("open_oauth_connect", { forgeType: kind })
      .then(() => setInBrowser(true))
      .catch((e) => setError(messageOf(e)));
  };
  const choose = (id: string) => {
    setKind(id);
    setHost(kinds.find((k) => k.id === id)!.host);
  };
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setSaved(null);
    try {
      const user = username.trim() || null;
      const login = await call<string>("verify_forge_token", { forgeType: kind, token, username: user, hostname: host.trim() || null });
      await call("save_forge_token", { hostname: host.trim(), forgeType: kind, token, label: label.trim() || null, username: user || learnedLogin(login) });
      setSaved(`Connected ${label.trim() || spec.name}.`);
      setToken("");
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="stack" onSubmit={submit} data-testid="connect-account">
      <h3>Connect an account</h3>
      <div class="row">
        <Field label="Kind">
          <select name="account-kind" value={kind} onChange={(e) => choose((e.target as HTMLSelectElement).value)}>
            {kinds.map((k) => (
              <option value={k.id}>{k.name}</option>
            ))}
          </select>
        </Field>
        <Field label="Host" hint="The service's host name, with its port if it has one.">
          <input name="account-host" value={host} onInput={(e) => setHost((e.target as HTMLInputElement).value)} spellcheck={false} />
        </Field>
        <Field label="Label (optional)">
          <input name="account-label" value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} />
        </Field>
      </div>
      <div class="row">
        {spec.user ? (
          <Field label={spec.user}>
            <input name="account-username" value={username} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} spellcheck={false} />
          </Field>
        ) : null}
        <Field label={spec.token} hint="Checked with the service before it is saved; stored encrypted and shown masked.">
          <input name="account-token" type="password" value={token} onInput={(e) => setToken((e.target as HTMLInputElement).value)} autocomplete="off" />
        </Field>
      </div>
      <ErrorLine message={error} />
      {saved ? <p class="muted" data-testid="account-saved">{saved}</p> : null}
      {inBrowser ? (
        <p class="muted small" role="status" data-testid="connect-waiting">
          Finish the connection in the browser; its answer shows here.
        </p>
      ) : null}
      <div class="row end">
        {isDesktop() && browserKinds.includes(kind) ? (
          <Button kind="ghost" onClick={connectInBrowser} testid="connect-in-browser">
            Connect in the browser instead
          </Button>
        ) : null}
        <Button kind="primary" type="submit" disabled={busy || !token || !host.trim()} testid="connect-submit">
          {busy ? "Checking…" : "Check and connect"}
        </Button>
      </div>
    </form>
  );
}

// Said anywhere in the window when an account's token could not be renewed;
// gone once the accounts change (the user connected it again).
export function ReconnectBanner() {
  const [message, setMessage] = useState<string | null>(null);
  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event === "forge:reconnect_needed" && payload) {
          setMessage(`${payload.label ?? kindName(String(payload.forge_type))} needs to be connected again: its token could not be renewed.`);
        } else if (event === "forge:tokens_changed") {
          setMessage(null);
        }
      }),
    [],
  );
  if (!message) return null;
  return (
    <div class="banner warn" role="alert" data-testid="reconnect-banner">
      {message}{" "}
      <button class="link" onClick={() => setState({ view: "settings" })}>
        Open Settings → Accounts
      </button>
    </div>
  );
}

export function AccountSettings() {
  const { accounts, error } = useAccounts();
  const projects = useStore((s) => s.projects);
  const usersOf = (id: string) =>
    projects.filter((p) => p.forge_token_id === id || p.issue_tracker_token_id === id).map((p) => p.name);
  return (
    <div class="stack accounts-view">
      <ErrorLine message={error} />
      {accounts && accounts.length === 0 ? <p class="muted">No accounts yet. Connect one below to clone, create and review on a forge, or to read a tracker's issues.</p> : null}
      {accounts && accounts.length > 0 ? (
        <table class="table" data-testid="accounts">
          <thead>
            <tr>
              <th>Account</th>
              <th>User</th>
              <th>Token</th>
              <th>Scopes</th>
              <th>Used by</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {accounts.map((a) => (
              <AccountRow key={a.id} account={a} users={usersOf(a.id)} />
            ))}
          </tbody>
        </table>
      ) : null}
      <ConnectForm />
    </div>
  );
}

// A forge account's repositories, searched page by page, for the clone tab.
export function AccountRepoPicker(props: { onPick: (cloneUrl: string, tokenId: string) => void }) {
  const { accounts } = useAccounts();
  const forges = (accounts ?? []).filter(isForgeAccount);
  const [account, setAccount] = useState("");
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(1);
  const [repos, setRepos] = useState<ForgeRepo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const chosen = account || forges[0]?.id || "";
  useEffect(() => {
    if (!chosen) return;
    let current = true;
    setError(null);
    const timer = setTimeout(() => {
      call<ForgeRepo[]>("list_forge_repos", { tokenId: chosen, page, search: search.trim() || null })
        .then((list) => current && setRepos(list ?? []))
        .catch((e) => current && setError(messageOf(e)));
    }, 250);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [chosen, search, page]);
  if (forges.length === 0) return null;
  return (
    <div class="stack" data-testid="repo-picker">
      <div class="row">
        <Field label="From an account">
          <select name="repo-account" value={chosen} onChange={(e) => { setAccount((e.target as HTMLSelectElement).value); setPage(1); }}>
            {forges.map((a) => (
              <option value={a.id}>{accountName(a)}</option>
            ))}
          </select>
        </Field>
        <Field label="Search">
          <input name="repo-search" value={search} onInput={(e) => { setSearch((e.target as HTMLInputElement).value); setPage(1); }} />
        </Field>
      </div>
      <ErrorLine message={error} />
      {repos ? (
        <ul class="repo-list">
          {repos.map((r) => (
            <li>
              <button type="button" class="link" data-testid="repo-choice" onClick={() => props.onPick(r.clone_url, chosen)}>
                {r.full_name}
              </button>
              {r.private ? <span class="muted small"> private</span> : null}
              {r.description ? <span class="muted small"> — {r.description}</span> : null}
            </li>
          ))}
          {repos.length === 0 ? <li class="muted small">No repositories.</li> : null}
        </ul>
      ) : null}
      <div class="row">
        {page > 1 ? <Button kind="ghost" onClick={() => setPage(page - 1)}>Previous</Button> : null}
        {repos && repos.length === 50 ? <Button kind="ghost" onClick={() => setPage(page + 1)}>More</Button> : null}
      </div>
    </div>
  );
}

export interface ForgeWorkspace {
  slug: string;
  name: string;
  is_personal: boolean;
}

// Where a new repository of the account goes: its namespaces, the personal
// one first and chosen until the user picks another; on Bitbucket also the
// workspace's project.
export function WorkspacePicker(props: {
  account: AccountInfo;
  onChange: (workspace: ForgeWorkspace | null, projectKey: string | null) => void;
}) {
  const [workspaces, setWorkspaces] = useState<ForgeWorkspace[] | null>(null);
  const [slug, setSlug] = useState("");
  const [projects, setProjects] = useState<{ key: string; name: string }[]>([]);
  const [projectKey, setProjectKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const bitbucket = props.account.forge_type.toLowerCase() === "bitbucket";
  useEffect(() => {
    let current = true;
    setWorkspaces(null);
    setError(null);
    call<ForgeWorkspace[]>("list_forge_workspaces", { tokenId: props.account.id })
      .then((list) => {
        if (!current) return;
        setWorkspaces(list ?? []);
        setSlug(list?.[0]?.slug ?? "");
      })
      .catch((e) => current && setError(messageOf(e)));
    return () => {
      current = false;
    };
  }, [props.account.id]);
  const chosen = workspaces?.find((w) => w.slug === slug) ?? null;
  useEffect(() => {
    setProjects([]);
    setProjectKey("");
    if (!bitbucket || !chosen) return;
    let current = true;
    call<{ key: string; name: string }[]>("list_forge_projects", { tokenId: props.account.id, workspace: chosen.slug })
      .then((list) => {
        if (!current) return;
        setProjects(list ?? []);
        setProjectKey(list?.[0]?.key ?? "");
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [chosen?.slug, props.account.id]);
  useEffect(() => props.onChange(chosen, projectKey || null), [chosen?.slug, projectKey]);
  if (error) return <ErrorLine message={error} />;
  if (!workspaces) return <span class="muted small">Reading the account's namespaces…</span>;
  if (workspaces.length === 0) {
    return <p class="muted small">{bitbucket ? "No accessible Bitbucket workspaces were found for this account." : "No namespaces found."}</p>;
  }
  return (
    <div class="row">
      <Field label="Owner">
        <select name="create-workspace" value={slug} onChange={(e) => setSlug((e.target as HTMLSelectElement).value)}>
          {workspaces.map((w) => (
            <option value={w.slug}>{w.is_personal ? `${w.name} (personal)` : w.name}</option>
          ))}
        </select>
      </Field>
      {bitbucket && projects.length ? (
        <Field label="Bitbucket project">
          <select name="create-project-key" value={projectKey} onChange={(e) => setProjectKey((e.target as HTMLSelectElement).value)}>
            {projects.map((p) => (
              <option value={p.key}>{p.name}</option>
            ))}
          </select>
        </Field>
      ) : null}
    </div>
  );
}
