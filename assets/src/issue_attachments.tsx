// An issue's attachments: each opens on the tracker; where the tracker keeps
// files, a file is attached from the disk and an attachment is deleted
// (after a confirmation), and the list follows what the tracker answered.
// On the web remote the browser's file input picks the file, which travels
// as bytes; on the desktop the open-file dialog picks it and the core reads
// it from the disk itself, whatever its size.
import { useRef, useState } from "preact/hooks";
import { call, callWithFile, isDesktop } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, safeUrl } from "./ui";

export interface IssueAttachment {
  id: string;
  filename: string;
  url: string;
  content_type?: string | null;
  size?: number | null;
}

// The largest file the program takes as bytes from the window or the web
// remote (the file travels whole in one message); on the desktop a larger
// one is attached from its path.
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

  const desktop = isDesktop();

  // Runs one upload; null from `upload` is a pick that was cancelled.
  const attachWith = async (upload: () => Promise<IssueAttachment | null>) => {
    setBusy(true);
    setError(null);
    try {
      const added = await upload();
      if (added) props.onChange([...props.attachments, added]);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const attach = (input: HTMLInputElement) =>
    attachWith(async () => {
      const file = await pickedFile(input, setError);
      if (!file) return null;
      return callWithFile<IssueAttachment>(
        "upload_issue_attachment",
        { projectId: props.projectId, issueId: props.issueId, ...file.fields },
        file.bytes,
      );
    });

  // The desktop's open-file dialog; the core reads the chosen file itself.
  const chooseFile = () =>
    attachWith(async () => {
      const chosen = await call<string | string[] | null>("plugin:dialog|open", {
        options: { title: "Attach a file", multiple: false },
      });
      const filePath = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!filePath) return null;
      return call<IssueAttachment>("upload_issue_attachment_from_path", {
        projectId: props.projectId,
        issueId: props.issueId,
        filePath,
      });
    });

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
          <Button
            onClick={() => (desktop ? void chooseFile() : picker.current?.click())}
            disabled={busy}
            testid="issue-attachment-add"
          >
            {busy ? "Working…" : "Attach a file"}
          </Button>
          {desktop ? null : (
            <input
              ref={picker}
              type="file"
              name="issue-attachment-file"
              hidden
              disabled={busy}
              onChange={(e) => attach(e.target as HTMLInputElement)}
            />
          )}
        </>
      ) : null}
      <ErrorLine message={error} />
    </section>
  );
}
