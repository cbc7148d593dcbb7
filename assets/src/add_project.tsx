// Adding a project: by clone URL (with the core's progress), by importing a
// folder, or by creating a repository on a connected forge account.
import { useEffect, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { isUnavailable, messageOf, refreshProjects } from "./store";
import { Button, Dialog, ErrorLine, Field, Progress, Unavailable } from "./ui";

type Tab = "clone" | "import" | "create";

// "https://host/owner/repo.git" -> ["owner", "repo"]; scp-like forms too.
export function ownerAndName(url: string): [string, string] {
  const trimmed = url.trim().replace(/\/+$/, "").replace(/\.git$/, "");
  const parts = trimmed.split(/[/:]/).filter(Boolean);
  const name = parts.at(-1) ?? "";
  const owner = parts.length >= 2 ? parts.at(-2)! : "";
  return [owner, name];
}

function CloneTab(props: { onDone: () => void }) {
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<{ stage: string; percent: number | null } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(
    () =>
      subscribe((event, payload: any) => {
        if (event === "clone:progress" && payload) setProgress({ stage: String(payload.stage), percent: payload.percent ?? null });
      }),
    [],
  );

  const submit = async (e: Event) => {
    e.preventDefault();
    const [owner, repoName] = ownerAndName(url);
    if (!url.trim() || !repoName) {
      setError("Enter the repository's clone URL.");
      return;
    }
    setBusy(true);
    setError(null);
    setProgress({ stage: "cloning", percent: 0 });
    try {
      await call("clone_repository", { cloneUrl: url.trim(), owner, repoName });
      await refreshProjects();
      props.onDone();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };

  return (
    <form onSubmit={submit} class="stack">
      <Field label="Clone URL" hint="HTTPS or SSH; the repository is cloned into the workspace's own folder.">
        <input
          name="clone-url"
          value={url}
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
          placeholder="https://example.com/team/project.git"
          autocomplete="off"
          spellcheck={false}
        />
      </Field>
      {progress ? <Progress label={stageLabel(progress.stage)} percent={progress.percent} /> : null}
      <ErrorLine message={error} />
      <div class="row end">
        {busy ? (
          <Button kind="ghost" onClick={() => void call("cancel_clone").catch(() => {})}>
            Cancel clone
          </Button>
        ) : null}
        <Button kind="primary" type="submit" disabled={busy} testid="clone-submit">
          {busy ? "Cloning…" : "Clone"}
        </Button>
      </div>
    </form>
  );
}

function stageLabel(stage: string) {
  switch (stage) {
    case "cloning":
      return "Connecting";
    case "downloading":
      return "Downloading";
    case "complete":
      return "Registering";
    default:
      return stage;
  }
}

function ImportTab(props: { onDone: () => void }) {
  const [path, setPath] = useState("");
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await call("import_project", { request: { path: path.trim(), name: name.trim() || null } });
      await refreshProjects();
      props.onDone();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit} class="stack">
      <Field label="Folder" hint="A git repository on the machine that runs the workspace.">
        <input name="import-path" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} spellcheck={false} />
      </Field>
      <Field label="Name (optional)">
        <input name="import-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </Field>
      <ErrorLine message={error} />
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || !path.trim()}>
          {busy ? "Importing…" : "Import"}
        </Button>
      </div>
    </form>
  );
}

interface ForgeAccount {
  id: string;
  name?: string;
  username?: string;
  forge_type?: string;
}

function CreateTab(props: { onDone: () => void }) {
  const [accounts, setAccounts] = useState<ForgeAccount[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [account, setAccount] = useState("");
  const [name, setName] = useState("");
  const [priv, setPriv] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call<ForgeAccount[]>("list_forge_tokens")
      .then((list) => {
        setAccounts(list ?? []);
        if (list?.[0]) setAccount(list[0].id);
      })
      .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
  }, []);
  if (unavailable) return <Unavailable feature="Creating a repository on a forge" />;
  if (accounts && accounts.length === 0) {
    return <p class="muted">Connect a forge account in Settings to create a new repository there.</p>;
  }
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await call("create_new_project", {
        request: { token_id: account, repo_name: name.trim(), is_personal: true, private: priv },
      });
      await refreshProjects();
      props.onDone();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit} class="stack">
      <Field label="Account">
        <select onChange={(e) => setAccount((e.target as HTMLSelectElement).value)}>
          {(accounts ?? []).map((a) => (
            <option value={a.id} selected={a.id === account}>{a.name ?? a.username ?? a.id}</option>
          ))}
        </select>
      </Field>
      <Field label="Repository name">
        <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </Field>
      <label class="check">
        <input type="checkbox" checked={priv} onChange={(e) => setPriv((e.target as HTMLInputElement).checked)} /> Private
      </label>
      <ErrorLine message={error} />
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || !name.trim() || !account}>
          {busy ? "Creating…" : "Create"}
        </Button>
      </div>
    </form>
  );
}

export function AddProjectDialog(props: { onClose: () => void; initial?: Tab }) {
  const [tab, setTab] = useState<Tab>(props.initial ?? "clone");
  const tabs: [Tab, string][] = [
    ["clone", "Clone"],
    ["import", "Import folder"],
    ["create", "Create new"],
  ];
  return (
    <Dialog title="Add a project" onClose={props.onClose}>
      <div class="tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button role="tab" aria-selected={tab === id} class={`tab ${tab === id ? "active" : ""}`} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "clone" ? <CloneTab onDone={props.onClose} /> : null}
      {tab === "import" ? <ImportTab onDone={props.onClose} /> : null}
      {tab === "create" ? <CreateTab onDone={props.onClose} /> : null}
    </Dialog>
  );
}
