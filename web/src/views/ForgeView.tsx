// The model forge page: personalities, datasets and their examples, training
// job specs, publish targets, and the workspace's data packages.
import { useEffect, useState } from "react";
import { api, errorText, seg } from "../api/client";
import type { Dataset, DatasetSummary, DatasetValidation, Personality, PublishTarget, TrainingJob } from "../api/types";
import { Empty, ErrorState, InlineError, Loading, TextField, timeAgo, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { PackagesTab } from "./PackagesTab";
import { askConfirm } from "../components/confirm";

type Tab = "personalities" | "datasets" | "jobs" | "publish" | "packages";
const TABS: { id: Tab; label: string }[] = [
  { id: "personalities", label: "Personalities" },
  { id: "datasets", label: "Datasets" },
  { id: "jobs", label: "Jobs" },
  { id: "publish", label: "Publish" },
  { id: "packages", label: "Packages" },
];

// A list the forge reads: loading, error and reload in one place.
function useList<T>(path: string, member: string) {
  const { data: items, error, load } = useResource(() => api.get<Record<string, T[] | null>>(path).then((r) => r[member] ?? []), [path, member]);
  useEffect(() => void load(), [load]);
  return { items, error, load };
}

const lines = (s: string) =>
  s
    .split("\n")
    .map((x) => x.trim())
    .filter(Boolean);
const words = (s: string) =>
  s
    .split(",")
    .map((x) => x.trim())
    .filter(Boolean);

// Writes a forge record into the workspace as a data package.
function usePackage() {
  const app = useApp();
  return async (kind: "personalities" | "datasets", id: string, setError: (e: string) => void) => {
    if (!app.wsPath) return setError("Open a folder first: packages are written into the workspace.");
    try {
      const r = await api.post<{ name: string; path: string }>(`/api/modelforge/${kind}/${seg(id)}/package`, {});
      app.toast(`Package written to ${r.path || r.name}`, "ok");
    } catch (e) {
      setError(errorText(e));
    }
  };
}

interface PersonalityForm {
  id: string;
  name: string;
  emoji: string;
  role: string;
  tone: string;
  systemPrompt: string;
  rules: string;
  strengths: string;
  examplePhrases: string;
  preferredModel: string;
  tags: string;
}

const EMPTY_P: PersonalityForm = { id: "", name: "", emoji: "", role: "", tone: "", systemPrompt: "", rules: "", strengths: "", examplePhrases: "", preferredModel: "", tags: "" };

function PersonalitiesTab() {
  const app = useApp();
  const { items, error, load } = useList<Personality>("/api/modelforge/personalities", "personalities");
  const [form, setForm] = useState<PersonalityForm | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const pack = usePackage();

  const edit = (p: Personality) =>
    setForm({
      id: p.id,
      name: p.name,
      emoji: p.emoji ?? "",
      role: p.role ?? "",
      tone: p.tone ?? "",
      systemPrompt: p.systemPrompt ?? "",
      rules: (p.rules ?? []).join("\n"),
      strengths: (p.strengths ?? []).join("\n"),
      examplePhrases: (p.examplePhrases ?? []).join("\n"),
      preferredModel: p.preferredModel ?? "",
      tags: (p.tags ?? []).join(", "),
    });

  const save = async () => {
    if (!form) return;
    setBusy(true);
    setActionError(null);
    const body = {
      name: form.name.trim(),
      emoji: form.emoji.trim(),
      role: form.role.trim(),
      tone: form.tone.trim(),
      systemPrompt: form.systemPrompt,
      rules: lines(form.rules),
      strengths: lines(form.strengths),
      examplePhrases: lines(form.examplePhrases),
      preferredModel: form.preferredModel.trim(),
      tags: words(form.tags),
    };
    try {
      if (form.id) await api.post(`/api/modelforge/personalities/${seg(form.id)}`, body);
      else await api.post("/api/modelforge/personalities", body);
      app.toast(`Saved ${body.name}`, "ok");
      setForm(null);
      await load();
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (p: Personality) => {
    if (!(await askConfirm({ title: "Delete personality?", message: `The personality ${p.name} is deleted.`, confirmLabel: "Delete", danger: true }))) return;
    try {
      await api.del(`/api/modelforge/personalities/${seg(p.id)}`);
      await load();
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  if (!items && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!items) return <Loading />;
  return (
    <div className="col">
      <div className="row">
        <span className="muted grow">A personality is a system prompt with a role, tone and rules; datasets and jobs can build on it.</span>
        <button className="btn small primary" onClick={() => setForm({ ...EMPTY_P })}>
          <Icon name="plus" size={12} /> New personality
        </button>
      </div>
      <InlineError error={actionError} onClose={() => setActionError(null)} />
      {items.length === 0 && !form && <Empty title="No personalities yet" />}
      {items.map((p) => (
        <div key={p.id} className="card col" style={{ gap: 4 }}>
          <div className="row">
            <strong className="grow">
              {p.emoji ? `${p.emoji} ` : ""}
              {p.name}
            </strong>
            {(p.tags ?? []).map((t) => (
              <span key={t} className="badge">
                {t}
              </span>
            ))}
            <button className="btn small" onClick={() => edit(p)}>
              Edit
            </button>
            <button className="btn small" title="Write it into the workspace as a package" onClick={() => void pack("personalities", p.id, setActionError)}>
              Package
            </button>
            <button className="btn small danger" onClick={() => void remove(p)}>
              Delete
            </button>
          </div>
          {p.role && <span className="muted">{p.role}</span>}
          <span className="faint truncate">{p.systemPrompt}</span>
        </div>
      ))}
      {form && (
        <div className="card col">
          <strong>{form.id ? `Edit ${form.name}` : "New personality"}</strong>
          <div className="fields">
            <TextField label="Name" ariaLabel="Personality name" value={form.name} onChange={(v) => setForm({ ...form, name: v })} />
            <TextField label="Emoji" ariaLabel="Emoji" value={form.emoji} onChange={(v) => setForm({ ...form, emoji: v })} />
            <TextField label="Role" ariaLabel="Role" value={form.role} onChange={(v) => setForm({ ...form, role: v })} />
            <TextField label="Tone" ariaLabel="Tone" value={form.tone} onChange={(v) => setForm({ ...form, tone: v })} />
            <TextField label="Preferred model" ariaLabel="Preferred model" value={form.preferredModel} onChange={(v) => setForm({ ...form, preferredModel: v })} mono />
            <TextField label="Tags (comma separated)" ariaLabel="Tags" value={form.tags} onChange={(v) => setForm({ ...form, tags: v })} />
          </div>
          <TextField label="System prompt" ariaLabel="System prompt" value={form.systemPrompt} onChange={(v) => setForm({ ...form, systemPrompt: v })} rows={4} />
          <div className="fields">
            <TextField label="Rules (one a line)" ariaLabel="Rules" value={form.rules} onChange={(v) => setForm({ ...form, rules: v })} rows={3} />
            <TextField label="Strengths (one a line)" ariaLabel="Strengths" value={form.strengths} onChange={(v) => setForm({ ...form, strengths: v })} rows={3} />
          </div>
          <TextField label="Example phrases (one a line)" ariaLabel="Example phrases" value={form.examplePhrases} onChange={(v) => setForm({ ...form, examplePhrases: v })} rows={2} />
          <div className="btn-row">
            <button className="btn primary" disabled={busy || !form.name.trim()} onClick={() => void save()}>
              Save personality
            </button>
            <button className="btn" onClick={() => setForm(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

function DatasetDetail({ id, personalities, onChanged }: { id: string; personalities: Personality[]; onChanged: () => void }) {
  const { data: ds, setData: setDs, error, setError, load } = useResource(() => api.get<Dataset>(`/api/modelforge/datasets/${seg(id)}`), [id]);
  const [validation, setValidation] = useState<DatasetValidation | null>(null);
  const [jsonl, setJsonl] = useState<string | null>(null);
  const [user, setUser] = useState("");
  const [assistant, setAssistant] = useState("");
  const [system, setSystem] = useState("");
  const [busy, setBusy] = useState(false);
  const pack = usePackage();
  useEffect(() => {
    setDs(null);
    setValidation(null);
    setJsonl(null);
    void load();
  }, [load]);

  const add = async () => {
    setBusy(true);
    setError(null);
    const messages = [
      ...(system.trim() ? [{ role: "system", content: system.trim() }] : []),
      { role: "user", content: user.trim() },
      { role: "assistant", content: assistant.trim() },
    ];
    try {
      setDs(await api.post<Dataset>(`/api/modelforge/datasets/${seg(id)}/examples`, { messages }));
      setUser("");
      setAssistant("");
      setValidation(null);
      onChanged();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const removeExample = async (exampleId: string) => {
    try {
      setDs(await api.del<Dataset>(`/api/modelforge/datasets/${seg(id)}/examples/${seg(exampleId)}`));
      setValidation(null);
      onChanged();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const validate = async () => {
    try {
      setValidation(await api.get<DatasetValidation>(`/api/modelforge/datasets/${seg(id)}/validate`));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const exportJsonl = async () => {
    try {
      const r = await api.get<{ jsonl: string }>(`/api/modelforge/datasets/${seg(id)}/export`);
      setJsonl(r.jsonl ?? "");
    } catch (e) {
      setError(errorText(e));
    }
  };
  const download = () => {
    if (jsonl === null || !ds) return;
    const url = URL.createObjectURL(new Blob([jsonl], { type: "application/jsonl" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `${ds.name.replace(/[^A-Za-z0-9_.-]+/g, "-") || "dataset"}.jsonl`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  if (!ds && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!ds) return <Loading />;
  const persona = personalities.find((p) => p.id === ds.personalityId);
  const examples = ds.examples ?? [];
  return (
    <div className="card col">
      <div className="row">
        <strong className="grow">{ds.name}</strong>
        {persona && <span className="badge accent">{persona.name}</span>}
        <button className="btn small" onClick={() => void validate()}>
          Validate
        </button>
        <button className="btn small" onClick={() => void exportJsonl()}>
          Export JSONL
        </button>
        <button className="btn small" onClick={() => void pack("datasets", ds.id, setError)}>
          Package
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {validation && (
        <div className={validation.ok ? "ok-text" : "warn-text"}>
          {validation.ok ? `Valid — ${validation.examplesCount} example(s).` : `${(validation.issues ?? []).length} issue(s) in ${validation.examplesCount} example(s):`}
          {(validation.issues ?? []).map((i) => (
            <div key={i}>• {i}</div>
          ))}
        </div>
      )}
      {jsonl !== null && (
        <div className="col">
          <div className="row">
            <span className="muted grow">Secrets in the text are redacted in the export.</span>
            <button className="btn small" onClick={download}>
              <Icon name="download" size={11} /> Save file
            </button>
            <button className="btn small" onClick={() => setJsonl(null)}>
              Hide
            </button>
          </div>
          <pre className="output" style={{ maxHeight: 200, overflow: "auto" }}>{jsonl || "(no examples)"}</pre>
        </div>
      )}
      {examples.length === 0 && <span className="muted">No examples yet. Add a user message and the answer you want.</span>}
      {examples.map((ex, i) => (
        <div key={ex.id} className="row" style={{ alignItems: "flex-start", borderTop: "1px solid var(--border)", paddingTop: 4 }}>
          <span className="faint" style={{ width: 24 }}>
            {i + 1}
          </span>
          <div className="col grow" style={{ gap: 2, minWidth: 0 }}>
            {ex.messages.map((m, j) => (
              <span key={j} className="truncate">
                <span className="badge">{m.role}</span> {m.content}
              </span>
            ))}
          </div>
          <button className="icon-btn" title="Delete example" onClick={() => void removeExample(ex.id)}>
            <Icon name="trash" size={13} />
          </button>
        </div>
      ))}
      <div className="col" style={{ borderTop: "1px solid var(--border)", paddingTop: 6 }}>
        <strong>Add example</strong>
        <input className="text" aria-label="System message (optional)" placeholder="System message (optional)" value={system} onChange={(e) => setSystem(e.target.value)} />
        <textarea className="text" rows={2} aria-label="User message" placeholder="User message" value={user} onChange={(e) => setUser(e.target.value)} />
        <textarea className="text" rows={3} aria-label="Assistant answer" placeholder="Assistant answer" value={assistant} onChange={(e) => setAssistant(e.target.value)} />
        <div className="btn-row">
          <button className="btn small primary" disabled={busy || !user.trim() || !assistant.trim()} onClick={() => void add()}>
            Add example
          </button>
        </div>
      </div>
    </div>
  );
}

function DatasetsTab() {
  const { items, error, load } = useList<DatasetSummary>("/api/modelforge/datasets", "datasets");
  const personas = useList<Personality>("/api/modelforge/personalities", "personalities");
  const [selected, setSelected] = useState<string>("");
  const [name, setName] = useState("");
  const [personalityId, setPersonalityId] = useState("");
  const [tags, setTags] = useState("");
  const [actionError, setActionError] = useState<string | null>(null);
  const create = async () => {
    setActionError(null);
    try {
      const d = await api.post<Dataset>("/api/modelforge/datasets", { name: name.trim(), personalityId, tags: words(tags) });
      setName("");
      setTags("");
      await load();
      setSelected(d.id);
    } catch (e) {
      setActionError(errorText(e));
    }
  };
  if (!items && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!items) return <Loading />;
  return (
    <div className="page-grid">
      <div className="col">
        <div className="card col">
          <strong>New dataset</strong>
          <input className="text" aria-label="Dataset name" placeholder="Name" value={name} onChange={(e) => setName(e.target.value)} />
          <select className="text" aria-label="Personality" value={personalityId} onChange={(e) => setPersonalityId(e.target.value)}>
            <option value="">No personality</option>
            {(personas.items ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
          <input className="text" aria-label="Dataset tags" placeholder="Tags (comma separated)" value={tags} onChange={(e) => setTags(e.target.value)} />
          <div className="btn-row">
            <button className="btn small primary" disabled={!name.trim()} onClick={() => void create()}>
              Create
            </button>
          </div>
          <InlineError error={actionError} onClose={() => setActionError(null)} />
        </div>
        {items.length === 0 && <Empty title="No datasets yet" />}
        {items.map((d) => (
          <div key={d.id} className={`list-row clickable card ${selected === d.id ? "active" : ""}`} onClick={() => setSelected(d.id)} style={selected === d.id ? { borderColor: "var(--accent)" } : undefined}>
            <span className="grow">{d.name}</span>
            <span className="badge">{d.examplesCount} ex.</span>
            <span className="faint">{timeAgo(d.updatedAt)}</span>
          </div>
        ))}
      </div>
      <div className="col">{selected ? <DatasetDetail id={selected} personalities={personas.items ?? []} onChanged={() => void load()} /> : <Empty title="Choose a dataset">Its examples, validation and export show here.</Empty>}</div>
    </div>
  );
}

function JobsTab() {
  const app = useApp();
  const { items, error, load } = useList<TrainingJob>("/api/modelforge/jobs", "jobs");
  const personas = useList<Personality>("/api/modelforge/personalities", "personalities");
  const datasets = useList<DatasetSummary>("/api/modelforge/datasets", "datasets");
  const [python, setPython] = useState<{ available: boolean; command?: string; path?: string; message?: string } | null>(null);
  const [form, setForm] = useState({ name: "", method: "prompt-only", baseModel: "", personalityId: "", datasetId: "", outputPath: "" });
  const [actionError, setActionError] = useState<string | null>(null);
  useEffect(() => {
    api.get<typeof python>("/api/modelforge/python").then(setPython).catch(() => setPython(null));
  }, []);
  const create = async () => {
    setActionError(null);
    try {
      await api.post("/api/modelforge/jobs", { ...form, name: form.name.trim(), baseModel: form.baseModel.trim(), outputPath: form.outputPath.trim() });
      setForm({ ...form, name: "" });
      await load();
    } catch (e) {
      setActionError(errorText(e));
    }
  };
  const prepare = async (j: TrainingJob) => {
    setActionError(null);
    try {
      await api.post(`/api/modelforge/jobs/${seg(j.id)}/prepare`, {});
      app.toast(`${j.name} is ready`, "ok");
      await load();
    } catch (e) {
      setActionError(errorText(e));
    }
  };
  if (!items && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!items) return <Loading />;
  const nameOf = (list: { id: string; name: string }[] | null, id?: string) => list?.find((x) => x.id === id)?.name ?? "";
  return (
    <div className="col">
      {python && (
        <span className={python.available ? "faint mono" : "warn-text"}>
          {python.available ? `Python: ${python.path} (${python.command})` : python.message}
        </span>
      )}
      <div className="card col">
        <strong>New job spec</strong>
        <div className="fields">
          <TextField label="Name" ariaLabel="Job name" value={form.name} onChange={(v) => setForm({ ...form, name: v })} />
          <label className="field">
            <span>Method</span>
            <select className="text" aria-label="Method" value={form.method} onChange={(e) => setForm({ ...form, method: e.target.value })}>
              <option value="prompt-only">Prompt only</option>
              <option value="lora">LoRA</option>
              <option value="qlora">QLoRA</option>
            </select>
          </label>
          <TextField label="Base model" ariaLabel="Base model" value={form.baseModel} onChange={(v) => setForm({ ...form, baseModel: v })} mono />
          <TextField label="Output folder" ariaLabel="Output folder" value={form.outputPath} onChange={(v) => setForm({ ...form, outputPath: v })} mono />
          <label className="field">
            <span>Personality</span>
            <select className="text" aria-label="Job personality" value={form.personalityId} onChange={(e) => setForm({ ...form, personalityId: e.target.value })}>
              <option value="">None</option>
              {(personas.items ?? []).map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span>Dataset{form.method !== "prompt-only" ? " (required to prepare)" : ""}</span>
            <select className="text" aria-label="Job dataset" value={form.datasetId} onChange={(e) => setForm({ ...form, datasetId: e.target.value })}>
              <option value="">None</option>
              {(datasets.items ?? []).map((d) => (
                <option key={d.id} value={d.id}>
                  {d.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="btn-row">
          <button className="btn small primary" disabled={!form.name.trim()} onClick={() => void create()}>
            Create job
          </button>
        </div>
      </div>
      <InlineError error={actionError} onClose={() => setActionError(null)} />
      {items.length === 0 ? (
        <Empty title="No jobs yet" />
      ) : (
        <table className="grid">
          <thead>
            <tr>
              <th>Name</th>
              <th>Method</th>
              <th>Base model</th>
              <th>Personality</th>
              <th>Dataset</th>
              <th>Status</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {items.map((j) => (
              <tr key={j.id}>
                <td>{j.name}</td>
                <td>{j.method}</td>
                <td className="mono">{j.baseModel}</td>
                <td>{nameOf(personas.items, j.personalityId)}</td>
                <td>{nameOf(datasets.items, j.datasetId)}</td>
                <td>
                  <span className={`badge ${j.status === "ready" ? "ok" : ""}`}>{j.status}</span>
                </td>
                <td>
                  {j.status !== "ready" && (
                    <button className="btn small" onClick={() => void prepare(j)}>
                      Prepare
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function PublishTab() {
  const { items, error, load } = useList<PublishTarget>("/api/modelforge/publish/targets", "targets");
  if (!items && error) return <ErrorState error={error} onRetry={() => void load()} />;
  if (!items) return <Loading />;
  return (
    <div className="col">
      <span className="muted">Where forge output can go. Datasets export as JSONL from the Datasets tab; personalities and datasets package into the workspace.</span>
      {items.map((t) => (
        <div key={t.id} className="card row">
          <strong className="grow">{t.label}</strong>
          {t.hint && <span className="faint">{t.hint}</span>}
          <span className={`badge ${t.implemented ? "ok" : ""}`}>{t.implemented ? "available" : "not yet available"}</span>
        </div>
      ))}
    </div>
  );
}

export function ForgeView() {
  const [tab, setTab] = useState<Tab>("personalities");
  return (
    <div className="page">
      <div className="page-head">
        <h2>Model forge</h2>
      </div>
      <div className="page-tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} role="tab" aria-selected={tab === t.id} className={tab === t.id ? "active" : ""} onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      {tab === "personalities" && <PersonalitiesTab />}
      {tab === "datasets" && <DatasetsTab />}
      {tab === "jobs" && <JobsTab />}
      {tab === "publish" && <PublishTab />}
      {tab === "packages" && <PackagesTab />}
    </div>
  );
}
