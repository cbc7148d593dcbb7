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
  // The running clone's id, which its Cancel names: another client's clone
  // goes on.
  const [cloneId, setCloneId] = useState<string | null>(null);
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
    const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
    setBusy(true);
    setCloneId(id);
    setError(null);
    setProgress({ stage: "cloning", percent: 0 });
    try {
      const tokenId = picked && picked.url === url.trim() ? picked.tokenId : null;
      const project = await call<{ id: string }>("clone_repository", {
        cloneUrl: url.trim(),
        owner,
        repoName,
        tokenId,
        cloneId: id,
      });
      await refreshProjects();
      if (project?.id) selectProject(project.id);
      props.onDone();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
      setCloneId(null);
      setProgress(null);
    }
  };

  return (
    <form onSubmit={submit} class="stack">
      <Field
        label="Clone URL"
        hint="HTTPS, SSH, or file:// or a local path of a bare repository, naming an owner and a repository; it is cloned into the workspace's own folder."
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
        {busy && cloneId ? (
          <Button kind="ghost" onClick={() => void call("cancel_clone", { cloneId }).catch(() => {})}>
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
  folder_name: string;
}

// A repository to make on a connected forge account: for a new project, or
// for an imported folder that has no origin to publish to.
interface NewRepository {
  account: string;
  workspace: ForgeWorkspace | null;
  projectKey: string | null;
  name: string;
  priv: boolean;
}

const noNewRepository: NewRepository = { account: "", workspace: null, projectKey: null, name: "", priv: true };

// The request's fields for it, by the names both requests share; an empty
// name lets the core take its default.
function newRepositoryRequest(repo: NewRepository) {
  return {
    token_id: repo.account,
    repo_name: repo.name.trim() || null,
    organization: repo.workspace && !repo.workspace.is_personal ? repo.workspace.slug : null,
    is_personal: repo.workspace ? repo.workspace.is_personal : true,
    project_key: repo.projectKey,
    private: repo.priv,
  };
}

// The account, its owner (and Bitbucket project), the name and the
// visibility of a new repository. With `noAccount` the first choice is none.
function NewRepositoryFields(props: {
  accounts: AccountInfo[];
  value: NewRepository;
  onChange: (change: Partial<NewRepository>) => void;
  noAccount?: string;
  namePlaceholder?: string;
}) {
  const account = props.accounts.find((a) => a.id === props.value.account);
  return (
    <>
      <Field label="Account">
        <select name="new-repo-account" onChange={(e) => props.onChange({ account: (e.target as HTMLSelectElement).value })}>
          {props.noAccount !== undefined ? (
            <option value="" selected={!account}>
              {props.noAccount}
            </option>
          ) : null}
          {props.accounts.map((a) => (
            <option value={a.id} selected={a.id === props.value.account}>
              {accountName(a)}
            </option>
          ))}
        </select>
      </Field>
      {account ? (
        <>
          <ScopeLine account={account} />
          <WorkspacePicker account={account} onChange={(workspace, projectKey) => props.onChange({ workspace, projectKey })} />
          <Field label="Repository name">
            <input name="new-repo-name" value={props.value.name} placeholder={props.namePlaceholder} onInput={(e) => props.onChange({ name: (e.target as HTMLInputElement).value })} />
          </Field>
          <label class="check">
            <input type="checkbox" name="new-repo-private" checked={props.value.priv} onChange={(e) => props.onChange({ priv: (e.target as HTMLInputElement).checked })} /> Private
          </label>
        </>
      ) : null}
    </>
  );
}

// Where a new repository goes, in words: "a private repository widget on Octocat (github.com) under team".
function newRepositoryText(repo: NewRepository, accounts: AccountInfo[], fallbackName: string) {
  const account = accounts.find((a) => a.id === repo.account);
  const owner = repo.workspace ? ` under ${repo.workspace.name}` : "";
  return `a new ${repo.priv ? "private" : "public"} repository ${repo.name.trim() || fallbackName} on ${account ? accountName(account) : "the account"}${owner}`;
}

// What importing this folder will do, said before the click; `blocked` when
// the import cannot work as the folder stands. A folder without origin gets
// a new repository on the chosen account (`creating`), which becomes its
// origin; without one chosen, it has nowhere to publish.
function importPlan(
  analysis: FolderAnalysis | null,
  push: boolean,
  repo: NewRepository,
  accounts: AccountInfo[],
): { text: string; blocked: boolean; creating: boolean } | null {
  if (!analysis) return null;
  if (!analysis.is_git_repo) {
    if (!accounts.length) return null;
    return {
      text: repo.account
        ? `If the folder is empty, its project starts from ${newRepositoryText(repo, accounts, analysis.folder_name)}. Any other folder must be a git repository first (git init, then commit its files).`
        : "This folder holds no git repository. An empty folder can start a project from a new repository on a connected account: choose one below. Any other folder must be a git repository first (git init, then commit its files).",
      blocked: false,
      creating: Boolean(repo.account),
    };
  }
  if (!analysis.has_remote) {
    if (repo.account) {
      return {
        text:
          `This repository has no remote "origin": ${newRepositoryText(repo, accounts, analysis.folder_name)} becomes its project's origin, and the current branch is pushed there. ` +
          "Your folder is not changed and gets no remote.",
        blocked: false,
        creating: true,
      };
    }
    return {
      text:
        'This repository has no remote "origin", so its project would have nowhere to publish its sessions. ' +
        "Add one first (git remote add origin <URL>, or the path of a bare repository), then import it, or " +
        (accounts.length ? "choose an account below to make a new repository for it." : "connect an account in Settings so a new repository can be made for it."),
      blocked: true,
      creating: false,
    };
  }
  if (!analysis.project_folder) {
    return {
      text: `Its origin ${analysis.remote_url ?? ""} names no owner and repository, so the workspace cannot give it a folder.`,
      blocked: true,
      creating: false,
    };
  }
  return {
    text:
      `The workspace copies this repository's committed history into ${analysis.project_folder}` +
      (push ? ` and pushes the current branch to ${analysis.remote_url}` : `; nothing is pushed to ${analysis.remote_url}`) +
      ". Your folder is not changed: work that is not committed stays there and is not part of the project.",
    blocked: false,
    creating: false,
  };
}

function ImportTab(props: { onDone: () => void; accounts: AccountInfo[] }) {
  const [path, setPath] = useState("");
  const [name, setName] = useState("");
  const [analysis, setAnalysis] = useState<FolderAnalysis | null>(null);
  const [push, setPush] = useState(false);
  const [repo, setRepo] = useState<NewRepository>(noNewRepository);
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
  // Only a folder without origin can take a new repository.
  const offersRepository = Boolean(analysis && !analysis.has_remote && props.accounts.length);
  const plan = importPlan(analysis, push, offersRepository ? repo : noNewRepository, props.accounts);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const request = {
        path: path.trim(),
        name: name.trim() || null,
        ...(plan?.creating ? newRepositoryRequest(repo) : { push_branches: push }),
      };
      const project = await call<{ id: string }>("import_project", { request });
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
      <Field label="Folder" hint="A git repository on the machine that runs the workspace, or an empty folder. It is copied, never changed.">
        <input name="import-path" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} spellcheck={false} />
      </Field>
      <Field label="Name (optional)">
        <input name="import-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </Field>
      {plan && !plan.blocked && !plan.creating && analysis?.has_remote ? (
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
      {offersRepository ? (
        <div class="stack" data-testid="import-new-repo">
          <NewRepositoryFields
            accounts={props.accounts}
            value={repo}
            onChange={(change) => setRepo((r) => ({ ...r, ...change }))}
            noAccount="Choose an account…"
            namePlaceholder={analysis?.folder_name}
          />
        </div>
      ) : null}
      <ErrorLine message={error} />
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || !path.trim() || Boolean(plan?.blocked)} testid="import-submit">
          {busy ? "Importing…" : "Import"}
        </Button>
      </div>
    </form>
  );
}

function CreateTab(props: { onDone: () => void; accounts: AccountInfo[] }) {
  const [picked, setRepo] = useState<NewRepository>(noNewRepository);
  // The list arrives after the first draw: the first account until one is picked.
  const repo = { ...picked, account: picked.account || props.accounts[0]?.id || "" };
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await call("create_new_project", { request: newRepositoryRequest(repo) });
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
      <NewRepositoryFields accounts={props.accounts} value={repo} onChange={(change) => setRepo((r) => ({ ...r, ...change }))} />
      <ErrorLine message={error} />
      <div class="row end">
        <Button kind="primary" type="submit" disabled={busy || !repo.name.trim() || !repo.account}>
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
      {tab === "import" ? <ImportTab onDone={props.onClose} accounts={accounts} /> : null}
      {tab === "create" ? <CreateTab onDone={props.onClose} accounts={accounts} /> : null}
    </Dialog>
  );
}
