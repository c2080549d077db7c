// For tests: what every question about a folder's text must hold.
import { expect } from "vitest";

// Characters that draw nothing or reorder what follows.
const RAW_HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;

// Under `root`: no hidden character is left raw, and every text node that
// holds a piece of the folder's text (`markers`) is inside an element of
// the folder's text (drawn in stored order, isolated), never in a run of
// the program's own words.
export function folderTextApart(root: Element, markers: string[]) {
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let seen = 0;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent ?? "";
    expect(text, "a hidden character left raw").not.toMatch(RAW_HIDDEN);
    if (!markers.some((m) => text.includes(m))) continue;
    seen++;
    const holder = n.parentElement?.closest(".folder-text");
    expect(holder, `"${text}" stands in the program's own sentence`).toBeTruthy();
    expect(holder!.getAttribute("dir")).toBe("ltr");
  }
  expect(seen, "the folder's text is shown").toBeGreaterThan(0);
}
