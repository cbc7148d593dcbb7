// Settings: every section of config.yaml as the core serves it, edited in
// place and saved whole with the record it was read from; agent
// configurations; the look of this window.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, isDesktop, resyncedEvent, subscribe } from "./client";
import { isUnavailable, messageOf, refreshAgentDisplay, refreshAgentKinds, setTheme, useStore } from "./store";
import { Button, ErrorLine, Field, Spinner, Unavailable } from "./ui";
import { McpServerSettings, SkillSettings, ThemeSettings } from "./extensions";
import { AccountSettings } from "./accounts";
import { StorageSettings } from "./storage";
import { DomainSetup } from "./domains";
import { SandboxStatusPanel } from "./sandbox_status";
import { SignInSettings, takeRequestedSettingsTab } from "./sign_in";
import { chordClashes, chordSettings, keybindingsOf, unboundKeybindings } from "./keys";
import { SettingsFileNotice } from "./settings_file_notice";
import { McpServerStatusLines } from "./mcp_server_notice";
import { ZoomSetting } from "./zoom_setting";
import { GitIdentitySettings } from "./git_identity";

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

const sectionNames: Record<string, string> = {
  appearance: "Appearance",
  keybindings: "Keybindings",
  agents: "Agent display",
  repositories: "Repositories",
  git_viewer: "Git viewer",
  notifications: "Notifications",
  web_remote: "Web remote",
  terminal: "Terminal",
  merge_tool: "Merge tool",
  editor: "Editor",
  issue_preferences: "Issue preferences",
  sandbox: "Sandbox",
  conflicts: "Conflicts",
};

// The settings that name a monospace font; the desktop offers the ones it has.
const monospaceFontPaths = new Set(["appearance.mono_font", "appearance.agent_font.font", "appearance.terminal_font.font", "appearance.diff_font.font"]);

// The desktop machine's monospace fonts, offered in the font fields; none
// when they cannot be listed (the fields then take any name).
function MonospaceFonts() {
  const [fonts, setFonts] = useState<string[]>([]);
  useEffect(() => {
    call<string[]>("list_monospace_fonts")
      .then((list) => setFonts(list ?? []))
      .catch(() => setFonts([]));
  }, []);
  return (
    <datalist id="monospace-fonts" data-testid="monospace-fonts">
      {fonts.map((f) => (
        <option value={f} />
      ))}
    </datalist>
  );
}

function labelOf(key: string) {
  return key.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());
}

// The settings that hold a secret: shown as dots until asked for.
const secretPaths = new Set(["web_remote.password"]);

const lowerAlphanumerics = "abcdefghijklmnopqrstuvwxyz0123456789";
const alphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` letters of `alphabet` from the browser's cryptographic random
// source. A byte beyond the last whole run of the alphabet is drawn again,
// so that every letter is as likely.
function randomText(alphabet: string, length: number) {
  const limit = 256 - (256 % alphabet.length);
  const bytes = new Uint8Array(length * 2);
  let text = "";
  while (text.length < length) {
    crypto.getRandomValues(bytes);
    for (const b of bytes) if (b < limit && text.length < length) text += alphabet[b % alphabet.length];
  }
  return text;
}

// The web remote switched on: an empty user name and password are drawn
// (8 and 16 random letters and digits), since the server does not start
// without them; what the user typed is kept.
function withWebRemoteCredentials(before: Record<string, Json>, after: Record<string, Json>) {
  if (after.enabled !== true || before.enabled === true) return after;
  const next = { ...after };
  if (!next.username) next.username = randomText(lowerAlphanumerics, 8);
  if (!next.password) next.password = randomText(alphanumerics, 16);
  return next;
}

function SecretField(props: { name: string; path: string; value: string; onChange: (v: string) => void }) {
  const [shown, setShown] = useState(false);
  const input = {
    class: "grow",
    name: props.path,
    autocomplete: "new-password",
    spellcheck: false,
    value: props.value,
    onInput: (e: Event) => props.onChange((e.target as HTMLInputElement).value),
  };
  return (
    <Field label={labelOf(props.name)}>
      <span class="row">
        {shown ? <input type="text" {...input} /> : <input type="password" {...input} />}
        <Button kind="ghost" onClick={() => setShown(!shown)} testid={`show-${props.path}`}>
          {shown ? "Hide" : "Show"}
        </Button>
      </span>
    </Field>
  );
}

// The form's fields whose text is no value it can save, by path, with why;
// kept by the form, so a field drawn again shows it still.
type InvalidFields = Record<string, string>;
const noNumber = "Enter a number: the field is not saved while it holds none.";

// A number field: emptied (or holding no number) it keeps the value it had
// and shows why, since an empty field is no number to save (the form keeps
// from saving while one is). Without `onInvalid` the field keeps that to
// itself.
function NumberField(props: {
  name: string;
  path: string;
  value: number;
  onChange: (v: number) => void;
  invalid?: InvalidFields;
  onInvalid?: (path: string, message: string | null) => void;
}) {
  const [own, setOwn] = useState<string | null>(null);
  const message = props.onInvalid ? props.invalid?.[props.path] ?? null : own;
  const report = (m: string | null) => (props.onInvalid ? props.onInvalid(props.path, m) : setOwn(m));
  return (
    <Field label={labelOf(props.name)}>
      <input
        type="number"
        name={props.path}
        value={message ? "" : props.value}
        step="any"
        aria-invalid={message ? "true" : undefined}
        onInput={(e) => {
          // A number input gives "" for text that is no number yet ("-", "1e").
          const text = (e.target as HTMLInputElement).value.trim();
          const n = Number(text);
          if (text === "" || !Number.isFinite(n)) return report(noNumber);
          report(null);
          props.onChange(n);
        }}
      />
      <ErrorLine message={message} />
    </Field>
  );
}

export function ValueEditor(props: {
  name: string;
  value: Json;
  onChange: (v: Json) => void;
  path: string;
  invalid?: InvalidFields;
  onInvalid?: (path: string, message: string | null) => void;
}) {
  const { value } = props;
  if (typeof value === "boolean") {
    return (
      <label class="check">
        <input type="checkbox" name={props.path} checked={value} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} /> {labelOf(props.name)}
      </label>
    );
  }
  if (typeof value === "number") {
    return (
      <NumberField name={props.name} path={props.path} value={value} onChange={props.onChange} invalid={props.invalid} onInvalid={props.onInvalid} />
    );
  }
  if (typeof value === "string" && secretPaths.has(props.path)) {
    return <SecretField name={props.name} path={props.path} value={value} onChange={props.onChange} />;
  }
  if (typeof value === "string" || value === null) {
    return (
      <Field label={labelOf(props.name)}>
        <input
          name={props.path}
          value={value ?? ""}
          list={monospaceFontPaths.has(props.path) ? "monospace-fonts" : undefined}
          placeholder={value === null ? "not set" : undefined}
          onInput={(e) => {
            const text = (e.target as HTMLInputElement).value;
            props.onChange(text === "" && value === null ? null : text);
          }}
        />
      </Field>
    );
  }
  if (Array.isArray(value) || Object.keys(value).length > 12) {
    return <JsonEditor name={props.name} path={props.path} value={value} onChange={props.onChange} />;
  }
  return (
    <fieldset class="group">
      <legend>{labelOf(props.name)}</legend>
      {Object.keys(value).length === 0 ? <p class="muted small">Empty.</p> : null}
      {Object.entries(value).map(([k, v]) => (
        <ValueEditor
          name={k}
          path={`${props.path}.${k}`}
          value={v}
          onChange={(nv) => props.onChange({ ...value, [k]: nv })}
          invalid={props.invalid}
          onInvalid={props.onInvalid}
        />
      ))}
    </fieldset>
  );
}

function JsonEditor(props: { name: string; path: string; value: Json; onChange: (v: Json) => void }) {
  const [text, setText] = useState(JSON.stringify(props.value, null, 2));
  const [error, setError] = useState<string | null>(null);
  return (
    <Field label={labelOf(props.name)} hint="JSON">
      <textarea
        class="mono"
        name={props.path}
        rows={Math.min(12, text.split("\n").length + 1)}
        value={text}
        spellcheck={false}
        onInput={(e) => {
          const t = (e.target as HTMLTextAreaElement).value;
          setText(t);
          try {
            props.onChange(JSON.parse(t));
            setError(null);
          } catch (err) {
            setError((err as Error).message);
          }
        }}
      />
      <ErrorLine message={error} />
    </Field>
  );
}

// The window's chord keys that another chord uses too, as the form has
// them; a clash a field changed here makes (not one the file holds already)
// keeps the form from being saved. Plain keys of the views may share keys.
function keyClashesOf(config: Record<string, Json>, saved: string): { clashes: Record<string, string[]>; blocking: boolean } {
  const keys = config.keybindings;
  if (!keys || typeof keys !== "object" || Array.isArray(keys)) return { clashes: {}, blocking: false };
  const clashes = chordClashes(keybindingsOf(keys as Record<string, unknown>));
  const before = (JSON.parse(saved)?.keybindings ?? {}) as Record<string, Json>;
  const blocking = Object.keys(clashes).some((name) => JSON.stringify(keys[name]) !== JSON.stringify(before[name]));
  return { clashes, blocking };
}

function ConfigSettings(props: { only?: string }) {
  const [config, setConfig] = useState<Record<string, Json> | null>(null);
  const [saved, setSaved] = useState<string>("");
  const [section, setSection] = useState<string>("appearance");
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  // Why the running web remote does not follow the last save, as the core
  // answers it; the count of saves has its panel read the server again.
  const [remoteError, setRemoteError] = useState<string | null>(null);
  const [saves, setSaves] = useState(0);
  // `saved` is also the base of the form: the record its untouched values
  // came from. A save sends it along, so that the core keeps what changed
  // since (a status group picked elsewhere, a theme installed) wherever the
  // user left the form's value as it was.
  // A form without edits follows the settings as they change; its fields
  // are drawn anew (`drawn`), as a JSON field keeps its own text.
  const [drawn, setDrawn] = useState(0);
  const clean = useRef(true);
  // The fields whose text is no value (an emptied number): the form is not
  // saved while there is one.
  const [invalid, setInvalid] = useState<InvalidFields>({});
  const onInvalid = (path: string, message: string | null) =>
    setInvalid((now) => {
      if ((now[path] ?? null) === message) return now;
      const { [path]: _, ...rest } = now;
      return message === null ? rest : { ...rest, [path]: message };
    });
  const invalidPaths = Object.keys(invalid);
  const read = (first: boolean) =>
    call<Record<string, Json>>("get_portable_config")
      .then((c) => {
        if (!first && !clean.current) return;
        setConfig(c);
        setSaved(JSON.stringify(c));
        setDrawn((n) => n + 1);
      })
      .catch((e) => (first ? setLoadError(messageOf(e)) : undefined));
  useEffect(() => {
    void read(true);
    return subscribe((event) => {
      // Read again too after this page may have missed events.
      if ((event === "settings:portable_config_updated" || event === "issues:status_groups_changed" || event === resyncedEvent) && clean.current) void read(false);
    });
  }, []);
  clean.current = !busy && invalidPaths.length === 0 && (!config || JSON.stringify(config) === saved);
  if (loadError) return <ErrorLine message={loadError} />;
  if (!config) return <Spinner />;
  const sections = Object.keys(config).filter((k) => typeof config[k] === "object" && config[k] !== null && !Array.isArray(config[k]));
  // Kept out of the file while empty; its per-project editor is always offered.
  if (!sections.includes("issue_preferences")) sections.push("issue_preferences");
  const flags = Object.keys(config).filter((k) => typeof config[k] !== "object" || config[k] === null);
  const dirty = JSON.stringify(config) !== saved;
  const keyClashes = keyClashesOf(config, saved);
  // The core refuses saving the settings over the web remote: the form is
  // shown for reading, not offered for edits that could not be kept.
  const readOnly = !isDesktop();
  const save = async () => {
    if (invalidPaths.length > 0) return;
    setBusy(true);
    setError(null);
    setDone(false);
    setRemoteError(null);
    try {
      const answer = await call<PortableConfigSaved | null>("update_portable_config", { config, base: JSON.parse(saved) });
      // What was kept of the changes made meanwhile shows once it is read.
      setSaved(JSON.stringify(config));
      clean.current = true;
      void read(false);
      setDone(true);
      setRemoteError(answer?.web_remote_error ?? null);
      setSaves((n) => n + 1);
      void refreshAgentDisplay();
    } catch (e) {
      setError(
        messageOf(e) === "Not available in web remote mode"
          ? "Not available in web remote mode: settings are saved from the desktop window."
          : messageOf(e),
      );
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="settings-config">
      {readOnly ? null : <MonospaceFonts />}
      <nav class="settings-sections" aria-label="Settings sections">
        {sections.map((k) => (
          <button class={`section-link ${section === k ? "active" : ""}`} onClick={() => setSection(k)} aria-current={section === k}>
            {sectionNames[k] ?? labelOf(k)}
          </button>
        ))}
        <button class={`section-link ${section === "__general" ? "active" : ""}`} onClick={() => setSection("__general")}>
          General
        </button>
      </nav>
      <div class="settings-form" data-testid="settings-form">
        {readOnly ? (
          <p class="note" data-testid="settings-read-only">
            Read only here: the workspace takes changes to its settings from its desktop window only, since they include
            this web remote's own address and password. Each project's issue status group can still be saved below.
          </p>
        ) : null}
        <h2>{section === "__general" ? "General" : sectionNames[section] ?? labelOf(section)}</h2>
        {section === "web_remote" && config.web_remote && typeof config.web_remote === "object" ? <WebRemoteAddress saves={saves} /> : null}
        {section === "sandbox" ? <SandboxStatusPanel /> : null}
        {section === "appearance" ? <ZoomSetting /> : null}
        {section === "issue_preferences" ? (
          <IssuePreferenceSettings
            preferences={(config.issue_preferences ?? {}) as Record<string, { selected_status_group?: string | null }>}
            onSaved={(prefs) => {
              const next = { ...config, issue_preferences: prefs as Json };
              setConfig(next);
              // Saved on its own: the rest of the form keeps its unsaved changes.
              const stored = JSON.parse(saved);
              stored.issue_preferences = prefs;
              setSaved(JSON.stringify(stored));
            }}
          />
        ) : null}
        <fieldset class="plain" disabled={readOnly || busy} key={drawn}>
        {section === "__general"
          ? flags.map((k) => (
              <ValueEditor name={k} path={k} value={config[k]} onChange={(v) => setConfig({ ...config, [k]: v })} invalid={invalid} onInvalid={onInvalid} />
            ))
          : config[section] !== undefined && section !== "issue_preferences"
            ? Object.entries(config[section] as Record<string, Json>)
                .filter(([k]) => !(section === "keybindings" && unboundKeybindings.has(k)))
                .filter(([k]) => !(section === "appearance" && (k === "preferred_shell" || k === "window_gap")))
                .map(([k, v]) => (
                  <>
                    <ValueEditor
                      name={k}
                      path={`${section}.${k}`}
                      value={v}
                      onChange={(nv) => {
                        const before = config[section] as Record<string, Json>;
                        const after = { ...before, [k]: nv };
                        setConfig({ ...config, [section]: section === "web_remote" ? withWebRemoteCredentials(before, after) : after });
                      }}
                      invalid={invalid}
                      onInvalid={onInvalid}
                    />
                    {section === "keybindings" && chordSettings.has(k) && keyClashes.clashes[k] ? (
                      <p class="warn small" role="status" data-testid={`key-clash-${k}`}>
                        already used by {keyClashes.clashes[k].join(", ")}
                      </p>
                    ) : null}
                  </>
                ))
            : null}
        {section === "appearance" && config.appearance && typeof config.appearance === "object" && !Array.isArray(config.appearance) ? (
          <>
            <PreferredShellField
              appearance={config.appearance as Record<string, Json>}
              onChange={(appearance) => setConfig({ ...config, appearance })}
              readOnly={readOnly}
            />
            <WindowGapField appearance={config.appearance as Record<string, Json>} onChange={(appearance) => setConfig({ ...config, appearance })} />
          </>
        ) : null}
        </fieldset>
        <ErrorLine message={error} />
        {keyClashes.blocking ? (
          <p class="warn small" role="status" data-testid="key-clash-unsaved">
            A key changed here is already used by another shortcut: give it a key of its own to save.
          </p>
        ) : null}
        {invalidPaths.length > 0 ? (
          <p class="warn small" role="status" data-testid="settings-invalid-unsaved">
            Not saved while a field holds no value: {invalidPaths.join(", ")}.
          </p>
        ) : null}
        {done && !dirty && invalidPaths.length === 0 ? <p class="ok">Saved to config.yaml.</p> : null}
        <ErrorLine message={remoteError} />
        {readOnly ? null : (
        <div class="row end sticky-actions">
          <Button
            onClick={() => {
              setConfig(JSON.parse(saved));
              setInvalid({});
            }}
            disabled={(!dirty && invalidPaths.length === 0) || busy}
          >
            Revert
          </Button>
          <Button
            kind="primary"
            onClick={() => void save()}
            disabled={!dirty || busy || keyClashes.blocking || invalidPaths.length > 0}
            testid="save-settings"
          >
            {busy ? "Saving…" : "Save"}
          </Button>
        </div>
        )}
        {section === "repositories" ? <GitIdentitySettings /> : null}
      </div>
    </div>
  );
}

// The shell of the shell panel: the file leaves it out while none is named,
// so the field is offered whatever the file holds; left empty, the panel
// runs the login shell.
function PreferredShellField(props: { appearance: Record<string, Json>; onChange: (a: Record<string, Json>) => void; readOnly: boolean }) {
  const [login, setLogin] = useState<string | null>(null);
  useEffect(() => {
    if (props.readOnly) return;
    call<string>("get_login_shell")
      .then((shell) => setLogin(typeof shell === "string" && shell ? shell : null))
      .catch(() => setLogin(null));
  }, [props.readOnly]);
  const value = props.appearance.preferred_shell;
  return (
    <Field label="Preferred shell" hint="The program the shell panel runs; empty for the login shell.">
      <input
        name="appearance.preferred_shell"
        class="mono"
        value={typeof value === "string" ? value : ""}
        placeholder={login ? `the login shell (${login})` : "the login shell"}
        onInput={(e) => {
          const text = (e.target as HTMLInputElement).value;
          const { preferred_shell: _, ...rest } = props.appearance;
          // In its place when the file names one, so that the form's record
          // reads as the saved one again once the name is typed back.
          props.onChange(text.trim() === "" ? rest : { ...props.appearance, preferred_shell: text });
        }}
      />
    </Field>
  );
}

// The gap between the panes of a session's layouts: the file leaves it out
// until the user sets one, so the field is offered whatever the file holds;
// left empty, the layouts keep their 2 px.
export const maxWindowGap = 64;
function WindowGapField(props: { appearance: Record<string, Json>; onChange: (a: Record<string, Json>) => void }) {
  const value = props.appearance.window_gap;
  return (
    <Field label="Window gap" hint={`Pixels between the terminal and the panes of the tiling and sliding layouts, 0 to ${maxWindowGap}; empty for 2.`}>
      <input
        type="number"
        name="appearance.window_gap"
        min={0}
        max={maxWindowGap}
        step={1}
        value={typeof value === "number" ? value : ""}
        placeholder="2"
        onInput={(e) => {
          const text = (e.target as HTMLInputElement).value.trim();
          const { window_gap: _, ...rest } = props.appearance;
          if (text === "") return props.onChange(rest);
          const n = Math.round(Number(text));
          if (Number.isFinite(n) && n >= 0) props.onChange({ ...props.appearance, window_gap: Math.min(n, maxWindowGap) });
        }}
      />
    </Field>
  );
}

// Each project's issue status group: one setting saved on its own (the core
// writes it to config.yaml), so it can be changed from the web remote too.
function IssuePreferenceSettings(props: {
  preferences: Record<string, { selected_status_group?: string | null }>;
  onSaved: (prefs: Record<string, { selected_status_group?: string | null }>) => void;
}) {
  const projects = useStore((s) => s.projects);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [savedFor, setSavedFor] = useState<string | null>(null);
  if (projects.length === 0) return <p class="muted">No projects yet: each project's issue status group is chosen here.</p>;
  const save = async (projectId: string) => {
    const text = (drafts[projectId] ?? props.preferences[projectId]?.selected_status_group ?? "").trim();
    setBusy(projectId);
    setSavedFor(null);
    setErrors({ ...errors, [projectId]: null });
    try {
      await call("set_selected_status_group", { projectId, groupName: text === "" ? null : text });
      props.onSaved({ ...props.preferences, [projectId]: { ...props.preferences[projectId], selected_status_group: text === "" ? null : text } });
      setSavedFor(projectId);
    } catch (e) {
      setErrors({ ...errors, [projectId]: messageOf(e) });
    } finally {
      setBusy(null);
    }
  };
  return (
    <div class="stack" data-testid="issue-preferences">
      <p class="muted small">The issue status group each project's issue list starts with. Saved at once to config.yaml.</p>
      {projects.map((p) => {
        const current = props.preferences[p.id]?.selected_status_group ?? "";
        const value = drafts[p.id] ?? current;
        return (
          <form
            class="row"
            onSubmit={(e) => {
              e.preventDefault();
              void save(p.id);
            }}
          >
            <Field label={`${p.name}: status group`}>
              <input
                name={`issue-group-${p.name}`}
                value={value}
                placeholder="no group"
                onInput={(e) => setDrafts({ ...drafts, [p.id]: (e.target as HTMLInputElement).value })}
              />
            </Field>
            <Button type="submit" disabled={busy !== null || value === current} testid={`save-issue-group-${p.name}`}>
              {busy === p.id ? "Saving…" : "Save"}
            </Button>
            <ErrorLine message={errors[p.id] ?? null} />
            {savedFor === p.id && value === current ? <p class="ok">Saved to config.yaml.</p> : null}
          </form>
        );
      })}
    </div>
  );
}

interface WebRemoteStatus {
  running: boolean;
  port: number | null;
  tls: boolean;
  ca_fingerprint: string | null;
  // The names and addresses the server answers to that its certificate
  // cannot cover: browsers on other machines refuse it under these.
  uncovered_names: string[];
}

// What a save of the settings answers.
interface PortableConfigSaved {
  web_remote_error: string | null;
}

// The server as it runs, not as the form or the file has it: read again
// after each save (`saves`). Other machines reach it over https with a
// certificate of the workspace's own authority: a phone trusts it once,
// after comparing the fingerprint its browser shows with the one here.
// Without TLS it serves this machine only.
function WebRemoteAddress(props: { saves: number }) {
  const [ip, setIp] = useState<string | null>(null);
  // Undefined until first read; null when it could not be read.
  const [status, setStatus] = useState<WebRemoteStatus | null | undefined>(undefined);
  useEffect(() => {
    call<string>("get_local_ip").then(setIp).catch(() => setIp(null));
  }, []);
  useEffect(() => {
    call<WebRemoteStatus>("get_web_remote_status").then(setStatus).catch(() => setStatus(null));
  }, [props.saves]);
  if (status === undefined) return null;
  if (!status?.running) return <p class="muted" data-testid="web-remote-off">The web remote is off.</p>;
  const address = status.tls ? `https://${ip ?? "this machine"}:${status.port}` : `http://127.0.0.1:${status.port}`;
  // The certificate authority signs only for private addresses and its own
  // domains: the address shown may be one it cannot cover.
  const uncovered = status.tls ? status.uncovered_names : [];
  const shownUncovered = ip !== null && uncovered.includes(ip);
  const others = uncovered.filter((name) => name !== ip);
  return (
    <>
      <p data-testid="web-remote-address">
        Reach this workspace at <span class="mono">{address}</span>
      </p>
      {shownUncovered ? (
        <p class="warn small" role="status" data-testid="web-remote-address-uncovered">
          ⚠ The web remote's certificate cannot cover {ip}: browsers on other machines refuse it at this address. Reach
          the web remote at a private address of this machine, through an SSH tunnel, or behind a TLS-terminating proxy.
        </p>
      ) : null}
      {others.length > 0 ? (
        <p class="muted small" data-testid="web-remote-uncovered-names">
          {shownUncovered ? "Also not covered by the certificate: " : "Not covered by the certificate: "}
          {others.join(", ")}
        </p>
      ) : null}
      {status?.ca_fingerprint ? (
        <p data-testid="web-remote-ca-fingerprint">
          Certificate authority (SHA-256): <span class="mono">{status.ca_fingerprint}</span>
        </p>
      ) : null}
    </>
  );
}

interface AgentPreset {
  id: string;
  name: string;
  description: string;
  command: string;
  args: string[];
  available: boolean;
}

interface AgentConfig {
  id: string;
  name: string;
  agent_type: string;
  executable_path: string;
  args?: string | null;
  color?: string | null;
  display_letter?: string | null;
  auto_approve_tools?: boolean;
}

// Whether the program of an agent starts on this machine, as the core finds
// it; null while asked, or when this build cannot tell.
function useProgramCheck(program: string) {
  const [found, setFound] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    setFound(null);
    const asked = program.trim();
    if (!asked) return;
    const timer = setTimeout(() => {
      call<{ found: boolean }>("check_agent_program", { program: asked })
        .then((r) => live && setFound(!!r?.found))
        .catch(() => live && setFound(null));
    }, 200);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [program]);
  return found;
}

function ProgramWarning(props: { program: string; testid?: string }) {
  const found = useProgramCheck(props.program);
  if (found !== false) return null;
  const where = props.program.includes("/") ? "on this machine" : "on this machine's PATH";
  return (
    <p class="warn small program-missing" role="status" data-testid={props.testid ?? "agent-program-missing"}>
      ⚠ {props.program.trim()} is not {where}: sessions with this agent will not start until the program is installed or the path is changed.
    </p>
  );
}

type AgentForm = { name: string; agent_type: string; executable_path: string };

// Tool auto-approval: the agent CLI's own settings get an allowance for
// Quaverlin's MCP tools (checkpoint, prepare a pull request, …), so the agent
// does not stop to ask before each call.
function AutoApproveBox(props: { checked: boolean; disabled?: boolean; onChange: (on: boolean) => void; label: string }) {
  return (
    <label class="check small" title="Written into the agent's own settings (Claude Code, Codex, OpenCode, Gemini CLI); taken out again when switched off.">
      <input
        type="checkbox"
        data-testid="agent-auto-approve"
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.label}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />{" "}
      Without asking
    </label>
  );
}

// One configured agent: shown, edited in place, or deleted after a second click.
function AgentRow(props: { config: AgentConfig; onChanged: () => Promise<void>; editRequested?: number }) {
  const c = props.config;
  const [editing, setEditing] = useState<AgentForm | null>(null);
  useEffect(() => {
    if (props.editRequested) setEditing({ name: c.name, agent_type: c.agent_type, executable_path: c.executable_path });
  }, [props.editRequested]);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await props.onChanged();
      return true;
    } catch (err) {
      setError(messageOf(err));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!editing) return;
    const update = { name: editing.name.trim(), agent_type: editing.agent_type.trim(), executable_path: editing.executable_path.trim() };
    if (await run(() => call("update_agent_config", { id: c.id, update }))) setEditing(null);
  };
  const set = (k: keyof AgentForm) => (e: Event) => {
    const value = (e.target as HTMLInputElement).value;
    setEditing((f) => (f ? { ...f, [k]: value } : f));
  };
  // The box shows the stored flag; while the change is on its way, the one
  // asked for, and after a refusal the stored one again.
  const [approving, setApproving] = useState<boolean | null>(null);
  const autoApprove = async (on: boolean) => {
    setApproving(on);
    await run(() => call("update_agent_config", { id: c.id, update: { auto_approve_tools: on } }));
    setApproving(null);
  };
  if (editing) {
    return (
      <tr data-testid="agent-row" class="editing">
        <td colSpan={5}>
          <form class="grid-form" onSubmit={save} aria-label={`Edit ${c.name}`}>
            <Field label="Name">
              <input name="edit-agent-name" value={editing.name} onInput={set("name")} />
            </Field>
            <Field label="Kind">
              <input name="edit-agent-type" value={editing.agent_type} onInput={set("agent_type")} />
            </Field>
            <Field label="Program">
              <input name="edit-agent-path" class="mono" value={editing.executable_path} onInput={set("executable_path")} />
            </Field>
            <ProgramWarning program={editing.executable_path} />
            <div class="row end">
              <Button onClick={() => setEditing(null)}>Cancel</Button>
              <Button kind="primary" type="submit" disabled={busy || !editing.name.trim() || !editing.agent_type.trim() || !editing.executable_path.trim()} testid="save-agent">
                {busy ? "Saving…" : "Save"}
              </Button>
            </div>
            <ErrorLine message={error} />
          </form>
        </td>
      </tr>
    );
  }
  return (
    <tr data-testid="agent-row">
      <td>{c.name}</td>
      <td>{c.agent_type}</td>
      <td class="mono">
        {c.executable_path}
        <ProgramWarning program={c.executable_path} />
      </td>
      <td>
        <AutoApproveBox
          checked={approving ?? !!c.auto_approve_tools}
          disabled={busy}
          onChange={(on) => void autoApprove(on)}
          label={`Let ${c.name} use Quaverlin's tools without asking`}
        />
      </td>
      <td>
        <div class="row end">
          {confirming ? (
            <>
              <span class="small">Delete {c.name}? New sessions can no longer use it.</span>
              <Button onClick={() => setConfirming(false)}>Keep</Button>
              <Button kind="danger" onClick={() => void run(() => call("delete_agent_config", { id: c.id }))} disabled={busy} testid="delete-agent-confirm">
                Delete
              </Button>
            </>
          ) : (
            <>
              <Button
                kind="ghost"
                onClick={() => setEditing({ name: c.name, agent_type: c.agent_type, executable_path: c.executable_path })}
                testid="edit-agent"
              >
                Edit
              </Button>
              <Button kind="ghost" onClick={() => setConfirming(true)} testid="delete-agent">
                Delete
              </Button>
            </>
          )}
        </div>
        <ErrorLine message={error} />
      </td>
    </tr>
  );
}

function AgentSettings() {
  const [configs, setConfigs] = useState<AgentConfig[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<unknown>(null);
  const [geminiTrust, setGeminiTrust] = useState<{ file: string; folders: string[] } | null>(null);
  const [form, setForm] = useState({ name: "", agent_type: "", executable_path: "", args: "", auto_approve: false });
  const [busy, setBusy] = useState(false);
  // One configuration per kind: a second of a kind that exists is not
  // added, and the existing one is offered for editing.
  const [duplicate, setDuplicate] = useState<AgentConfig | null>(null);
  const [editRequest, setEditRequest] = useState<{ id: string; n: number } | null>(null);
  const load = () =>
    call<AgentConfig[]>("list_agent_configs")
      .then((list) => {
        setConfigs(list);
        void refreshAgentKinds();
      })
      .catch((e) => (isUnavailable(e) ? setUnavailable(true) : setError(messageOf(e))));
  useEffect(() => {
    void load();
    call("get_available_agents").then(setFound).catch(() => setFound(null));
    call<{ file: string; folders: string[] }>("get_gemini_trusted_folders").then(setGeminiTrust).catch(() => setGeminiTrust(null));
  }, []);
  const add = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setDuplicate(null);
    const kind = form.agent_type.trim();
    const existing = (configs ?? []).find((c) => c.agent_type === kind);
    if (existing) {
      setDuplicate(existing);
      return;
    }
    setBusy(true);
    try {
      const args = form.args.trim() ? form.args.trim().split(/\s+/) : undefined;
      const made = await call<AgentConfig>("create_agent_config", {
        config: { name: form.name.trim(), agent_type: kind, executable_path: form.executable_path.trim(), args },
      });
      // The core answers the stored row for a kind it holds already.
      if (made && (configs ?? []).some((c) => c.id === made.id)) {
        setDuplicate(made);
        return;
      }
      setForm({ name: "", agent_type: "", executable_path: "", args: "", auto_approve: false });
      // A new agent starts without auto-approval: switched on as its own change.
      if (made && form.auto_approve) {
        await call("update_agent_config", { id: made.id, update: { auto_approve_tools: true } }).catch((err) =>
          setError(`${made.name} was added, but still asks before using Quaverlin's tools: ${messageOf(err)}`),
        );
      }
      await load();
    } catch (err) {
      setError(isUnavailable(err) ? "Adding agents is not available in this build." : messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  if (unavailable) return <Unavailable feature="Agent configurations" />;
  const set = (k: keyof typeof form) => (e: Event) => {
    const value = (e.target as HTMLInputElement).value;
    setForm((f) => ({ ...f, [k]: value }));
  };
  return (
    <div class="stack">
      <McpServerStatusLines />
      {Array.isArray(found) && found.length ? (
        <div class="presets">
          <span class="muted small">Known agent CLIs on this machine:</span>
          {(found as AgentPreset[]).map((a) => (
            <button
              class={`preset ${a.available ? "found" : ""}`}
              title={a.available ? a.command : `${a.name} is not on the PATH`}
              onClick={() => setForm((f) => ({ ...f, name: a.name, agent_type: a.id, executable_path: a.command, args: (a.args ?? []).join(" ") }))}
            >
              {a.available ? "✓" : "·"} {a.name}
            </button>
          ))}
        </div>
      ) : null}
      <table class="table">
        <thead>
          <tr>
            <th>Name</th>
            <th>Kind</th>
            <th>Program</th>
            <th>Quaverlin's tools</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(configs ?? []).map((c) => (
            <AgentRow key={c.id} config={c} onChanged={load} editRequested={editRequest?.id === c.id ? editRequest.n : 0} />
          ))}
        </tbody>
      </table>
      {configs && configs.length === 0 ? <p class="muted">No agents yet.</p> : null}
      {geminiTrust && geminiTrust.folders.length ? (
        <p class="muted small" data-testid="gemini-trusted-folders">
          Gemini CLI: {geminiTrust.folders.length === 1 ? "this worktree was" : `${geminiTrust.folders.length} worktrees were`} marked trusted in{" "}
          <span class="mono">{geminiTrust.file}</span> (their projects' code may run): {geminiTrust.folders.join(", ")}
        </p>
      ) : null}
      <form class="grid-form" onSubmit={add}>
        <Field label="Name">
          <input name="agent-name" value={form.name} onInput={set("name")} />
        </Field>
        <Field label="Kind" hint="claude-code, codex, opencode, gemini-cli or another name">
          <input name="agent-type" value={form.agent_type} onInput={set("agent_type")} />
        </Field>
        <Field label="Program">
          <input name="agent-path" class="mono" value={form.executable_path} onInput={set("executable_path")} />
        </Field>
        <ProgramWarning program={form.executable_path} testid="new-agent-program-missing" />
        <Field label="Arguments">
          <input name="agent-args" class="mono" value={form.args} onInput={set("args")} />
        </Field>
        <div class="field">
          <label class="check">
            <input
              type="checkbox"
              name="agent-auto-approve"
              checked={form.auto_approve}
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                setForm((f) => ({ ...f, auto_approve: on }));
              }}
            />{" "}
            Let this agent use Quaverlin's tools without asking
          </label>
        </div>
        {duplicate ? (
          <div class="note row" role="status" data-testid="agent-kind-exists">
            <span class="grow">
              {duplicate.name} is the configuration of {duplicate.agent_type} already: there is one per kind. Edit it to change its program or
              arguments.
            </span>
            <Button onClick={() => setEditRequest((r) => ({ id: duplicate.id, n: (r?.n ?? 0) + 1 }))} testid="edit-existing-agent">
              Edit {duplicate.name}
            </Button>
          </div>
        ) : null}
        <div class="row end">
          <Button kind="primary" type="submit" disabled={busy || !form.name || !form.agent_type || !form.executable_path} testid="add-agent">
            Add agent
          </Button>
        </div>
      </form>
      <ErrorLine message={error} />
    </div>
  );
}

export function SettingsView() {
  const theme = useStore((s) => s.theme);
  const [tab, setTab] = useState<"config" | "agents" | "accounts" | "signin" | "mcp" | "skills" | "themes" | "storage" | "domains" | "window">(() => takeRequestedSettingsTab() ?? "config");
  return (
    <div class="settings-view">
      <header class="project-head">
        <h1>Settings</h1>
      </header>
      <SettingsFileNotice />
      <div class="tabs" role="tablist">
        {(
          [
            ["config", "config.yaml"],
            ["agents", "Agents"],
            ["accounts", "Accounts"],
            ["signin", "Sign-in"],
            ["mcp", "MCP servers"],
            ["skills", "Skills"],
            ["themes", "Themes"],
            ["storage", "Storage"],
            ["domains", "Local domains"],
            ["window", "This window"],
          ] as const
        ).map(([id, label]) => (
          <button role="tab" class={`tab ${tab === id ? "active" : ""}`} aria-selected={tab === id} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      {tab === "config" ? <ConfigSettings /> : null}
      {tab === "agents" ? <AgentSettings /> : null}
      {tab === "accounts" ? <AccountSettings /> : null}
      {tab === "signin" ? <SignInSettings /> : null}
      {tab === "mcp" ? <McpServerSettings /> : null}
      {tab === "skills" ? <SkillSettings /> : null}
      {tab === "themes" ? <ThemeSettings /> : null}
      {tab === "storage" ? <StorageSettings /> : null}
      {tab === "domains" ? <DomainSetup /> : null}
      {tab === "window" ? (
        <div class="stack">
          <Field label="Theme">
            <select name="theme" value={theme} onChange={(e) => setTheme((e.target as HTMLSelectElement).value as "dark" | "light")}>
              <option value="dark">Dark</option>
              <option value="light">Light</option>
            </select>
          </Field>
          <NotificationSetting />
          <p class="muted small">Keyboard: Ctrl+Shift+P (⌘P on macOS) opens the command palette from anywhere, the terminal too; the other shortcuts take Shift with Control as well, so Control keys stay the terminal's. In the terminal Ctrl+V pastes and F6 leaves it. In the workspace tree the up and down keys of the keybinding settings move, Enter opens, and the new-session key starts a session in the selected project. Outside the terminal and any field, the change keys alone go to a diff's previous and next change; the layout key goes to the session's next layout, the focus keys take the keyboard from the terminal to each pane shown, the shell key opens a shell in the session's worktree (and then goes between it and the agent), the integrate key opens the merge or the pull request the session calls for, the update key shows the Base pane, and in the sliding layout the sliding keys go from the terminal through the panes. In the desktop window Ctrl+Shift with =, - and 0 (⌘ on macOS; outside the terminal Ctrl alone too) zoom in, out and back to the normal size, which Settings → Appearance also sets.</p>
        </div>
      ) : null}
    </div>
  );
}

function NotificationSetting() {
  const [permission, setPermission] = useState(typeof Notification === "undefined" ? "unsupported" : Notification.permission);
  if (permission === "unsupported") return <p class="muted small">This browser cannot show notifications here (they need a secure page).</p>;
  if (permission === "granted") return <p class="muted small">Notifications are on: a session that waits for you while this window is in the background says so.</p>;
  return (
    <div class="row">
      <Button onClick={() => void Notification.requestPermission().then(setPermission)}>Allow notifications</Button>
      <span class="muted small">to hear when a session waits for you while this window is in the background.</span>
    </div>
  );
}
