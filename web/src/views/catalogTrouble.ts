// A failed catalog refresh in words a user can act on: what the page shows
// instead, with the transport's own text kept for the Details.
import type { PlainError } from "../api/errorText";

const PREFIX = /^last refresh failed:\s*/i;

function when(iso: string, now: Date): string {
  const t = new Date(iso);
  const sameDay = t.toDateString() === now.toDateString();
  const time = t.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  return sameDay ? `today ${time}` : `${t.toLocaleDateString()} ${time}`;
}

// `shown` is how many catalog entries the page has to show: the built-in
// entries, or a list fetched earlier. With none, it says so.
export function catalogTrouble(raw: string, updatedAt: string | undefined, shown: number, now = new Date()): PlainError {
  const fetched = updatedAt && Number.isFinite(Date.parse(updatedAt)) ? updatedAt : "";
  const summary =
    shown === 0
      ? "Couldn't reach the model catalog, and there is no earlier or built-in list to show. Refresh the catalog once online, or register a local model file."
      : fetched
        ? `Couldn't reach the model catalog; showing the list from ${when(fetched, now)}.`
        : "Couldn't reach the model catalog; showing the built-in list.";
  const detail = raw.trim().replace(PREFIX, "");
  return detail ? { summary, detail } : { summary };
}
