// Creating an issue, or editing one, with the tracker's own form: its fields,
// their kinds and required marks. An edit made against an issue that changed
// on the tracker meanwhile is refused, and both versions are shown; the user
// may then save theirs over the version shown. A description whose plain
// reading leaves out what the tracker holds (formatting, links, images) is
// replaced with plain text by an edit of it, which the user is told of and
// asked to agree to before it is sent.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { AttachFiles, useTextAttachments } from "./text_attachments";
import { Button, Dialog, ErrorLine, Field, Spinner } from "./ui";

interface FormFieldOption {
  id: string;
  label: string;
}
interface FormField {
  key: string;
  label: string;
  field_type: "text" | "textarea" | "select" | "multi_select" | "number" | "date" | "checkbox";
  required: boolean;
  options: FormFieldOption[];
  current_value: unknown;
  contexts: string[];
  refresh_on_change: boolean;
  value_type: string;
}
export interface EditedIssue {
  id: string;
  title: string;
  description: string | null;
  updated_at: string;
  metadata?: Record<string, unknown>;
}
type Outcome<T> = { type: "success"; detail: T } | { type: "conflict"; latest: T };

// Whether the description shown is a plain reading of a richer one, which
// saving an edit of it would flatten.
function descriptionIsLossy(issue: EditedIssue | undefined) {
  return issue?.metadata?.description_lossy === true;
}

// A value worth sending: empty texts, nulls and empty lists are left out
// (an edit sends what the user cleared as a clear).
function filled(value: unknown) {
  if (value === null || value === undefined || value === "") return false;
  return !(Array.isArray(value) && value.length === 0);
}

// Whether the field still holds the value the edited issue had; a list in
// any order. Trackers replace a whole list with the one sent, so a field the
// user left alone is not sent back at all.
function unchanged(field: FormField, value: unknown) {
  const current = field.current_value;
  if (!filled(value) || !filled(current)) return !filled(value) && !filled(current);
  if (Array.isArray(value) && Array.isArray(current)) {
    const had = current.map(String);
    return value.length === had.length && value.every((v) => had.includes(String(v)));
  }
  return JSON.stringify(value) === JSON.stringify(current);
}

// On a conflict, `onConflict` gets what the tracker holds now, for the view
// the form was opened from.
export function IssueForm<T extends EditedIssue>(props: {
  projectId: string;
  issue?: T;
  onClose: () => void;
  onDone: (id: string) => void;
  onConflict?: (latest: T) => void;
}) {
  const editing = !!props.issue;
  const [fields, setFields] = useState<FormField[] | null>(null);
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [title, setTitle] = useState(props.issue?.title ?? "");
  // The description as the form was filled with it: one left so is not sent.
  const [loaded] = useState((props.issue?.description ?? "").trim());
  const [description, setDescription] = useState(props.issue?.description ?? "");
  const [issueType, setIssueType] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The version of the issue the edit is saved over: the one the form was
  // opened on, or the latest one shown on a conflict once the user chose to
  // save over it.
  const [base, setBase] = useState(props.issue);
  const [conflict, setConflict] = useState<T | null>(null);
  const [flattenAgreed, setFlattenAgreed] = useState(false);
  const lossy = editing && [props.issue, base, conflict ?? undefined].some(descriptionIsLossy);
  const descriptionChanged = editing && description.trim() !== loaded;
  // An edited description that would flatten the tracker's goes only once
  // the user agreed to it.
  const unagreedFlattening = lossy && descriptionChanged && !flattenAgreed;
  // Files linked from the description.
  const descriptionFiles = useTextAttachments({ projectId: props.projectId, context: "issue", scope: props.issue?.id, setText: setDescription, sending: busy });

  useEffect(() => {
    // Only the newest type's form is shown: a schema asked for a type the
    // user has left, answered late, is dropped.
    let current = true;
    call<{ fields: FormField[] }>("get_issue_form_schema", { projectId: props.projectId, issueId: props.issue?.id ?? null, issueType })
      .then((schema) => {
        if (!current) return;
        const shown = schema.fields.filter((f) => f.contexts.includes(editing ? "edit" : "create"));
        setFields(shown);
        setValues((old) => {
          const next: Record<string, unknown> = {};
          for (const f of shown) next[f.key] = old[f.key] ?? f.current_value ?? null;
          return next;
        });
      })
      .catch((e) => current && setError(messageOf(e)));
    return () => {
      current = false;
    };
  }, [props.projectId, props.issue?.id, issueType]);

  const set = (field: FormField, value: unknown) => {
    setValues((old) => ({ ...old, [field.key]: value }));
    if (field.refresh_on_change && typeof value === "string" && value) setIssueType(value);
  };

  // Sends the form; an edit is checked against `against`, the version it
  // is saved over.
  const submit = async (against: T | undefined = base) => {
    // An upload under way has its link to put into the description first.
    if (descriptionFiles.running > 0 || unagreedFlattening) return;
    setBusy(true);
    setError(null);
    const sent: Record<string, unknown> = {};
    const kinds: Record<string, string> = {};
    for (const f of fields ?? []) {
      if (editing && unchanged(f, values[f.key])) continue;
      if (!filled(values[f.key])) {
        // On an edit, a field the user cleared ("—", an emptied input) goes
        // as a clear: a list as the empty list, any other field as null.
        // Left out, the tracker would keep what it had.
        if (editing && filled(f.current_value)) sent[f.key] = f.field_type === "multi_select" ? [] : null;
        continue;
      }
      sent[f.key] = values[f.key];
      if (f.value_type !== "plain") kinds[f.key] = f.value_type;
    }
    const body = {
      projectId: props.projectId,
      title: title.trim(),
      // No description means "unchanged" to the tracker: one left as it was
      // loaded is not sent, since the text shown can be a plain reading of a
      // richer one (links, images, tables) that sending it back would
      // flatten. One the user took away on an edit is sent empty.
      description: editing && description.trim() === loaded ? null : description.trim() || (editing && loaded ? "" : null),
      fields: sent,
      fieldValueTypes: Object.keys(kinds).length ? kinds : null,
    };
    try {
      if (!against) {
        const created = await call<{ id: string }>("create_issue", body);
        props.onDone(created.id);
      } else {
        const outcome = await call<Outcome<T>>("update_issue", { ...body, issueId: against.id, expectedUpdatedAt: against.updated_at });
        if (outcome.type === "conflict") {
          setConflict(outcome.latest);
          props.onConflict?.(outcome.latest);
        } else props.onDone(against.id);
      }
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={editing ? `Edit #${props.issue!.id}` : "New issue"} onClose={props.onClose} wide>
      <form
        class="issue-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (conflict === null) void submit();
        }}
      >
        <Field label="Title *">
          <input name="issue-title" value={title} required onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Description">
          <textarea
            {...descriptionFiles.areaProps}
            name="issue-description"
            value={description}
            onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)}
          />
        </Field>
        {lossy ? (
          <p class="warn-line" role="note" data-testid="issue-description-lossy">
            ⚠ This description has formatting, links or images that editing here replaces with plain text.
          </p>
        ) : null}
        {lossy && descriptionChanged ? (
          <label class="check">
            <input
              type="checkbox"
              name="issue-description-flatten"
              checked={flattenAgreed}
              onChange={(e) => setFlattenAgreed((e.target as HTMLInputElement).checked)}
              data-testid="issue-description-flatten"
            />{" "}
            Replace the description on the tracker with this plain text
          </label>
        ) : null}
        <AttachFiles attach={descriptionFiles} name="issue-description-file" testid="issue-description-attach" />
        {fields === null && !error ? <Spinner /> : null}
        {(fields ?? []).map((f) => (
          <Field label={f.required ? `${f.label} *` : f.label}>
            <FieldInput field={f} value={values[f.key]} onChange={(v) => set(f, v)} />
          </Field>
        ))}
        {conflict ? (
          <div class="issue-conflict" role="alert" data-testid="issue-conflict">
            <p>This issue changed on the tracker since you opened it. Nothing was saved.</p>
            <div class="issue-conflict-sides">
              <section>
                <h4>Yours</h4>
                <p class="mono">{title}</p>
                <pre>{description}</pre>
              </section>
              <section>
                <h4>On the tracker now</h4>
                <p class="mono" data-testid="issue-conflict-latest">
                  {conflict.title}
                </p>
                <pre>{conflict.description ?? ""}</pre>
              </section>
            </div>
            <p class="field-hint">Saving over it keeps your title and description, and the fields you changed, in place of the tracker's.</p>
            <div class="row end">
              <Button
                onClick={() => {
                  const latest = conflict;
                  setBase(latest);
                  setConflict(null);
                  void submit(latest);
                }}
                disabled={busy || descriptionFiles.running > 0 || !title.trim() || unagreedFlattening}
                testid="issue-conflict-save-over"
              >
                Save over the latest version
              </Button>
            </div>
          </div>
        ) : null}
        <ErrorLine message={error} />
        <div class="row end">
          <Button kind="ghost" onClick={props.onClose}>
            Cancel
          </Button>
          <Button kind="primary" type="submit" disabled={busy || descriptionFiles.running > 0 || !title.trim() || conflict !== null || unagreedFlattening} testid="issue-form-submit">
            {busy ? "Saving…" : descriptionFiles.running > 0 ? "Uploading…" : editing ? "Save" : "Create issue"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function FieldInput(props: { field: FormField; value: unknown; onChange: (v: unknown) => void }) {
  const f = props.field;
  const name = `issue-field-${f.key}`;
  switch (f.field_type) {
    case "textarea":
      return <textarea name={name} value={String(props.value ?? "")} onInput={(e) => props.onChange((e.target as HTMLTextAreaElement).value)} />;
    case "number":
      return (
        <input
          name={name}
          type="number"
          value={props.value === null || props.value === undefined ? "" : String(props.value)}
          onInput={(e) => {
            const t = (e.target as HTMLInputElement).value;
            props.onChange(t === "" ? null : Number(t));
          }}
        />
      );
    case "date":
      return <input name={name} type="date" value={String(props.value ?? "")} onInput={(e) => props.onChange((e.target as HTMLInputElement).value)} />;
    case "checkbox":
      return <input name={name} type="checkbox" checked={props.value === true} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />;
    case "select":
      return (
        <select name={name} value={String(props.value ?? "")} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value || null)}>
          <option value="">—</option>
          {f.options.map((o) => (
            <option value={o.id}>{o.label}</option>
          ))}
        </select>
      );
    case "multi_select": {
      const chosen = Array.isArray(props.value) ? (props.value as unknown[]).map(String) : [];
      return (
        <select
          name={name}
          multiple
          onChange={(e) => props.onChange([...(e.target as HTMLSelectElement).selectedOptions].map((o) => o.value))}
        >
          {f.options.map((o) => (
            <option value={o.id} selected={chosen.includes(o.id)}>
              {o.label}
            </option>
          ))}
        </select>
      );
    }
    default:
      return <input name={name} value={String(props.value ?? "")} onInput={(e) => props.onChange((e.target as HTMLInputElement).value)} />;
  }
}
