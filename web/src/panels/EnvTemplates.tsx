// Env templates of the workspace's applications: what each app expects,
// the agent's suggestions, and applying chosen keys to the variables.
import { useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import type { ComponentTemplate, VarsReply } from "../api/types";
import { InlineError, Spinner, usePoll, useResource } from "../components/common";
import { Icon } from "../components/Icon";
import { useApp } from "../context";
import { nameOf } from "../components/cameWithFolder";
import { Visible } from "../components/WholeText";
import type { AppliedFrom } from "../components/WaitingVariables";

const POLL_MS = 8000;

// What applying a template did. Its values are not the user's word: those
// that wait for the user's answer (all of them, unless the folder is
// trusted) are said to wait, never to be set.
export function appliedText(name: string, keys: string[], reply: VarsReply): { text: string; waits: number } {
  const waiting = new Set((reply.waiting ?? []).map((v) => v.key));
  const waits = keys.filter((k) => waiting.has(k)).length;
  const set = keys.length - waits;
  const count = (n: number) => (n === 1 ? "1 variable" : `${n} variables`);
  const wait = waits === 1 ? "waits" : "wait";
  if (waits === 0) return { text: `Set ${count(set)} of ${name}.`, waits };
  if (set === 0) return { text: `${waits === 1 ? "The variable" : `The ${waits} variables`} of ${name} ${wait} for your answer before any command gets ${waits === 1 ? "it" : "them"}.`, waits };
  return { text: `Set ${count(set)} of ${name}; ${waits} ${wait} for your answer before any command gets ${waits === 1 ? "it" : "them"}.`, waits };
}

// `onApplied` gets the variables after applying: what the template set
// waits for the user's word, and the panel asks.
export function EnvTemplates({ onApplied }: { onApplied: (reply: VarsReply, from: AppliedFrom) => void }) {
  const app = useApp();
  const {
    data: list,
    setData: setList,
    error,
    setError,
    load,
  } = useResource(() => api.get<{ components: ComponentTemplate[] | null }>("/api/localenv/templates").then((r) => r.components ?? []), []);
  const [note, setNote] = useState<string | null>(null);
  const [suggesting, setSuggesting] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Record<string, Set<string>>>({});
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => void load(), [load]);
  usePoll(() => void load(), POLL_MS, suggesting === null);

  const suggest = async (componentKey: string) => {
    setSuggesting(componentKey || "*");
    setNote(null);
    try {
      const r = await api.post<{ components: ComponentTemplate[] | null; updated: number; notes?: string[]; aiError?: string }>("/api/localenv/templates/suggest-ai", {
        agentId: app.agentChoice.agentId,
        componentKey,
      });
      setList(r.components ?? []);
      setNote([`${r.updated} template(s) updated.`, ...(r.notes ?? []), r.aiError ? `Errors: ${r.aiError}` : ""].filter(Boolean).join(" "));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSuggesting(null);
    }
  };

  const apply = async (t: ComponentTemplate) => {
    const keys = [...(chosen[t.key] ?? new Set((t.vars ?? []).map((v) => v.key)))];
    try {
      const r = await api.post<VarsReply>("/api/localenv/templates/apply", { componentKey: t.key, keys });
      const said = appliedText(nameOf(t.name), keys, r);
      app.toast(said.text, said.waits ? "info" : "ok");
      onApplied(r, { name: t.name, keys });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const toggle = (t: ComponentTemplate, key: string, on: boolean) =>
    setChosen((c) => {
      const set = new Set(c[t.key] ?? (t.vars ?? []).map((v) => v.key));
      if (on) set.add(key);
      else set.delete(key);
      return { ...c, [t.key]: set };
    });

  return (
    <div className="col pad">
      <div className="row">
        <span className="muted grow">Templates by application{list ? ` (${list.length})` : ""}</span>
        <button className="btn small" disabled={suggesting !== null || !list?.length} onClick={() => void suggest("")}>
          {suggesting === "*" ? <Spinner /> : <Icon name="sparkle" size={11} />} Suggest all with AI
        </button>
      </div>
      <InlineError error={error} onClose={() => setError(null)} />
      {note && <div className="inline-note">{note}</div>}
      {list === null && !error && <span className="faint">Scanning applications…</span>}
      {list?.length === 0 && <span className="faint">No applications found in this workspace.</span>}
      {(list ?? []).map((t) => {
        const vars = t.vars ?? [];
        const picked = chosen[t.key] ?? new Set(vars.map((v) => v.key));
        return (
          <div key={t.key} className="card col" style={{ gap: 4 }}>
            <div className="row">
              <button className="icon-btn" onClick={() => setOpen(open === t.key ? null : t.key)} title="Show variables">
                <Icon name={open === t.key ? "chevron-down" : "chevron"} size={12} />
              </button>
              <strong>
                <Visible text={t.name} />
              </strong>
              <span className="faint mono">
                <Visible text={t.sourcePath} />
              </span>
              {t.language && <span className="badge">{t.language}</span>}
              <span className="badge">{vars.length} var(s)</span>
              <span className="grow" />
              <button className="btn small" disabled={suggesting !== null} aria-label={`Suggest values for ${nameOf(t.name)}`} onClick={() => void suggest(t.key)}>
                {suggesting === t.key ? <Spinner /> : "Suggest"}
              </button>
              <button className="btn small primary" disabled={vars.length === 0 || picked.size === 0} aria-label={`Apply ${nameOf(t.name)}`} onClick={() => void apply(t)}>
                Apply
              </button>
            </div>
            {open === t.key &&
              vars.map((v) => (
                <label key={v.key} className="check mono" style={{ fontSize: 12 }}>
                  <input type="checkbox" checked={picked.has(v.key)} onChange={(e) => toggle(t, v.key, e.target.checked)} />
                  <Visible text={v.key} />
                  {v.secret ? (
                    <span className="badge warn">secret</span>
                  ) : v.value ? (
                    <span className="faint">
                      = <Visible text={v.value} />
                    </span>
                  ) : null}
                  {v.required && <span className="badge">required</span>}
                  {v.description && (
                    <span className="faint">
                      {" "}
                      — <Visible text={v.description} />
                    </span>
                  )}
                </label>
              ))}
          </div>
        );
      })}
    </div>
  );
}
