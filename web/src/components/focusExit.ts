// The terminal and the code editors keep Tab for themselves (the shell
// completes with it, the editor indents), so Tab alone never leaves them.
// F6 moves focus out to the next control and Shift+F6 to the one before,
// as in other editors; every such region gets it from this one handler.
import { waitingQuestion } from "./common";
import { focusables, regionAround } from "./focusables";

export { regionAround };

export const FOCUS_EXIT_KEYS = "F6 / Shift+F6";
export const FOCUS_EXIT_HINT = "F6 moves focus out, Shift+F6 back";

// The control Tab would reach after the region (or Shift+Tab before it),
// skipping what is inside; at the end of the page it wraps as Tab does.
export function outsideTarget(region: HTMLElement, forward: boolean, root: HTMLElement = document.body): HTMLElement | null {
  const list = focusables(root).filter((x) => x.tabIndex >= 0 && !region.contains(x));
  const after = list.filter((x) => region.compareDocumentPosition(x) & Node.DOCUMENT_POSITION_FOLLOWING);
  const before = list.filter((x) => region.compareDocumentPosition(x) & Node.DOCUMENT_POSITION_PRECEDING);
  return forward ? (after[0] ?? before[0] ?? null) : (before[before.length - 1] ?? after[after.length - 1] ?? null);
}

// A screen reader says how to get out of a region when focus comes to the
// element inside it that takes the keys (the editor's input, the shell's):
// the hint's id is added to what describes that element.
export function describeFocusExit(el: Element | null, hintId: string): boolean {
  if (!(el instanceof HTMLElement) || !regionAround(el)) return false;
  const ids = (el.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean);
  if (!ids.includes(hintId)) el.setAttribute("aria-describedby", [...ids, hintId].join(" "));
  return true;
}

// Caught before the region sees the key, so the shell never gets it. While
// a question waits, F6 is the way to it (see Dialog) and this lets it pass.
export function installFocusExit(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "F6" || e.ctrlKey || e.metaKey || e.altKey) return;
    if (waitingQuestion()) return;
    const region = regionAround(document.activeElement);
    if (!region) return;
    e.preventDefault();
    e.stopPropagation();
    outsideTarget(region, !e.shiftKey)?.focus();
  };
  window.addEventListener("keydown", onKey, true);
  return () => window.removeEventListener("keydown", onKey, true);
}
