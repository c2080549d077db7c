// Where agent keys go, as Settings says it: the desktop's Secret Service
// when one answers, else a file in the settings folder only this user can
// read. The save of a key tells which (its reply's "keyStore").
import type { KeyStore } from "../api/types";

export const KEYS_WHERE = "they are kept in the desktop's Secret Service, or where none answers in a file only you can read";

export function keyStoreText(k: KeyStore): string {
  if (k.kind === "secret-service") return "the desktop's Secret Service";
  return `${k.path || "a file in the settings folder"}, a file only you can read (no Secret Service answered)`;
}
