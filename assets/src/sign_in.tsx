// Settings → Sign-in: the user's account, which sharing sessions goes
// through. Signed out it asks for an email address or username and the
// password; signed in it says who, with a way to sign out. A sign-in link
// ("quaverlin://auth?token=...") opened on this machine signs in too.
import { useState } from "preact/hooks";
import { retrySignIn, signInWithPassword, signOut, useDeviceKeyStatus, useSignIn } from "./auth_session";
import { setState } from "./store";
import { Button, ErrorLine, Field, Spinner } from "./ui";

// The settings tab asked for by a view elsewhere, taken once by the settings view.
let requestedTab: "signin" | null = null;

export function takeRequestedSettingsTab(): "signin" | null {
  const tab = requestedTab;
  requestedTab = null;
  return tab;
}

// A button to the sign-in section, for views that need the account.
export function SignInLink(props: { onOpen?: () => void }) {
  return (
    <Button
      kind="ghost"
      onClick={() => {
        props.onOpen?.();
        requestedTab = "signin";
        setState({ view: "settings" });
      }}
      testid="open-sign-in"
    >
      Open sign-in
    </Button>
  );
}

export function SignInSettings() {
  const state = useSignIn();
  const deviceKey = useDeviceKeyStatus();
  const [identifier, setIdentifier] = useState("");
  const [password, setPassword] = useState("");
  if (state.kind === "starting") {
    return (
      <div class="stack" data-testid="sign-in-starting">
        <Spinner /> <span class="muted">Asking the account service…</span>
      </div>
    );
  }
  if (state.kind === "unavailable") {
    return (
      <p class="muted" data-testid="sign-in-unavailable">
        Signing in is done in the desktop window: the account stays on that machine, and sessions are shared from there.
      </p>
    );
  }
  if (state.kind === "failed") {
    return (
      <div class="stack" data-testid="sign-in-failed">
        <ErrorLine message={`Sign-in could not start: ${state.message}`} />
        <div class="row">
          <Button onClick={() => void retrySignIn()} testid="sign-in-retry">
            Try again
          </Button>
        </div>
      </div>
    );
  }
  if (state.kind === "signed-in") {
    return (
      <div class="stack" data-testid="sign-in-section">
        <p data-testid="signed-in-as">
          Signed in as <strong>{state.user.name}</strong>
          {state.user.email ? ` (${state.user.email})` : ""}
        </p>
        <p class="muted small">Sharing a session goes through this account.</p>
        {deviceKey ? (
          <p class="muted small" data-testid="device-key-status">
            This device's key: {deviceKey}
          </p>
        ) : null}
        <ErrorLine message={state.error} />
        <div class="row">
          <Button onClick={() => void signOut()} disabled={state.busy} testid="sign-out">
            {state.busy ? "Signing out…" : "Sign out"}
          </Button>
        </div>
      </div>
    );
  }
  const submit = (e: Event) => {
    e.preventDefault();
    void signInWithPassword(identifier, password).then(() => setPassword(""));
  };
  return (
    <form class="stack" onSubmit={submit} data-testid="sign-in-section">
      <p class="muted">Sign in to share sessions: sharing goes through your account. A sign-in link opened on this machine signs in too, once you accept it.</p>
      {state.note ? <p class="muted" data-testid="sign-in-note">{state.note}</p> : null}
      <div class="row">
        <Field label="Email address or username">
          <input
            name="sign-in-identifier"
            data-testid="sign-in-identifier"
            value={identifier}
            onInput={(e) => setIdentifier((e.target as HTMLInputElement).value)}
            autocomplete="username"
            spellcheck={false}
          />
        </Field>
        <Field label="Password">
          <input
            name="sign-in-password"
            data-testid="sign-in-password"
            type="password"
            value={password}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
            autocomplete="current-password"
          />
        </Field>
      </div>
      <ErrorLine message={state.error} />
      <div class="row">
        <Button kind="primary" type="submit" disabled={state.busy || !identifier.trim() || !password} testid="sign-in-submit">
          {state.busy ? "Signing in…" : "Sign in"}
        </Button>
      </div>
    </form>
  );
}
