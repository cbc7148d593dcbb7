// Adding a project: by clone URL (with the core's progress), by importing a
// folder, or by creating a repository on a connected forge account.
import { useEffect, useState } from "preact/hooks";
import { call, subscribe } from "./client";
import { messageOf, refreshProjects, selectProject } from "./store";
import { Button, Dialog, ErrorLine, Field, Progress, Tabs } from "./ui";
import { AccountRepoPicker, type AccountInfo, type ForgeWorkspace, ScopeLine, WorkspacePicker, accountName, isForgeAccount, useAccounts } from "./accounts";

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
  // The account a repository was picked from signs the clone in; a URL typed
  // by hand goes with the one account saved for its host (the core's choice).
  const [picked, setPicked] = useState<{ url: string; tokenId: string } | null>(null);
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
      const tokenId = picked && picked.url === url.trim() ? picked.tokenId : null;
      const project = await call<{ id: string }>("clone_repository", { cloneUrl: url.trim(), owner, repoName, tokenId });
      await refreshProjects();
      if (project?.id) selectProject(project.id);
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
      <Field
        label="Clone URL"
        hint="HTTPS, SSH, file:// or a local path naming an owner and a repository; it is cloned into the workspace's own folder."
      >
        <input
          name="clone-url"
          value={url}
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
          placeholder="https://example.com/team/project.git"
          autocomplete="off"
          spellcheck={false}
        />
      </Field>
      <AccountRepoPicker
        onPick={(cloneUrl, tokenId) => {
          setUrl(cloneUrl);
          setPicked({ url: cloneUrl, tokenId });
        }}
      />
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

// What the core tells about a folder before it is imported.
interface FolderAnalysis {
  is_git_repo: boolean;
  has_remote: boolean;
  remote_url: string | null;
  project_folder: string | null;
}

// What importing this folder will do, said before the click; `blocked` when
// the import cannot work as the folder stands.
function importPlan(analysis: FolderAnalysis | null, push: boolean): { text: string; blocked: boolean } | null {
  if (!analysis || !analysis.is_git_repo) return null;
  if (!analysis.has_remote) {
    return {
      text:
        'This repository has no remote "origin", so its project would have nowhere to publish its sessions. ' +
        "Add one first (git remote add origin <URL>, or the path of another repository), then import it.",
      blocked: true,
    };
  }
  if (!analysis.project_folder) {
    return {
      text: `Its origin ${analysis.remote_url ?? ""} names no owner and repository, so the workspace cannot give it a folder.`,
      blocked: true,
    };
  }
  return {
    text:
      `The workspace copies this repository's committed history into ${analysis.project_folder}` +
      (push ? ` and pushes the current branch to ${analysis.remote_url}` : `; nothing is pushed to ${analysis.remote_url}`) +
      ". Your folder is not changed: work that is not committed stays there and is not part of the project.",
    blocked: false,
  };
}

function ImportTab(props: { onDone: () => void }) {
  const [path, setPath] = useState("");
  const [name, setName] = useState("");
  const [analysis, setAnalysis] = useState<FolderAnalysis | null>(null);
  const [push, setPush] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const folder = path.trim();
    setAnalysis(null);
    if (!folder) return;
    let current = true;
    const timer = setTimeout(() => {
      call<FolderAnalysis>("analyze_folder", { path: folder })
        .then((found) => current && setAnalysis(found))
        .catch(() => {});
    }, 250);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [path]);
  const plan = importPlan(analysis, push);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const project = await call<{ id: string }>("import_project", { request: { path: path.trim(), name: name.trim() || null, push_branches: push } });
      await refreshProjects();
      if (project?.id) selectProject(project.id);
      props.onDone();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit} class="stack">
      <Field label="Folder" hint="A git repository on the machine that runs the workspace. It is copied, never changed.">
        <input name="import-path" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} spellcheck={false} />
      </Field>
      <Field label="Name (optional)">
        <input name="import-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </Field>
      {plan && !plan.blocked ? (
        <label class="check">
          <input type="checkbox" name="import-push" checked={push} onChange={(e) => setPush((e.target as HTMLInputElement).checked)} /> Push the
          current branch to {analysis?.remote_url} now
        </label>
      ) : null}
      {plan ? (
        <p class="muted" data-testid="import-plan">
          {plan.text}
        </p>
      ) : null}
      <ErrorLine message={error} />
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || !path.trim() || Boolean(plan?.blocked)}>
          {busy ? "Importing…" : "Import"}
        </Button>
      </div>
    </form>
  );
}

function CreateTab(props: { onDone: () => void; accounts: AccountInfo[] }) {
  const accounts = props.accounts;
  const [picked, setAccount] = useState("");
  // The list arrives after the first draw: the first account until one is picked.
  const account = picked || accounts[0]?.id || "";
  const [target, setTarget] = useState<{ workspace: ForgeWorkspace | null; projectKey: string | null }>({ workspace: null, projectKey: null });
  const [name, setName] = useState("");
  const [priv, setPriv] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await call("create_new_project", {
        request: {
          token_id: account,
          repo_name: name.trim(),
          organization: target.workspace && !target.workspace.is_personal ? target.workspace.slug : null,
          is_personal: target.workspace ? target.workspace.is_personal : true,
          project_key: target.projectKey,
          private: priv,
        },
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
          {accounts.map((a) => (
            <option value={a.id} selected={a.id === account}>{accountName(a)}</option>
          ))}
        </select>
      </Field>
      {accounts.find((a) => a.id === account) ? <ScopeLine account={accounts.find((a) => a.id === account)!} /> : null}
      {accounts.find((a) => a.id === account) ? (
        <WorkspacePicker account={accounts.find((a) => a.id === account)!} onChange={(workspace, projectKey) => setTarget({ workspace, projectKey })} />
      ) : null}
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

// Creating a repository needs a connected forge account: without one the
// tab is not offered at all.
function useForgeAccounts(): AccountInfo[] {
  return (useAccounts().accounts ?? []).filter(isForgeAccount);
}

export function AddProjectDialog(props: { onClose: () => void; initial?: Tab }) {
  const accounts = useForgeAccounts();
  const [chosen, setTab] = useState<Tab>(props.initial ?? "clone");
  const tabs: [Tab, string][] = [
    ["clone", "Clone"],
    ["import", "Import folder"],
    ...(accounts.length > 0 ? ([["create", "Create new"]] as [Tab, string][]) : []),
  ];
  const tab = tabs.some(([id]) => id === chosen) ? chosen : "clone";
  return (
    <Dialog title="Add a project" onClose={props.onClose}>
      <Tabs tabs={tabs} active={tab} onPick={setTab} />
      {tab === "clone" ? <CloneTab onDone={props.onClose} /> : null}
      {tab === "import" ? <ImportTab onDone={props.onClose} /> : null}
      {tab === "create" ? <CreateTab onDone={props.onClose} accounts={accounts} /> : null}
    </Dialog>
  );
}
