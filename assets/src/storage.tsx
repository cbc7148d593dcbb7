// Settings → Storage: the buckets (S3-compatible object stores) that
// attachments of issues and pull requests go to. The keys are typed here
// once and only ever come back masked; "Test connection" lists the bucket
// and says, in the core's words, what to check when it fails.
import { useEffect, useState } from "preact/hooks";
import { call, resyncedEvent, subscribe } from "./client";
import { isUnavailable, messageOf, newestOnly } from "./store";
import { AllowedEndpointHosts } from "./storage_allowed_hosts";
import { Button, ErrorLine, Field, Spinner, Unavailable } from "./ui";

export interface StorageProviderInfo {
  id: string;
  label: string;
  provider_type: string;
  endpoint: string;
  region: string;
  bucket: string;
  access_key_masked: string;
  secret_key_masked: string;
  path_prefix: string | null;
  public_url_base: string | null;
  url_expiry_hours: number;
  created_at: string;
  updated_at: string;
}

// The parts of a connected account (list_forge_tokens) that the link needs.
interface LinkedAccount {
  id: string;
  hostname: string;
  forge_type: string;
  label: string | null;
  storage_provider_id: string | null;
}

const accountName = (a: LinkedAccount) => a.label ?? a.hostname;

interface ProviderForm {
  label: string;
  endpoint: string;
  region: string;
  bucket: string;
  access_key: string;
  secret_key: string;
  path_prefix: string;
  public_url_base: string;
  url_expiry_hours: string;
}

const emptyForm: ProviderForm = {
  label: "",
  endpoint: "",
  region: "us-east-1",
  bucket: "",
  access_key: "",
  secret_key: "",
  path_prefix: "",
  public_url_base: "",
  url_expiry_hours: "168",
};

function formOf(p: StorageProviderInfo): ProviderForm {
  return {
    label: p.label,
    endpoint: p.endpoint,
    region: p.region,
    bucket: p.bucket,
    access_key: "",
    secret_key: "",
    path_prefix: p.path_prefix ?? "",
    public_url_base: p.public_url_base ?? "",
    url_expiry_hours: String(p.url_expiry_hours),
  };
}

// Hours as the core takes them, or a sentence saying what is wrong.
function hoursOf(text: string): number | string {
  const hours = Number(text.trim());
  if (!Number.isInteger(hours) || hours < 1 || hours > 168) return "Links last from 1 to 168 hours (one week).";
  return hours;
}

// The fields of one provider; keys left empty on an edit stay as they are.
function ProviderFields(props: { form: ProviderForm; onChange: (f: ProviderForm) => void; editing: boolean }) {
  const set = (k: keyof ProviderForm) => (e: Event) => props.onChange({ ...props.form, [k]: (e.target as HTMLInputElement).value });
  const keyHint = props.editing ? "leave empty to keep the stored key" : undefined;
  return (
    <div class="grid-form">
      <Field label="Name">
        <input name="storage-label" value={props.form.label} onInput={set("label")} placeholder="Team attachments" />
      </Field>
      <Field label="Endpoint" hint="the object store's address">
        <input name="storage-endpoint" class="mono" value={props.form.endpoint} onInput={set("endpoint")} placeholder="https://s3.eu-west-1.amazonaws.com" />
      </Field>
      <Field label="Region">
        <input name="storage-region" class="mono" value={props.form.region} onInput={set("region")} />
      </Field>
      <Field label="Bucket">
        <input name="storage-bucket" class="mono" value={props.form.bucket} onInput={set("bucket")} />
      </Field>
      <Field label="Access key" hint={keyHint}>
        <input name="storage-access-key" class="mono" autocomplete="off" value={props.form.access_key} onInput={set("access_key")} />
      </Field>
      <Field label="Secret key" hint={keyHint}>
        <input name="storage-secret-key" type="password" autocomplete="new-password" value={props.form.secret_key} onInput={set("secret_key")} />
      </Field>
      <Field label="Folder in the bucket" hint="optional, such as attachments/">
        <input name="storage-path-prefix" class="mono" value={props.form.path_prefix} onInput={set("path_prefix")} />
      </Field>
      <Field label="Public address" hint="optional; without it links are signed">
        <input name="storage-public-url" class="mono" value={props.form.public_url_base} onInput={set("public_url_base")} placeholder="https://cdn.example.com" />
      </Field>
      <Field label="Signed links last (hours)">
        <input name="storage-expiry" type="number" min={1} max={168} value={props.form.url_expiry_hours} onInput={set("url_expiry_hours")} />
      </Field>
    </div>
  );
}

function ProviderRow(props: { provider: StorageProviderInfo; users: LinkedAccount[]; onChanged: () => void }) {
  const p = props.provider;
  const [testing, setTesting] = useState(false);
  const [tested, setTested] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<ProviderForm | null>(null);
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const test = async () => {
    setTesting(true);
    setTested(null);
    setError(null);
    try {
      await call("test_storage_connection", { id: p.id });
      setTested("The bucket answers.");
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setTesting(false);
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!editing) return;
    const hours = hoursOf(editing.url_expiry_hours);
    if (typeof hours === "string") return setError(hours);
    const update: Record<string, unknown> = {
      label: editing.label.trim(),
      endpoint: editing.endpoint.trim(),
      region: editing.region.trim(),
      bucket: editing.bucket.trim(),
      path_prefix: editing.path_prefix.trim() || null,
      public_url_base: editing.public_url_base.trim() || null,
      url_expiry_hours: hours,
    };
    if (editing.access_key) update.access_key = editing.access_key;
    if (editing.secret_key) update.secret_key = editing.secret_key;
    setBusy(true);
    setError(null);
    try {
      await call("update_storage_provider", { id: p.id, update });
      setEditing(null);
      props.onChanged();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await call("delete_storage_provider", { id: p.id });
      props.onChanged();
    } catch (err) {
      setArmed(false);
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack card" data-testid="storage-provider-row">
      <div class="row" style={{ flexWrap: "wrap" }}>
        <div class="grow" style={{ minWidth: "240px" }}>
          <strong>{p.label}</strong> <span class="muted small">{p.bucket} · {p.region}</span>
          <div class="mono small">{p.endpoint}{p.path_prefix ? ` · ${p.path_prefix}` : ""}</div>
          <div class="muted small">
            Access key <span class="mono" data-testid="storage-access-key">{p.access_key_masked}</span> · secret{" "}
            <span class="mono">{p.secret_key_masked}</span> ·{" "}
            {p.public_url_base ? `public at ${p.public_url_base}` : `signed links for ${p.url_expiry_hours} h`}
          </div>
          {props.users.length ? (
            <div class="small" data-testid="storage-provider-users">
              Used by {props.users.map(accountName).join(", ")}
            </div>
          ) : null}
        </div>
        <Button onClick={() => void test()} disabled={testing || busy} testid="test-storage-connection">
          {testing ? "Testing…" : "Test connection"}
        </Button>
        <Button kind="ghost" onClick={() => setEditing(editing ? null : formOf(p))} disabled={busy}>
          {editing ? "Cancel" : "Edit"}
        </Button>
        {armed ? (
          <span class="row">
            <Button kind="danger" onClick={() => void remove()} disabled={busy} testid="delete-storage-provider-confirm">
              Delete {p.label}
            </Button>
            <Button kind="ghost" onClick={() => setArmed(false)}>
              Keep
            </Button>
          </span>
        ) : (
          <Button kind="ghost" onClick={() => setArmed(true)} disabled={busy} testid="delete-storage-provider">
            Delete
          </Button>
        )}
      </div>
      {tested ? (
        <div class="small" role="status" data-testid="storage-test-result">
          {tested}
        </div>
      ) : null}
      <ErrorLine message={error} />
      {editing ? (
        <form class="stack" onSubmit={save}>
          <ProviderFields form={editing} onChange={setEditing} editing />
          <div class="row end">
            <Button kind="primary" type="submit" disabled={busy} testid="save-storage-provider">
              {busy ? "Saving…" : "Save"}
            </Button>
          </div>
        </form>
      ) : null}
    </div>
  );
}

// Which provider each connected account's attachments go to. GitLab
// accounts upload to GitLab itself and are not offered.
function AccountLinks(props: { accounts: LinkedAccount[]; providers: StorageProviderInfo[]; onChanged: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const offered = props.accounts.filter((a) => a.forge_type.toLowerCase() !== "gitlab");
  if (!offered.length) return null;
  const link = async (account: LinkedAccount, providerId: string) => {
    setBusy(true);
    setError(null);
    try {
      await call("set_account_storage_provider", { tokenId: account.id, storageProviderId: providerId || null });
      props.onChanged();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack card" data-testid="storage-account-links">
      <h3>Attachments of each account go to</h3>
      {offered.map((a) => (
        <Field label={`${accountName(a)} (${a.forge_type})`}>
          <select
            style={{ maxWidth: "440px" }}
            name={`storage-for-${a.id}`}
            value={a.storage_provider_id ?? ""}
            disabled={busy}
            onChange={(e) => void link(a, (e.target as HTMLSelectElement).value)}
          >
            <option value="">No storage provider</option>
            {props.providers.map((p) => (
              <option value={p.id}>{p.label}</option>
            ))}
          </select>
        </Field>
      ))}
      <ErrorLine message={error} />
    </div>
  );
}

export function StorageSettings() {
  const [providers, setProviders] = useState<StorageProviderInfo[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [form, setForm] = useState<ProviderForm>(emptyForm);
  const [busy, setBusy] = useState(false);
  // Null while the accounts are not known (or this build lists none).
  const [accounts, setAccounts] = useState<LinkedAccount[] | null>(null);
  // Each list is read again on its event and after this page may have
  // missed events; only the newest answer of each is shown.
  const [providersAnswer] = useState(() => newestOnly());
  const [accountsAnswer] = useState(() => newestOnly());
  const load = () => {
    const current = providersAnswer();
    return call<StorageProviderInfo[]>("list_storage_providers")
      .then((list) => current() && setProviders(list ?? []))
      .catch((e) => current() && (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
  };
  const loadAccounts = () => {
    const current = accountsAnswer();
    return call<LinkedAccount[]>("list_forge_tokens")
      .then((list) => current() && setAccounts(list ?? []))
      .catch((e) => current() && (isUnavailable(e) ? setAccounts(null) : setError(messageOf(e))));
  };
  useEffect(() => {
    void load();
    void loadAccounts();
    return subscribe((event) => {
      if (event === "storage:providers_changed" || event === resyncedEvent) void load();
      if (event === "forge:tokens_changed" || event === resyncedEvent) void loadAccounts();
    });
  }, []);
  if (unavailable) return <Unavailable feature="Storage providers" />;
  const complete = form.label.trim() && form.endpoint.trim() && form.region.trim() && form.bucket.trim() && form.access_key && form.secret_key;
  const add = async (e: Event) => {
    e.preventDefault();
    const hours = hoursOf(form.url_expiry_hours);
    if (typeof hours === "string") return setError(hours);
    setBusy(true);
    setError(null);
    try {
      await call("create_storage_provider", {
        input: {
          label: form.label.trim(),
          endpoint: form.endpoint.trim(),
          region: form.region.trim(),
          bucket: form.bucket.trim(),
          access_key: form.access_key,
          secret_key: form.secret_key,
          path_prefix: form.path_prefix.trim() || null,
          public_url_base: form.public_url_base.trim() || null,
          url_expiry_hours: hours,
        },
      });
      setForm(emptyForm);
      await load();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="stack" data-testid="storage-providers">
      <p class="muted small">
        Files attached to issues and pull requests go to the storage provider of the project's account (GitLab accounts upload to GitLab). Keys are sealed at rest and only shown masked.
      </p>
      {providers === null ? <Spinner /> : null}
      {providers && providers.length === 0 ? <p class="muted">No storage providers yet. Add an S3-compatible bucket below, then choose it for an account.</p> : null}
      {providers?.map((p) => (
        <ProviderRow key={p.id} provider={p} users={(accounts ?? []).filter((a) => a.storage_provider_id === p.id)} onChanged={() => void load()} />
      ))}
      {providers?.length && accounts ? <AccountLinks accounts={accounts} providers={providers} onChanged={() => void loadAccounts()} /> : null}
      <AllowedEndpointHosts />
      <form class="stack card" onSubmit={add}>
        <h3>Add a storage provider</h3>
        <ProviderFields form={form} onChange={setForm} editing={false} />
        <ErrorLine message={error} />
        <div class="row end">
          <Button kind="primary" type="submit" disabled={busy || !complete} testid="add-storage-provider">
            {busy ? "Adding…" : "Add provider"}
          </Button>
        </div>
      </form>
    </div>
  );
}
