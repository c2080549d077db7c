// Interface preferences live in the settings document's "ui" section; where
// a value is missing (or, for a number, not positive) the page's default
// applies.
import type { UIConfigRaw, UIPrefs } from "../api/types";

export const UI_DEFAULTS: UIPrefs = {
  explorer: {
    backgroundPollEnabled: true,
    treePollMs: 30000,
    maxConcurrentLists: 4,
    listTimeoutMs: 30000,
    skipGitOnList: true,
    idlePrefetchTopLevel: false,
    folderBrowserPollMs: 0,
  },
  chat: { streamIdleTimeoutMs: 120000, streamMaxTimeoutMs: 1200000 },
  composer: { showPermissionsButton: true, showCoachButton: true },
  featureFlags: {
    experimentalEnabled: false,
    presetThreadsEnabled: true,
    modelForgeNavEnabled: true,
    loopModesEnabled: true,
    tokenUsageEnabled: true,
  },
  trackTokenUsage: true,
};

function pickSection<T extends object>(defaults: T, raw: unknown): T {
  const out = { ...defaults };
  if (!raw || typeof raw !== "object") return out;
  const r = raw as Record<string, unknown>;
  for (const key of Object.keys(defaults) as (keyof T)[]) {
    const def = defaults[key];
    const v = r[key as string];
    if (typeof def === "number") {
      // folderBrowserPollMs defaults to 0 (off); any positive value turns it on.
      if (typeof v === "number" && Number.isFinite(v) && v > 0) (out as Record<string, unknown>)[key as string] = v;
    } else if (typeof def === "boolean") {
      if (typeof v === "boolean") (out as Record<string, unknown>)[key as string] = v;
    }
  }
  return out;
}

export function resolveUIPrefs(raw: UIConfigRaw | null | undefined): UIPrefs {
  const r = raw ?? {};
  return {
    explorer: pickSection(UI_DEFAULTS.explorer, r.explorer),
    chat: pickSection(UI_DEFAULTS.chat, r.chat),
    composer: pickSection(UI_DEFAULTS.composer, r.composer),
    featureFlags: pickSection(UI_DEFAULTS.featureFlags, r.featureFlags),
    trackTokenUsage: typeof r.trackTokenUsage === "boolean" ? r.trackTokenUsage : UI_DEFAULTS.trackTokenUsage,
  };
}
