// An issue's attachments: each opens on the tracker; where the tracker keeps
// files, a file is attached from the disk and an attachment is deleted
// (after a confirmation), and the list follows what the tracker answered.
import { useRef, useState } from "preact/hooks";
import { call, callWithFile } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, safeUrl } from "./ui";

export interface IssueAttachment {
  id: string;
  filename: string;
  url: string;
  content_type?: string | null;
  size?: number | null;
}

// The largest file the program takes from the window or the web remote (the
// file travels whole in one message).
export const maxAttachmentBytes = () => 10 * 1024 * 1024;

export function sizeText(size: number | null | undefined): string {
  if (size == null) return "";
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
  return `${(size / (1024 * 1024)).toFixed(1)} MB`;
}

// The file picked in `input` (the picker is emptied for the next pick) as the
// fields the upload commands take and its bytes; null when none was picked or
// it is too large (then `setError` says so).
async function pickedFile(
  input: HTMLInputElement,
  setError: (message: string) => void,
): Promise<{ fields: { fileName: string; contentType: string }; bytes: Uint8Array } | null> {
  const file = input.files?.[0];
  input.value = "";
  if (!file) return null;
  if (file.size > maxAttachmentBytes()) {
    setError(`${file.name} is larger than ${sizeText(maxAttachmentBytes())}; attach a smaller file.`);
    return null;
  }
  return {
    fields: { fileName: file.name, contentType: file.type || "application/octet-stream" },
    bytes: new Uint8Array(await file.arrayBuffer()),
  };
}

export function IssueAttachments(props: {
  projectId: string;
  issueId: string;
  attachments: IssueAttachment[];
  canAttach: boolean;
  onChange: (attachments: IssueAttachment[]) => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);

  const attach = async (input: HTMLInputElement) => {
    setBusy(true);
    setError(null);
    try {
      const file = await pickedFile(input, setError);
      if (!file) return;
      const added = await callWithFile<IssueAttachment>(
        "upload_issue_attachment",
        { projectId: props.projectId, issueId: props.issueId, ...file.fields },
        file.bytes,
      );
      props.onChange([...props.attachments, added]);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (id: string) => {
    setConfirming(null);
    setBusy(true);
    setError(null);
    try {
      await call("delete_issue_attachment", { projectId: props.projectId, issueId: props.issueId, attachmentId: id });
      props.onChange(props.attachments.filter((a) => a.id !== id));
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  if (!props.attachments.length && !props.canAttach) return null;
  return (
    <section class="issue-attachments" data-testid="issue-attachments">
      {props.attachments.length ? (
        <ul>
          {props.attachments.map((a) => (
            <li data-testid="issue-attachment">
              {safeUrl(a.url) ? (
                <a href={safeUrl(a.url)!} target="_blank" rel="noreferrer noopener">
                  {a.filename}
                </a>
              ) : (
                <span>{a.filename}</span>
              )}{" "}
              <span class="muted small">{sizeText(a.size)}</span>
              {props.canAttach ? (
                confirming === a.id ? (
                  <>
                    {" "}
                    <Button kind="danger" onClick={() => remove(a.id)} disabled={busy} testid="issue-attachment-confirm">
                      Delete {a.filename}
                    </Button>
                    <Button kind="ghost" onClick={() => setConfirming(null)}>
                      Keep
                    </Button>
                  </>
                ) : (
                  <Button kind="ghost" onClick={() => setConfirming(a.id)} disabled={busy} testid="issue-attachment-delete">
                    Delete
                  </Button>
                )
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {props.canAttach ? (
        <>
          <Button onClick={() => picker.current?.click()} disabled={busy} testid="issue-attachment-add">
            {busy ? "Working…" : "Attach a file"}
          </Button>
          <input
            ref={picker}
            type="file"
            name="issue-attachment-file"
            hidden
            disabled={busy}
            onChange={(e) => attach(e.target as HTMLInputElement)}
          />
        </>
      ) : null}
      <ErrorLine message={error} />
    </section>
  );
}
