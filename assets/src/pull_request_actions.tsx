// A session's pull request from the session's head: open one for the
// session's branch (with a proposed title and description to edit), merge it
// on the forge, or merge the session's published work into its parent branch
// here (with a proposed squash message). Work after a merge that did not
// succeed comes back as warnings beside the success, and is shown as such.
// The merge dialog can close the session once merged (the project's
// "close the session on merge" setting is the default, and a choice other
// than it becomes the project's new default): the session is then
// closed here, after the merge (its agent stops and it leaves the list; its
// worktree, ignored files included, its branch and its refs stay), unless
// its worktree holds uncommitted work or a checkpoint not published, which a
// merge of the published work does not carry. A merge on the forge
// names the pull request's head the dialog shows, and the core merges that
// head only: one published since (the agent's own push too) is refused, to
// be reviewed again. An agent that prepares a pull request for a session
// whose pull request is open is shown that one, not a second. For a session
// with an issue, both dialogs offer the status the issue moves to once they
// have succeeded. A request cut off by a lost connection may have run: the
// dialog says so and offers no second try.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isOutcomeUnknown, subscribe } from "./client";
import { messageOf, openSession, refreshSessions, takeAgentRequest, useStore, type Session } from "./store";
import { PullRequestReview, type PullRequestDetail, type PullRequestInfo } from "./pull_requests";
import { Button, Dialog, ErrorLine, Field, Spinner, Warnings } from "./ui";
import { tellDeletionWarnings } from "./deletion_warnings";
import { ExternalCommitsOffer } from "./external_commits";
import { FileList, useUnsavedFiles } from "./panes";
import { AttachFiles, useTextAttachments } from "./text_attachments";
import { IssueStatusField, useIssueStatusChoice } from "./issue_status_choice";
import { CutOffNote } from "./cut_off";
import "./pull_request_actions.css";

interface MergeOutcome {
  commit_id: string | null;
  warnings: string[];
}
interface Prefill {
  title?: string;
  description?: string;
  draft?: boolean;
}

const isOpen = (state: unknown) => typeof state === "string" && /^open(ed)?$/i.test(state);
const checked = (e: Event) => (e.target as HTMLInputElement).checked;
const text = (e: Event) => (e.target as HTMLInputElement | HTMLTextAreaElement).value;

// Resolves when the core says the session's refs push ended, or after `ms`.
function refsPushed(sessionId: string, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      off();
      resolve();
    };
    const timer = setTimeout(done, ms);
    const off = subscribe(
      (event, payload: any) => {
        if (event === "session:refs_push_status" && (payload?.sessionId === sessionId || payload?.session_id === sessionId)) done();
      },
      ["session:refs_push_status"],
    );
  });
}

function CreatePullRequestDialog(props: { session: Session; prefill: Prefill | null; onClose: () => void }) {
  const s = props.session;
  const [title, setTitle] = useState(props.prefill?.title ?? "");
  const [description, setDescription] = useState(props.prefill?.description ?? "");
  const [base, setBase] = useState(s.base_branch || "main");
  const [draft, setDraft] = useState(props.prefill?.draft ?? false);
  const [proposing, setProposing] = useState(!props.prefill);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [created, setCreated] = useState<PullRequestInfo | null>(null);
  // The opening was cut off: the pull request may be open.
  const [cutOff, setCutOff] = useState<string | null>(null);
  // What the worktree holds that no checkpoint has yet: a pull request
  // publishes a checkpoint, so these are saved in one first. Until they are
  // known nothing opens, or the pull request could lack them.
  const read = useUnsavedFiles(s.id);
  const [savedFirst, setSavedFirst] = useState(0);
  const unsaved = savedFirst ? [] : read.files;
  const [stage, setStage] = useState<string | null>(null);
  // Files linked from the description, uploaded for the project's forge account.
  const descriptionFiles = useTextAttachments({ projectId: s.project_id, context: "pull_request", scope: s.id, setText: setDescription, sending: busy });
  const issueStatus = useIssueStatusChoice(s, "create_pr");

  // The proposal fills only what the user has not typed yet.
  useEffect(() => {
    if (props.prefill) return;
    let live = true;
    call<{ title: string; description: string }>("generate_pr_autofill", { sessionId: s.id })
      .then((fill) => {
        if (!live) return;
        setTitle((t) => t || fill.title);
        setDescription((d) => d || fill.description);
      })
      .catch((e) => live && setError(`No proposal: ${messageOf(e)}`))
      .finally(() => live && setProposing(false));
    return () => {
      live = false;
    };
  }, [s.id]);

  const openPullRequest = async () => {
    // An upload under way has its link to put into the description first.
    if (unsaved === null || descriptionFiles.running > 0) return;
    setBusy(true);
    setError(null);
    try {
      if (unsaved.length > 0) {
        setStage("Saving a checkpoint of the unsaved work…");
        // A saved checkpoint's refs go to origin right after it; the publish
        // pushes some of the same refs, which origin refuses while the other
        // push holds them: it waits for that push to end (or a while).
        const pushed = refsPushed(s.id, 20000);
        await call("create_session_checkpoint", { sessionId: s.id, title: title.trim() });
        setSavedFirst(unsaved.length);
        setStage("Sending the checkpoint…");
        await pushed;
      }
      setStage("Publishing and opening…");
      const pr = await call<PullRequestInfo>("create_pull_request", {
        request: { session_id: s.id, title: title.trim(), description, base_branch: base.trim(), draft, target_checkpoint_id: "" },
      });
      setStage("Moving the issue…");
      const notMoved = await issueStatus.apply();
      setCreated(notMoved ? { ...pr, warnings: [...(pr.warnings ?? []), notMoved] } : pr);
      void refreshSessions();
    } catch (err) {
      if (isOutcomeUnknown(err)) setCutOff(messageOf(err));
      else setError(messageOf(err));
    } finally {
      setBusy(false);
      setStage(null);
    }
  };

  return (
    <Dialog title="Open a pull request" onClose={props.onClose} wide>
      {cutOff ? (
        <CutOffNote message={cutOff} shows="A pull request it opened shows in the session's head once the workspace is reached again." onClose={props.onClose} />
      ) : created ? (
        <div class="pr-outcome" data-testid="pr-created">
          <div class="ok-line">
            Pull request{" "}
            {created.url.startsWith("https://") ? (
              <a href={created.url} target="_blank" rel="noreferrer">
                #{created.number}
              </a>
            ) : (
              `#${created.number}`
            )}{" "}
            opened from {created.head_branch} into {created.base_branch}.
          </div>
          <Warnings warnings={created.warnings ?? []} testid="pr-warning" />
          {savedFirst ? (
            <p class="muted small" data-testid="pr-saved-first">
              The {savedFirst} unsaved file{savedFirst === 1 ? " was" : "s were"} saved in a checkpoint first.
            </p>
          ) : null}
          <div class="row end">
            <Button kind="primary" onClick={props.onClose}>
              Close
            </Button>
          </div>
        </div>
      ) : (
        <form
          class="pr-actions-form"
          onSubmit={(e) => {
            e.preventDefault();
            void openPullRequest();
          }}
          data-testid="create-pr-form"
        >
          <p class="field-hint">
            The session is published to <span class="mono">{s.branch_name ?? "its branch"}</span> first; the pull request is
            opened from there.
          </p>
          {unsaved && unsaved.length > 0 ? (
            <div class="note" data-testid="pr-unsaved">
              <p>
                {unsaved.length} file{unsaved.length === 1 ? " holds" : "s hold"} work that is in no checkpoint yet. Opening the pull request saves a
                checkpoint of {unsaved.length === 1 ? "it" : "them"} first:
              </p>
              <FileList files={unsaved} class="mono small" />
            </div>
          ) : null}
          <ErrorLine
            message={read.error && !savedFirst ? `The worktree's unsaved files could not be read: ${read.error}` : null}
            next={
              <Button kind="ghost" onClick={read.reload}>
                Read it again
              </Button>
            }
          />
          <Field label="Title">
            <input value={title} onInput={(e) => setTitle(text(e))} data-testid="pr-title" />
          </Field>
          <Field label="Description" hint={proposing ? "Proposing a description from the session's commits…" : undefined}>
            <textarea {...descriptionFiles.areaProps} value={description} onInput={(e) => setDescription(text(e))} data-testid="pr-description" />
          </Field>
          <AttachFiles attach={descriptionFiles} name="pr-description-file" testid="pr-description-attach" />
          <Field label="Into branch">
            <input value={base} onInput={(e) => setBase(text(e))} class="mono" data-testid="pr-base" />
          </Field>
          <label class="check">
            <input type="checkbox" checked={draft} onChange={(e) => setDraft(checked(e))} /> Open as a draft
          </label>
          <IssueStatusField choice={issueStatus} />
          <ErrorLine message={error} />
          <ExternalCommitsOffer sessionId={s.id} failed={error} retryLabel="open the pull request" retry={openPullRequest} imported={setError} />
          <div class="row end">
            {busy ? <Spinner /> : null}
            <Button kind="primary" type="submit" disabled={busy || proposing || descriptionFiles.running > 0 || unsaved === null || !title.trim() || !base.trim()} testid="pr-submit">
              {descriptionFiles.running > 0 && !busy
                ? "Uploading…"
                : busy ? stage ?? "Publishing and opening…" : unsaved && unsaved.length > 0 ? "Save a checkpoint and open" : "Open pull request"}
            </Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

type MergeMode = "pull_request" | "parent";

// Closes the session after its merge; a reason it stays open instead.
async function closeMergedSession(sessionId: string): Promise<string | null> {
  try {
    const safety = await call<{
      has_uncommitted_changes: boolean;
      uncommitted_file_count: number;
      has_unpublished_checkpoint?: boolean;
    }>("check_session_deletion_safety", { sessionId });
    if (safety.has_uncommitted_changes) {
      const n = safety.uncommitted_file_count;
      return `The session was kept open: ${n} ${n === 1 ? "file" : "files"} in its worktree ${n === 1 ? "is" : "are"} not committed, and the merge did not carry them.`;
    }
    if (safety.has_unpublished_checkpoint) {
      return "The session was kept open: its newest checkpoint was not published, and the merge did not carry it.";
    }
    await call("close_session", { sessionId });
    return null;
  } catch (e) {
    return `The session could not be closed: ${messageOf(e)}`;
  }
}

function MergeDialog(props: { session: Session; mode: MergeMode; onClose: () => void }) {
  const s = props.session;
  const mode = props.mode;
  // The project's choices from earlier merges; squashing and deleting the
  // branch stay on until the user turns them off once.
  const project = useStore((st) => st.projects.find((p) => p.id === s.project_id));
  const closeOnMerge = project?.close_session_on_merge === true;
  const squashOnMerge = !(project?.squash_on_merge_push_preference_set === true && project.squash_on_merge_push === false);
  const deleteOnMerge = project?.delete_branch_on_merge !== false;
  const [squash, setSquash] = useState(squashOnMerge);
  const [deleteBranch, setDeleteBranch] = useState(deleteOnMerge);
  const [closeSession, setCloseSession] = useState(closeOnMerge);
  const issueStatus = useIssueStatusChoice(s, mode === "pull_request" ? "merge_pr" : "merge_push");
  const [base, setBase] = useState(s.base_branch || "main");
  const [message, setMessage] = useState("");
  const [proposing, setProposing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<MergeOutcome | null>(null);
  // The merge was cut off: it may have been made.
  const [cutOff, setCutOff] = useState<string | null>(null);
  // Why the close choice was not kept as the project's default, after a failed merge.
  const [unkept, setUnkept] = useState<string | null>(null);
  // The pull request's head as the forge has it when the dialog opens: the
  // one shown, and the only one the merge may take.
  const [head, setHead] = useState<string | null>(null);
  const [headError, setHeadError] = useState<string | null>(null);
  const [headRead, setHeadRead] = useState(0);
  useEffect(() => {
    if (mode !== "pull_request" || typeof s.pr_number !== "number") return;
    let live = true;
    setHead(null);
    setHeadError(null);
    call<PullRequestDetail>("get_pull_request_detail", { projectId: s.project_id, prNumber: s.pr_number })
      .then((d) => live && setHead(d.head_sha))
      .catch((e) => live && setHeadError(`The pull request's head could not be read: ${messageOf(e)}`));
    return () => {
      live = false;
    };
  }, [s.id, s.pr_number, mode, headRead]);

  const propose = async () => {
    setProposing(true);
    setError(null);
    try {
      const suggestion = await call<{ message: string; generated: boolean }>("generate_squash_message", { sessionId: s.id });
      setMessage(suggestion.message);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setProposing(false);
    }
  };
  // A squash into the parent starts from a proposed message.
  useEffect(() => {
    if (mode === "parent" && squash && !message) void propose();
  }, [squash]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setUnkept(null);
    // A choice other than the project's default becomes its default, so the
    // next merge dialog opens with it; the merge goes ahead either way.
    const update: Record<string, boolean> = {};
    const changed: string[] = [];
    if (closeSession !== closeOnMerge) {
      update.close_session_on_merge = closeSession;
      changed.push(`${closeSession ? "Closing the session" : "Keeping the session open"} after merging`);
    }
    if (squash !== squashOnMerge) {
      update.squash_on_merge_push = squash;
      changed.push(squash ? "Squashing" : "Not squashing");
    }
    if (mode === "pull_request" && deleteBranch !== deleteOnMerge) {
      update.delete_branch_on_merge = deleteBranch;
      changed.push(`${deleteBranch ? "Deleting" : "Keeping"} the branch`);
    }
    const remembered =
      changed.length === 0
        ? Promise.resolve(null)
        : call("update_project", { id: s.project_id, update }).then(
            () => null,
            (err) =>
              `${changed.join(", ")} ${changed.length === 1 ? "was" : "were"} not saved as the project's ${changed.length === 1 ? "default" : "defaults"}: ${messageOf(err)}`,
          );
    try {
      const result =
        mode === "pull_request"
          ? await call<MergeOutcome>("merge_pull_request", { sessionId: s.id, deleteBranch, squash, closeSession, expectedHead: head })
          : await call<MergeOutcome>("merge_to_parent", {
              sessionId: s.id,
              baseBranch: base.trim(),
              squash,
              squashMessage: squash ? message : null,
            });
      const notMoved = await issueStatus.apply();
      const kept = closeSession ? await closeMergedSession(s.id) : null;
      const notKept = await remembered;
      const undone = [...(result.warnings ?? []), ...(notMoved ? [notMoved] : []), ...(kept ? [kept] : []), ...(notKept ? [notKept] : [])];
      if (closeSession && kept === null) {
        // The session's view goes with it: what the merge left undone is
        // shown where the user lands.
        tellDeletionWarnings(undone);
        openSession(null);
        void refreshSessions();
        props.onClose();
        return;
      }
      setOutcome({ ...result, warnings: undone });
      void refreshSessions();
    } catch (err) {
      if (isOutcomeUnknown(err)) setCutOff(messageOf(err));
      else setError(messageOf(err));
      const notKept = await remembered;
      if (notKept) setUnkept(notKept);
    } finally {
      setBusy(false);
    }
  };

  const parentBase = base.trim() || "the base";
  return (
    <Dialog title={mode === "pull_request" ? `Merge pull request #${String(s.pr_number)}` : "Merge to parent"} onClose={props.onClose} wide>
      {cutOff ? (
        <CutOffNote
          message={cutOff}
          shows={mode === "pull_request" ? "The pull request's state shows in the session's head once the workspace is reached again." : `Look at ${parentBase} before merging again: the merge may be there already.`}
          onClose={props.onClose}
        >
          <Warnings warnings={unkept ? [unkept] : []} testid="merge-warning" />
        </CutOffNote>
      ) : outcome ? (
        <div class="pr-outcome" data-testid="merge-done">
          <div class="ok-line">
            {mode === "pull_request"
              ? `Pull request #${String(s.pr_number)} merged.`
              : `Merged into ${parentBase}${outcome.commit_id ? ` at ${outcome.commit_id.slice(0, 7)}` : ""}.`}
          </div>
          <Warnings warnings={outcome.warnings ?? []} testid="merge-warning" />
          <div class="row end">
            <Button kind="primary" onClick={props.onClose}>
              Close
            </Button>
          </div>
        </div>
      ) : (
        <form class="pr-actions-form" onSubmit={(e) => void submit(e)} data-testid="merge-form">
          <p class="field-hint">
            {mode === "pull_request"
              ? "The forge merges the pull request; the project's repository then fetches the merged base."
              : "What the session last published is merged into the parent branch here, then pushed."}
          </p>
          {mode === "pull_request" ? (
            head ? (
              <p class="small" data-testid="merge-head" title={head}>
                Merges the pull request's head <span class="mono">{head.slice(0, 12)}</span>, as shown here: if the session publishes again
                first, the merge is refused, to be reviewed again.
              </p>
            ) : (
              <ErrorLine
                message={headError}
                next={
                  <Button kind="ghost" onClick={() => setHeadRead((n) => n + 1)}>
                    Read it again
                  </Button>
                }
              />
            )
          ) : null}
          {mode === "parent" ? (
            <Field label="Parent branch" hint="Origin's copy only moves forward: a branch someone else moved is not overwritten.">
              <input value={base} onInput={(e) => setBase(text(e))} class="mono" data-testid="merge-base" />
            </Field>
          ) : null}
          <label class="check">
            <input type="checkbox" checked={squash} onChange={(e) => setSquash(checked(e))} data-testid="merge-squash" /> Squash
            into one commit
          </label>
          {mode === "pull_request" ? (
            <label class="check">
              <input type="checkbox" checked={deleteBranch} onChange={(e) => setDeleteBranch(checked(e))} data-testid="merge-delete-branch" />{" "}
              Delete the branch
              afterwards
            </label>
          ) : null}
          <label class="check">
            <input type="checkbox" checked={closeSession} onChange={(e) => setCloseSession(checked(e))} data-testid="merge-close-session" />{" "}
            Close the session after merging
          </label>
          <IssueStatusField choice={issueStatus} />
          {mode === "parent" && squash ? (
            <Field label="Squash commit message">
              <textarea value={message} onInput={(e) => setMessage(text(e))} data-testid="squash-message" />
              <div class="row">
                <Button kind="ghost" onClick={() => void propose()} disabled={proposing}>
                  {proposing ? "Proposing…" : "Propose a message"}
                </Button>
              </div>
            </Field>
          ) : null}
          <ErrorLine message={error} />
          <Warnings warnings={unkept ? [unkept] : []} testid="merge-warning" />
          <div class="row end">
            {busy ? <Spinner /> : null}
            <Button kind="primary" type="submit" testid="merge-submit"
              disabled={busy || (mode === "pull_request" && !head) || (mode === "parent" && (!base.trim() || (squash && !message.trim())))}>
              {busy ? "Merging…" : mode === "pull_request" ? "Merge pull request" : `Merge into ${parentBase}`}
            </Button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

// The head's buttons: "Create pull request" while the session has a branch
// and no open pull request (one merged or closed does not stand in the way
// of the next, as the core has it), "Merge" while its pull request is open,
// "Merge to parent" always.
export function SessionPullRequestActions(props: { session: Session }) {
  const s = props.session;
  const [creating, setCreating] = useState<{ prefill: Prefill | null } | null>(null);
  const [merging, setMerging] = useState<MergeMode | null>(null);
  // The session's open pull request, shown instead of opening a second one.
  const [showing, setShowing] = useState<number | null>(null);
  const hasPr = typeof s.pr_number === "number";

  // The integrate key opens the step the session's state calls for: the
  // merge of its open pull request, else a pull request for its branch,
  // else the merge into its parent. Each asks before it acts.
  // A read-only session's branch is gone here and on origin: it takes no
  // new pull request.
  const branch = !!s.branch_name && s.closed !== true;
  const latest = useRef({ hasPr, open: isOpen(s.pr_state), branch, number: s.pr_number });
  latest.current = { hasPr, open: isOpen(s.pr_state), branch, number: s.pr_number };
  useEffect(() => {
    const integrate = () => {
      const now = latest.current;
      if (now.hasPr && now.open) setMerging("pull_request");
      else if (now.branch) setCreating({ prefill: null });
      else setMerging("parent");
    };
    window.addEventListener("quaverlin:integrate", integrate);
    return () => window.removeEventListener("quaverlin:integrate", integrate);
  }, [s.id]);

  // An agent that prepared the pull request opens the dialog with its texts,
  // or, when the session's pull request is open already, shows that one;
  // one that prepared a merge (a project that merges without pull requests)
  // opens the merge into the parent, which still asks before it merges. The
  // request waits in the store until the session is shown: one prepared
  // while another session was open opens once this one is.
  const preparedPr = useStore((st) => st.agentRequests[s.id]?.pull_request);
  const preparedMerge = useStore((st) => st.agentRequests[s.id]?.merge);
  useEffect(() => {
    const p = takeAgentRequest(s.id, "pull_request");
    if (!p) return;
    const now = latest.current;
    if (now.hasPr && now.open && typeof now.number === "number") setShowing(now.number);
    else setCreating({ prefill: { title: p.title, description: p.description, draft: p.draft } });
  }, [s.id, preparedPr]);
  useEffect(() => {
    if (takeAgentRequest(s.id, "merge")) setMerging("parent");
  }, [s.id, preparedMerge]);

  return (
    <>
      {branch && !(hasPr && isOpen(s.pr_state)) ? (
        <Button onClick={() => setCreating({ prefill: null })} title="Open a pull request for the session's branch" testid="open-pr">
          Create pull request
        </Button>
      ) : null}
      {hasPr && isOpen(s.pr_state) ? (
        <Button onClick={() => setMerging("pull_request")} title="Merge the session's pull request on its forge" testid="merge-pr">
          Merge
        </Button>
      ) : null}
      <Button onClick={() => setMerging("parent")} title="Merge the session's published work into its parent branch" testid="merge-parent">
        Merge to parent
      </Button>
      {creating ? <CreatePullRequestDialog session={s} prefill={creating.prefill} onClose={() => setCreating(null)} /> : null}
      {merging ? <MergeDialog session={s} mode={merging} onClose={() => setMerging(null)} /> : null}
      {showing !== null ? <PullRequestReview projectId={s.project_id} number={showing} onClose={() => setShowing(null)} /> : null}
    </>
  );
}
