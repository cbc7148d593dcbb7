// Files attached to a text being written (a pull request's description, an
// issue's description or comment): each goes to the project's upload place
// (GitLab's uploads, or the account's storage provider) and the link the
// core answers goes into the text at the cursor, as a paragraph of its own.
// Files dropped or pasted into the text, or picked in the browser's file
// input on the web remote, travel as bytes, one upload each, sent side by
// side. On the desktop the open-file dialog picks them instead: the core
// reads each chosen file from the disk itself, one after another, whatever
// its size.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, callWithFile, isDesktop } from "./client";
import { maxAttachmentBytes, sizeText } from "./issue_attachments";
import { messageOf } from "./store";
import { Button, ErrorLine } from "./ui";

export type AttachmentContext = "pull_request" | "issue";

interface UploadResult {
  markdown: string;
  url: string;
  file_name: string;
}

// The extensions whose type the core knows from a file's name, in the groups
// the open-file dialog offers.
export const attachmentFilters = [
  { name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] },
  { name: "Videos", extensions: ["mp4", "webm", "mov"] },
  { name: "Documents", extensions: ["pdf", "txt", "md", "csv", "log"] },
];
const acceptedExtensions = attachmentFilters.flatMap((f) => f.extensions.map((e) => `.${e}`)).join(",");

// `text` with `markdown` in place of its characters from `start` to `end`, set
// off from the text around it by a blank line, and where the cursor goes after it.
export function withInserted(text: string, start: number, end: number, markdown: string) {
  const before = text.slice(0, start);
  const after = text.slice(end);
  const head = before.trim() ? `${before.trimEnd()}\n\n` : "";
  const tail = after.trim() ? `\n\n${after.trimStart()}` : "";
  return { text: head + markdown + tail, cursor: head.length + markdown.length };
}

const lastName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

export interface TextAttachments {
  // Spread onto the text area: it takes dropped and pasted files.
  areaProps: {
    ref: { current: HTMLTextAreaElement | null };
    onDragOver: (e: DragEvent) => void;
    onDrop: (e: DragEvent) => void;
    onPaste: (e: ClipboardEvent) => void;
  };
  running: number;
  // The text is being sent: no upload starts.
  sending: boolean;
  errors: string[];
  sendFiles: (files: File[]) => void;
  chooseFiles: () => Promise<void>;
}

// `scope` names what the text belongs to (an issue, a session): an answer
// that comes once the text is another's, or gone, is dropped. While
// `sending` (the text is on its way) no upload starts: its link would come
// after the text went. The text's own form sends nothing while `running`.
export function useTextAttachments(props: {
  projectId: string;
  context: AttachmentContext;
  scope?: string;
  sending?: boolean;
  setText: (update: (text: string) => string) => void;
}): TextAttachments {
  const area = useRef<HTMLTextAreaElement | null>(null);
  const [running, setRunning] = useState(0);
  const [errors, setErrors] = useState<string[]>([]);
  const scope = JSON.stringify([props.projectId, props.context, props.scope ?? ""]);
  const current = useRef<string | null>(scope);
  current.current = scope;
  useEffect(() => {
    current.current = scope;
    return () => {
      current.current = null;
    };
  }, [scope]);
  const setText = useRef(props.setText);
  setText.current = props.setText;

  const insert = (markdown: string) => {
    const el = area.current;
    if (!el || !el.isConnected) {
      setText.current((text) => withInserted(text, text.length, text.length, markdown).text);
      return;
    }
    const next = withInserted(el.value, el.selectionStart, el.selectionEnd, markdown);
    el.value = next.text;
    el.setSelectionRange(next.cursor, next.cursor);
    setText.current(() => next.text);
  };
  const failed = (message: string) => setErrors((all) => [...all, message]);
  // Runs one upload; its answer is used only while the text is still the one it was for.
  const run = async (what: () => Promise<UploadResult>, name: string) => {
    const asked = scope;
    setRunning((n) => n + 1);
    try {
      const uploaded = await what();
      if (current.current === asked) insert(uploaded.markdown);
    } catch (e) {
      if (current.current === asked) failed(`${name}: ${messageOf(e)}`);
    } finally {
      setRunning((n) => n - 1);
    }
  };

  const sending = !!props.sending;
  const whileSent = "The text is being sent; attach the files once it is.";
  const sendFiles = (files: File[]) => {
    setErrors([]);
    if (sending) {
      failed(whileSent);
      return;
    }
    for (const file of files) {
      const name = file.name || "file";
      if (file.size > maxAttachmentBytes()) {
        failed(
          `${name} is larger than ${sizeText(maxAttachmentBytes())}; ` +
            (isDesktop() ? "attach it with “Attach files”, which sends it from the disk." : "attach a smaller file."),
        );
        continue;
      }
      void run(
        async () =>
          callWithFile<UploadResult>(
            "upload_attachment",
            { projectId: props.projectId, fileName: name, contentType: file.type || "application/octet-stream", context: props.context },
            new Uint8Array(await file.arrayBuffer()),
          ),
        name,
      );
    }
  };

  // The desktop's open-file dialog; the chosen files are sent one after another.
  const chooseFiles = async () => {
    setErrors([]);
    if (sending) {
      failed(whileSent);
      return;
    }
    const asked = scope;
    let chosen: string[] | string | null;
    try {
      chosen = await call<string[] | string | null>("plugin:dialog|open", {
        options: { title: "Attach files", multiple: true, filters: attachmentFilters },
      });
    } catch (e) {
      failed(messageOf(e));
      return;
    }
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    for (const filePath of paths) {
      if (current.current !== asked) return;
      await run(() => call<UploadResult>("upload_attachment_from_path", { projectId: props.projectId, filePath, context: props.context }), lastName(filePath));
    }
  };

  const hasFiles = (data: DataTransfer | null) => !!data && Array.from(data.types).includes("Files");
  return {
    areaProps: {
      ref: area,
      onDragOver: (e) => {
        if (!hasFiles(e.dataTransfer)) return;
        e.preventDefault();
        e.dataTransfer!.dropEffect = "copy";
      },
      onDrop: (e) => {
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (!files.length) return;
        e.preventDefault();
        sendFiles(files);
      },
      // A paste of text stays the browser's; one that carries files sends them.
      onPaste: (e) => {
        const files = Array.from(e.clipboardData?.files ?? []);
        if (!files.length) return;
        e.preventDefault();
        sendFiles(files);
      },
    },
    running,
    sending,
    errors,
    sendFiles,
    chooseFiles,
  };
}

// The control beside the text: the desktop's open-file dialog, or the
// browser's file input on the web remote (`name` is the input's name), with
// the uploads under way and what failed.
export function AttachFiles(props: { attach: TextAttachments; name: string; testid: string }) {
  const picker = useRef<HTMLInputElement>(null);
  const a = props.attach;
  const desktop = isDesktop();
  return (
    <div class="text-attachments" data-testid={props.testid}>
      <Button
        kind="ghost"
        onClick={() => (desktop ? void a.chooseFiles() : picker.current?.click())}
        disabled={a.running > 0 || a.sending}
        testid={`${props.testid}-add`}
      >
        {a.running > 0 ? `Uploading ${a.running === 1 ? "a file" : `${a.running} files`}…` : "Attach files"}
      </Button>{" "}
      <span class="muted small">or drop or paste them into the text</span>
      {desktop ? null : (
        <input
          ref={picker}
          type="file"
          name={props.name}
          multiple
          accept={acceptedExtensions}
          hidden
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            const files = Array.from(input.files ?? []);
            input.value = "";
            a.sendFiles(files);
          }}
        />
      )}
      {a.errors.map((message) => (
        <ErrorLine message={message} />
      ))}
    </div>
  );
}
