// What Tab can reach inside an element, in document order.
export const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(el: HTMLElement): HTMLElement[] {
  return [...el.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((x) => {
    if (x.closest("[hidden]")) return false;
    for (let n: HTMLElement | null = x; n && n !== el; n = n.parentElement) {
      const st = getComputedStyle(n);
      if (st.display === "none" || st.visibility === "hidden") return false;
    }
    return true;
  });
}

// The regions that keep Tab for themselves (the terminal, the code editors);
// a diff editor counts as one region with its two sides.
const REGIONS = ".xterm, .monaco-diff-editor, .monaco-editor";

// The outermost region that holds `el`, if any.
export function regionAround(el: Element | null): HTMLElement | null {
  let out: HTMLElement | null = null;
  for (let n = el?.closest<HTMLElement>(REGIONS) ?? null; n; n = n.parentElement?.closest<HTMLElement>(REGIONS) ?? null) out = n;
  return out;
}
