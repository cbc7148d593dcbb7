// The git identity (user.name, user.email) of a project's repository, as its
// own configuration holds it: shown, and set there. Commits made from the
// workspace take it; without one they take the user's global identity, and
// without that a placeholder author that no forge knows.
import { useEffect, useState } from "preact/hooks";
import { call } from "./client";
import { isUnavailable, messageOf, useStore } from "./store";
import { Button, ErrorLine, Field } from "./ui";

interface GitUserConfig {
  name: string | null;
  email: string | null;
}

// The author commits fall back to when git knows no identity at all.
export const placeholderAuthor = "Quaverlin User <user@quaverlin.invalid>";

const text = (v: string | null | undefined) => (v ?? "").trim();

// `onlyWhenMissing`: nothing is shown while the repository has both.
export function GitIdentityForm(props: { label: string; path: string; onlyWhenMissing?: boolean }) {
  // Undefined while read; null when it could not be.
  const [identity, setIdentity] = useState<GitUserConfig | null | undefined>(undefined);
  const [form, setForm] = useState({ name: "", email: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [done, setDone] = useState(false);
  const read = async () => {
    const got = await call<GitUserConfig>("git_get_user_config", { path: props.path });
    const value = { name: got?.name ?? null, email: got?.email ?? null };
    setIdentity(value);
    setForm({ name: value.name ?? "", email: value.email ?? "" });
  };
  useEffect(() => {
    setIdentity(undefined);
    setError(null);
    setDone(false);
    read().catch((e) => {
      setIdentity(null);
      if (isUnavailable(e)) setUnavailable(true);
      else setError(messageOf(e));
    });
  }, [props.path]);
  if (unavailable) return null;
  if (identity === undefined) return null;
  const unchanged = identity !== null && text(form.name) === text(identity.name) && text(form.email) === text(identity.email);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    setDone(false);
    try {
      // Both go along: one left out would be removed from the repository.
      await call("git_set_user_config", { path: props.path, name: text(form.name) || null, email: text(form.email) || null });
      await read();
      setDone(true);
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  const missing = identity !== null && (!text(identity.name) || !text(identity.email));
  if (props.onlyWhenMissing && !missing && !done) return null;
  const slug = props.label.replace(/[^A-Za-z0-9_-]+/g, "-");
  return (
    <form class="stack" onSubmit={save} data-testid={`git-identity-${slug}`} aria-label={`Git identity of ${props.label}`}>
      <h3>{props.label}</h3>
      {missing ? (
        <p class="warn small" role="status" data-testid="git-identity-missing">
          {!text(identity?.name) && !text(identity?.email) ? "No git identity is set in this repository." : `No ${!text(identity?.name) ? "name" : "e-mail address"} is set in this repository.`}{" "}
          Commits made here take your global git identity, and where git has none either, the placeholder author{" "}
          <span class="mono">{placeholderAuthor}</span>, which a forge cannot tie to you. Set a name and e-mail address before publishing.
        </p>
      ) : null}
      <div class="row">
        <Field label="Name (user.name)">
          <input name={`git-name-${slug}`} value={form.name} placeholder="not set" onInput={(e) => setForm({ ...form, name: (e.target as HTMLInputElement).value })} />
        </Field>
        <Field label="E-mail (user.email)">
          <input
            name={`git-email-${slug}`}
            type="email"
            value={form.email}
            placeholder="not set"
            onInput={(e) => setForm({ ...form, email: (e.target as HTMLInputElement).value })}
          />
        </Field>
        <Button type="submit" disabled={busy || unchanged} testid={`save-git-identity-${slug}`}>
          {busy ? "Saving…" : "Save"}
        </Button>
      </div>
      <ErrorLine message={error} />
      {done && unchanged ? <p class="ok">Saved to the repository's git configuration.</p> : null}
    </form>
  );
}

// Every project's identity, each saved on its own.
export function GitIdentitySettings() {
  const projects = useStore((s) => s.projects);
  return (
    <div class="stack" data-testid="git-identities">
      <h2>Git identity</h2>
      <p class="muted small">
        The author of the commits made in each project's folder, kept in that repository's own git configuration. An empty field
        removes that value from it.
      </p>
      {projects.length === 0 ? <p class="muted">No projects yet.</p> : null}
      {projects.map((p) => (
        <GitIdentityForm key={p.id} label={p.name} path={p.path} />
      ))}
    </div>
  );
}
