// What the page says to a screen reader without moving focus: a question
// that came on its own while the user is elsewhere. The region is made
// once, as a child of the body, before anything is said in it (a screen
// reader hears what changes in a region it already knows), and the dim
// behind a question never makes it inert (see inertBehind).

export const ANNOUNCER = "data-announcer";

let region: HTMLElement | null = null;

// The region, made on first use.
export function announcer(): HTMLElement | null {
  if (typeof document === "undefined") return null;
  if (region?.isConnected) return region;
  region = document.createElement("div");
  region.setAttribute(ANNOUNCER, "");
  region.setAttribute("aria-live", "assertive");
  region.setAttribute("aria-atomic", "true");
  region.className = "sr-only";
  document.body.appendChild(region);
  return region;
}

// Says `text` (again, when it is what was said last: a new line is added).
export function announce(text: string): void {
  const r = announcer();
  if (!r) return;
  const line = document.createElement("p");
  line.textContent = text;
  r.replaceChildren(line);
}

// Takes back what was said, if it is still `text`.
export function unsay(text: string): void {
  if (region?.textContent === text) region.replaceChildren();
}
