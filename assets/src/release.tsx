// A release of one of the project's branches: the files at the repository's
// root that hold its version (package.json, Cargo.toml, pyproject.toml,
// tauri.conf.json, version.txt) get the new version in one commit on the
// branch, the branch goes to origin, then an annotated tag on it. A release
// starts from what origin has: the core fetches first, and a branch behind
// origin's is not released.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import type { TargetBranch } from "./change_base";
import { messageOf, type Project } from "./store";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";

interface VersionFile {
  path: string;
  version: string;
  format: string;
}

interface RefInfo {
  name: string;
  ref_type: string;
}

// The version that follows: the last number in it, one higher.
export function nextVersion(version: string): string {
  const m = /^(.*?)(\d+)(\D*)$/.exec(version);
  return m ? `${m[1]}${Number(m[2]) + 1}${m[3]}` : version;
}

interface BranchState {
  files: VersionFile[];
  tags: string[];
  ahead: number;
  behind: number;
}

async function readBranch(path: string, branch: string): Promise<BranchState> {
  const [files, refs, comparison] = await Promise.all([
    call<VersionFile[]>("git_detect_version_files", { path, branch }),
    call<RefInfo[]>("git_list_refs", { path }),
    // Full names: a short one stands for origin's copy first.
    call<{ ahead: number; behind: number }>("git_branch_ahead_behind", {
      path,
      source: `refs/heads/${branch}`,
      target: `refs/remotes/origin/${branch}`,
    }),
  ]);
  return {
    files: files ?? [],
    tags: (refs ?? []).filter((r) => r.ref_type === "tag").map((r) => r.name),
    ahead: comparison?.ahead ?? 0,
    behind: comparison?.behind ?? 0,
  };
}

export function ReleaseDialog(props: { project: Project; onClose: () => void }) {
  const path = props.project.path;
  const projectId = props.project.id;
  const [branches, setBranches] = useState<string[] | null>(null);
  const [branch, setBranch] = useState("");
  // null while origin is asked; then "" or why it could not be.
  const [fetchFailure, setFetchFailure] = useState<string | null>(null);
  const [fetched, setFetched] = useState(false);
  const [state, setBranchState] = useState<BranchState | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [version, setVersion] = useState("");
  const [tag, setTag] = useState("");
  const [tagEdited, setTagEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string[]>([]);
  const [reread, setReread] = useState(0);
  // After a failure, what the user asked for stands when the branch is read
  // again: a retry after the version commit goes on with the push and the
  // tag, and does not bump once more.
  const [carry, setCarry] = useState<{ version: string; tag: string } | null>(null);

  useEffect(() => {
    let live = true;
    // Origin first: the fetch brings the project's base branches up to
    // origin's. Without a network the branches stand as they are, and the
    // release is refused below.
    call("git_fetch", { path, projectId })
      .then(
        () => live && setFetchFailure(""),
        (e) => live && setFetchFailure(messageOf(e)),
      )
      .then(() =>
        Promise.all([
          call<TargetBranch[]>("git_list_target_branches", { path }),
          call<[string, string | null]>("git_detect_branches", { path }),
          call<RefInfo[]>("git_list_refs", { path }),
        ]),
      )
      .then(([listed, [development, production], refs]) => {
        if (!live) return;
        // The release commit goes on the project's own branch, which is then
        // pushed: a branch both the project's repository and origin have.
        const local = new Set((refs ?? []).filter((r) => r.ref_type === "local_branch").map((r) => r.name));
        const names = (listed ?? []).filter((b) => !b.is_local_only && local.has(b.name)).map((b) => b.name);
        setBranches(names);
        setBranch(production && names.includes(production) ? production : names.includes(development) ? development : names[0] ?? "");
      })
      .catch((e) => live && setError(messageOf(e)))
      .finally(() => live && setFetched(true));
    return () => {
      live = false;
    };
  }, [path]);

  // What the branch holds, once origin has been asked (or could not be).
  useEffect(() => {
    if (!branch || !fetched) return;
    let live = true;
    setBranchState(null);
    readBranch(path, branch)
      .then((read) => {
        if (!live) return;
        setBranchState(read);
        const first = read.files[0]?.version ?? "";
        setChosen(read.files.filter((f) => f.version === first).map((f) => f.path));
        if (carry) {
          setVersion(carry.version);
          setTag(carry.tag);
          return;
        }
        const next = first ? nextVersion(first) : "";
        setVersion(next);
        if (!tagEdited) setTag(next ? `v${next}` : "");
      })
      .catch((e) => live && setError(messageOf(e)));
    return () => {
      live = false;
    };
  }, [branch, fetched, reread]);

  const files = state?.files ?? [];
  const picked = files.filter((f) => chosen.includes(f.path));
  const versions = [...new Set(picked.map((f) => f.version))];
  const old = versions.length === 1 ? versions[0] : "";
  const bump = picked.length > 0 && version.trim() !== "" && version.trim() !== old;
  // The tag a failed try left here is pushed again on the retry (the core
  // refuses it if it marks another commit).
  const taken = tag.trim() !== "" && tag.trim() !== carry?.tag && (state?.tags ?? []).includes(tag.trim());
  const blocked =
    fetchFailure
      ? `Origin could not be asked for ${branch || "the branch"}, and a release starts from what origin has: ${fetchFailure}`
      : state && state.behind > 0
        ? `Origin's ${branch} has ${state.behind} commit(s) that the project's ${branch} lacks; a release starts from what origin has. Bring ${branch} up to origin's first (Promote…, or a session's merge).`
        : versions.length > 1
          ? `The files chosen hold different versions (${versions.join(", ")}): choose the ones that hold the same.`
          : taken
            ? `The tag ${tag.trim()} is taken: choose another name.`
            : null;

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    const steps: string[] = [];
    const newVersion = version.trim();
    const tagName = tag.trim();
    try {
      if (bump) {
        await call("git_bump_version", {
          path,
          files: picked.map((f) => ({ path: f.path })),
          oldVersion: old,
          newVersion,
          expectedBranch: branch,
          // Refused before the commit, and so before the branch goes to origin.
          ...(tagName ? { tagName } : {}),
        });
        steps.push(`${picked.map((f) => f.path).join(", ")} now hold ${newVersion}, committed on ${branch} (“chore: release v${newVersion}”).`);
      } else if (tagName) {
        // A release that only tags: a name git refuses, or a tag on another
        // commit, stops it before the branch goes to origin.
        await call("git_check_release_tag", { path, tagName, branch });
      }
      await call("push_project_branch", { projectId, branch });
      steps.push(`${branch} is on origin.`);
      if (tagName) {
        await call("git_create_tag", { path, projectId, tagName, message: `Release ${tagName}`, branch });
        steps.push(`The tag ${tagName} marks ${branch}'s tip, on origin too.`);
      }
      setCarry(null);
    } catch (err) {
      setError(messageOf(err));
      setCarry({ version: newVersion, tag: tagName });
    } finally {
      setDone(steps);
      setBusy(false);
      // The dialog shows the branch as it is now: a retry goes on from there.
      setReread((n) => n + 1);
    }
  };

  const toggle = (file: string, on: boolean) => setChosen((list) => (on ? [...list, file] : list.filter((f) => f !== file)));
  const finished = done.length > 0 && !error;
  return (
    <Dialog title={`Release ${props.project.name}`} onClose={props.onClose}>
      <form class="stack" onSubmit={submit} data-testid="release-dialog">
        {branches === null && !error ? <Spinner /> : null}
        {!fetched ? <p class="small muted">Asking origin for its branches…</p> : null}
        {branches && branches.length === 0 ? <p class="muted">Origin has no branch of this project yet.</p> : null}
        {branches && branches.length > 0 ? (
          <Field label="Branch">
            <select name="release-branch" onChange={(e) => setBranch((e.target as HTMLSelectElement).value)}>
              {branches.map((b) => (
                <option value={b} selected={b === branch}>
                  {b}
                </option>
              ))}
            </select>
          </Field>
        ) : null}
        {fetched && branch && !state && !error ? <Spinner /> : null}
        {state ? (
          files.length ? (
            <fieldset class="group" data-testid="release-files">
              <legend>Files that hold the version, on {branch}</legend>
              {files.map((f) => (
                <label class="check" data-testid="release-file">
                  <input type="checkbox" checked={chosen.includes(f.path)} onChange={(e) => toggle(f.path, (e.target as HTMLInputElement).checked)} />{" "}
                  <span class="mono">{f.path}</span> <span class="muted">{f.version}</span>
                </label>
              ))}
            </fieldset>
          ) : (
            <p class="muted" data-testid="release-no-files">
              No file at the root of {branch} holds a version (package.json, Cargo.toml, pyproject.toml, tauri.conf.json or version.txt): the release only
              tags it.
            </p>
          )
        ) : null}
        {state && state.ahead > 0 ? (
          <p class="small warn-text">
            {branch} holds {state.ahead} commit(s) here that origin lacks: they go to origin with the release.
          </p>
        ) : null}
        {state ? (
          <div class="row top">
            {files.length ? (
              <Field label="New version">
                <input
                  value={version}
                  onInput={(e) => {
                    const v = (e.target as HTMLInputElement).value;
                    setVersion(v);
                    // A tag the user has not typed follows the version.
                    if (!tagEdited) setTag(v.trim() ? `v${v.trim()}` : "");
                  }}
                  data-testid="release-version"
                />
              </Field>
            ) : null}
            <Field label="Tag" hint="Empty: no tag.">
              <input
                value={tag}
                onInput={(e) => {
                  setTag((e.target as HTMLInputElement).value);
                  setTagEdited(true);
                }}
                data-testid="release-tag"
              />
            </Field>
          </div>
        ) : null}
        {blocked && !finished ? (
          <p class="warn-text" data-testid="release-blocked">
            {blocked}
          </p>
        ) : null}
        {done.length ? (
          <ul class={finished ? "ok" : ""} role="status" data-testid="release-done">
            {done.map((d) => (
              <li>{d}</li>
            ))}
          </ul>
        ) : null}
        <ErrorLine message={error} />
        <div class="row end">
          <Button onClick={props.onClose}>{finished ? "Close" : "Cancel"}</Button>
          <Button kind="primary" type="submit" disabled={busy || finished || !state || !!blocked || (!bump && !tag.trim() && !carry)} testid="release-submit">
            {busy ? "Releasing…" : "Release"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
