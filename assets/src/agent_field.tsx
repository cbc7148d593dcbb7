// The choice of an installed agent configuration, wherever an agent is
// started: a new session's, or one added beside a session's own.
import { Field } from "./ui";

export interface AgentConfigChoice {
  id: string;
  name: string;
  agent_type: string;
  executable_path: string;
  color?: string | null;
  display_letter?: string | null;
}

// `configs` null while they are read; none configured says where to add one.
export function AgentField(props: { configs: AgentConfigChoice[] | null; agent: string; onChange: (id: string) => void }) {
  if (props.configs && props.configs.length === 0) {
    return <p class="muted">No agent is configured yet. Add one under Settings → Agents.</p>;
  }
  return (
    <Field label="Agent">
      <select name="agent" onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {(props.configs ?? []).map((c) => (
          <option value={c.id} selected={c.id === props.agent}>
            {c.name} ({c.agent_type})
          </option>
        ))}
      </select>
    </Field>
  );
}
