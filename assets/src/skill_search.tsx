// Finding a skill in the public skills registry and reading its description
// and instructions before it is installed; reading one fills in the install
// form of the skills settings.
import { useRef, useState } from "preact/hooks";
import { call } from "./client";
import { messageOf } from "./store";
import { Button, ErrorLine, Field, safeUrl, Spinner, Unavailable } from "./ui";
import { useLoad } from "./use_load";

// One hit of the registry's search, as the core passes it on.
export interface SkillHit {
  id: string;
  skillId: string;
  name: string;
  installs: number;
  source: string;
}

interface SkillDetail {
  name: string;
  description: string;
  content: string;
  sourceUrl: string;
}

// The skill's "SKILL.md" as its source holds it now. Keyed by the hit: the
// answer for a skill the user has left is never shown under another.
function SkillDetailView(props: { hit: SkillHit }) {
  const [detail] = useLoad(
    () => call<SkillDetail>("get_skill_detail", { source: props.hit.source, skillId: props.hit.skillId }),
    [props.hit.id],
    () => false,
  );
  if (detail.unavailable) return <Unavailable feature="Skill details" />;
  const d = detail.data;
  const source = safeUrl(d?.sourceUrl);
  return (
    <div class="stack card" data-testid="skill-detail">
      {detail.loading && !d ? <Spinner /> : null}
      <ErrorLine message={detail.error} />
      {d ? (
        <>
          <div>
            <strong data-testid="skill-detail-name">{d.name}</strong>{" "}
            {source ? (
              <a class="small" href={source} target="_blank" rel="noreferrer noopener">
                {props.hit.source}
              </a>
            ) : null}
          </div>
          {d.description ? <div data-testid="skill-detail-description">{d.description}</div> : null}
          <div class="muted small">An installed skill's instructions are read by every agent and run with the agent's permissions: read them first.</div>
          {d.content ? (
            <pre class="logs" data-testid="skill-instructions">
              {d.content}
            </pre>
          ) : (
            <p class="muted" data-testid="skill-no-instructions">
              The source holds no instructions for this skill at skills/{props.hit.skillId}/SKILL.md of its main branch.
            </p>
          )}
        </>
      ) : null}
    </div>
  );
}

export function SkillSearch(props: { onPick: (hit: SkillHit) => void }) {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<SkillHit[] | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<SkillHit | null>(null);
  // Each search asked: only the latest one's answer is shown.
  const turn = useRef(0);
  const search = async (e: Event) => {
    e.preventDefault();
    const mine = ++turn.current;
    setSearching(true);
    setError(null);
    setHits(null);
    setOpen(null);
    try {
      const found = await call<SkillHit[]>("search_skills", { query: query.trim() });
      if (mine === turn.current) setHits(found ?? []);
    } catch (err) {
      if (mine === turn.current) setError(messageOf(err));
    } finally {
      if (mine === turn.current) setSearching(false);
    }
  };
  return (
    <div class="stack" data-testid="skill-search">
      <h3>Find a skill</h3>
      <form class="row" onSubmit={search}>
        <Field label="Search the skills registry">
          <input name="skill-search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} placeholder="pdf" />
        </Field>
        <Button type="submit" disabled={searching || !query.trim()} testid="search-skills">
          {searching ? "Searching…" : "Search"}
        </Button>
      </form>
      <ErrorLine message={error} />
      {hits && hits.length === 0 ? <p class="muted">No skills found.</p> : null}
      {hits?.map((hit) => [
        <div key={hit.id} class="row card" data-testid="skill-result">
          <div class="grow">
            <strong>{hit.name}</strong> <span class="muted small mono">{hit.source}</span>{" "}
            <span class="muted small">· {hit.installs.toLocaleString("en")} installs</span>
          </div>
          <Button
            kind="ghost"
            onClick={() => {
              setOpen(hit);
              props.onPick(hit);
            }}
            disabled={open?.id === hit.id}
            testid="read-skill"
          >
            Read
          </Button>
        </div>,
        open?.id === hit.id ? <SkillDetailView key={`${hit.id}-detail`} hit={hit} /> : null,
      ])}
    </div>
  );
}
