// What a dialog shows of a request cut off by a lost connection: the core
// may have run it, so no second try with the same inputs is offered; the
// lists read again once the workspace is reached show what became of it.
import type { ComponentChildren } from "preact";
import { Button } from "./ui";

export function CutOffNote(props: { message: string; shows: string; onClose: () => void; children?: ComponentChildren }) {
  return (
    <div class="stack" data-testid="outcome-unknown">
      <div class="warn-line" role="status">
        ⚠ {props.message}
      </div>
      <p class="muted small">{props.shows}</p>
      {props.children}
      <div class="row end">
        <Button kind="primary" onClick={props.onClose} testid="outcome-unknown-close">
          Close
        </Button>
      </div>
    </div>
  );
}
