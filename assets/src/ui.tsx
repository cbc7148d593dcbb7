// Small shared pieces: buttons, dialogs, the state dot, error, warning and empty lines.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import type { AgentState } from "./store";
import { relativeTime } from "./time";

// The rail of a timeline entry: its node, and the line down to the next one.
export function CheckpointRail(props: { line?: boolean }) {
  return (
    <span class="cp-rail" aria-hidden="true">
      <span class="cp-node" />
      {props.line ? <span class="cp-line" /> : null}
    </span>
  );
}

export function Button(props: {
  children: ComponentChildren;
  onClick?: () => void;
  kind?: "primary" | "danger" | "ghost";
  disabled?: boolean;
  title?: string;
  type?: "button" | "submit";
  testid?: string;
}) {
  return (
    <button
      type={props.type ?? "button"}
      class={`btn ${props.kind ?? ""}`}
      onClick={props.onClick}
      disabled={props.disabled}
      title={props.title}
      data-testid={props.testid}
    >
      {props.children}
    </button>
  );
}

const stateLabels: Record<AgentState, string> = {
  working: "Working",
  waiting: "Waiting for you",
  idle: "Idle",
  exited: "Exited",
  error: "Error",
  unknown: "Not started",
};

// Colour and shape both differ, so the states read without colour too.
export function StateDot(props: { state: AgentState }) {
  return <span class={`dot dot-${props.state}`} title={stateLabels[props.state]} aria-label={stateLabels[props.state]} role="img" />;
}

export function stateLabel(state: AgentState) {
  return stateLabels[state];
}

// The core's own words, where the action was taken.
export function ErrorLine(props: { message: string | null | undefined; next?: ComponentChildren }) {
  if (!props.message) return null;
  return (
    <div class="error-line" role="alert">
      <span class="error-icon" aria-hidden="true">!</span>
      <span class="error-text">{props.message}</span>
      {props.next}
    </div>
  );
}

export function Unavailable(props: { feature: string }) {
  return (
    <div class="unavailable">
      <strong>{props.feature}</strong> is not available in this build of the workspace.
    </div>
  );
}

// What a request that succeeded left undone, each beside a warning sign.
export function Warnings(props: { warnings: string[]; testid?: string }) {
  return (
    <>
      {props.warnings.map((w) => (
        <div class="warn-line" role="status" data-testid={props.testid ?? "warning"}>
          ⚠ {w}
        </div>
      ))}
    </>
  );
}

export function Spinner() {
  return <span class="spinner" aria-label="Working" role="progressbar" />;
}

export function Progress(props: { label: string; percent: number | null }) {
  return (
    <div class="progress" role="progressbar" aria-valuenow={props.percent ?? undefined} aria-valuemin={0} aria-valuemax={100}>
      <div class="progress-label">
        {props.label}
        {props.percent != null ? ` ${props.percent}%` : ""}
      </div>
      <div class="progress-track">
        <div class="progress-bar" style={{ width: `${props.percent ?? 0}%` }} />
      </div>
    </div>
  );
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  // The first field takes the keyboard before the browser paints: keys typed
  // as soon as the dialog shows must not reach what had the focus before.
  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    // A dialog whose fields wait for the core (disabled) holds the keyboard
    // itself: left in the terminal, keys such as Escape would go to its program.
    const first = ref.current?.querySelector<HTMLElement>(
      "input:not(:disabled), select:not(:disabled), textarea:not(:disabled), button:not(.dialog-close):not(:disabled)",
    );
    (first ?? ref.current)?.focus();
    // Escape closes the dialog wherever the focus went (a button that was
    // disabled while the core worked drops it to the page).
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        props.onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      previous?.focus?.();
    };
  }, []);
  return (
    <div
      class="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div
        class={`dialog ${props.wide ? "wide" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
        ref={ref}
      >
        <header class="dialog-head">
          <h2>{props.title}</h2>
          <button class="dialog-close icon-btn" onClick={props.onClose} aria-label="Close">
            ×
          </button>
        </header>
        <div class="dialog-body">{props.children}</div>
      </div>
    </div>
  );
}

export function Field(props: { label: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint ? <span class="field-hint">{props.hint}</span> : null}
    </label>
  );
}

export function AgentBadge(props: { type?: string | null; color?: string; letter?: string }) {
  const letter = (props.letter || props.type?.[0] || "?").toUpperCase().slice(0, 2);
  return (
    <span class="agent-badge" style={props.color ? { background: props.color } : undefined} title={props.type ?? "agent"}>
      {letter}
    </span>
  );
}

// A time as people say it ("3 hours ago"), the exact time on hover; a text
// that is no time is shown as it stands.
export function RelativeTime(props: { at: string | number | Date; class?: string }) {
  const at = props.at instanceof Date ? props.at : new Date(props.at);
  if (Number.isNaN(at.getTime())) return <span class={props.class ?? "muted small"}>{String(props.at)}</span>;
  return (
    <time class={props.class ?? "muted small"} dateTime={at.toISOString()} title={at.toLocaleString()}>
      {relativeTime(at)}
    </time>
  );
}

// A row of tabs, one of them active.
export function Tabs<T extends string>(props: { tabs: [T, string][]; active: T; onPick: (id: T) => void }) {
  return (
    <div class="tabs" role="tablist">
      {props.tabs.map(([id, label]) => (
        <button role="tab" aria-selected={props.active === id} class={`tab ${props.active === id ? "active" : ""}`} onClick={() => props.onPick(id)}>
          {label}
        </button>
      ))}
    </div>
  );
}

// An address that comes from outside (a forge, a tracker, a CI service)
// becomes a link only when it is a web address; anything else (javascript:,
// file:, an app's own scheme) stays text.
export function safeUrl(url: unknown): string | null {
  if (typeof url !== "string") return null;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}
