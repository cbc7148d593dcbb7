// A file too large to diff for the window, as every diff view of the core
// answers it in place of a diff: both sides' sizes and the limit they pass.
export interface TooLargeDiff {
  isTooLarge: true;
  filePath?: string;
  oldSize?: number;
  newSize?: number;
  sizeLimit?: number;
}

export const isTooLargeDiff = (answer: unknown): answer is TooLargeDiff =>
  typeof answer === "object" && answer !== null && (answer as { isTooLarge?: unknown }).isTooLarge === true;

export function DiffTooLarge(props: { path: string; diff: TooLargeDiff }) {
  const mib = (bytes: number) => (bytes / (1024 * 1024)).toFixed(1);
  return (
    <p class="muted" data-testid="diff-too-large">
      {props.path} is too large to diff here: {mib(Math.max(props.diff.oldSize ?? 0, props.diff.newSize ?? 0))} MiB, past the {mib(props.diff.sizeLimit ?? 0)} MiB a diff shows.
    </p>
  );
}
