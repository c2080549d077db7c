// Capabilities of the backend that the page may show. Views and sections
// whose routes belong to later parts of the backend (local models, model
// forge, deployments, sign-in, manager pairing, sync, backups, packages,
// autonomous loops) stay hidden until their capability is switched on, at
// build time with VITE_QD_FEATURES=models,forge,... once their routes exist.

export type Capability =
  | "models"
  | "forge"
  | "deployments"
  | "auth"
  | "manager"
  | "sync"
  | "backups"
  | "packages"
  | "loops"
  | "bugReport";

const ALL: Capability[] = ["models", "forge", "deployments", "auth", "manager", "sync", "backups", "packages", "loops", "bugReport"];

function parse(list: string | undefined | null): Set<Capability> {
  const out = new Set<Capability>();
  for (const part of (list ?? "").split(",")) {
    const p = part.trim() as Capability;
    if (ALL.includes(p)) out.add(p);
  }
  return out;
}

let enabled: Set<Capability> | null = null;

function load(): Set<Capability> {
  const env = (import.meta as { env?: Record<string, string | undefined> }).env;
  return parse(env?.VITE_QD_FEATURES);
}

export function hasCapability(c: Capability): boolean {
  if (!enabled) enabled = load();
  return enabled.has(c);
}

export function setCapabilitiesForTest(list: Capability[]): void {
  enabled = new Set(list);
}
