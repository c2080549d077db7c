// What lies behind a layer that dims or covers the page takes no focus and
// no pointer: every element of the page is made inert except the elements a
// layer keeps (the layer itself, what the user is in) and the elements on
// the way down to them. A gate that covers the whole page wins over a layer
// that only dims it. Elements that are added beside the way down later (a
// panel that opens, a toast) are made inert as they come; what the page had
// made inert itself is left as it was.

import { ANNOUNCER } from "./announce";

export interface Layer {
  // The elements that stay reachable, whole; those no longer on the page
  // are passed over.
  keep: () => (Element | null | undefined)[];
  // It covers the whole page: nothing of the layers beneath stays reachable.
  gate?: boolean;
}

const layers: Layer[] = [];
// The elements this module made inert.
const marked = new Set<Element>();
let watcher: MutationObserver | null = null;

// An alert that covers the page (the page's own crash or its server gone)
// is never made inert by a layer beneath it; nor is the region the page
// speaks through (announce.ts), which says that a question waits.
const COVERING_ALERT = "[role=alertdialog]";

function current(): Layer | undefined {
  for (let i = layers.length - 1; i >= 0; i--) if (layers[i].gate) return layers[i];
  return layers[layers.length - 1];
}

// Marks what lies behind the current layer, and unmarks what no longer does.
export function syncInert(): void {
  if (typeof document === "undefined") return;
  const layer = current();
  const want = new Set<Element>();
  const way: Element[] = [];
  if (layer) {
    const keep = layer.keep().filter((k): k is Element => !!k && k.isConnected);
    const walk = (parent: Element) => {
      way.push(parent);
      for (const child of Array.from(parent.children)) {
        if (keep.includes(child) || child.hasAttribute(ANNOUNCER) || (!layer.gate && child.matches(COVERING_ALERT))) continue;
        if (keep.some((k) => child.contains(k))) walk(child);
        else want.add(child);
      }
    };
    walk(document.body);
  }
  for (const el of [...marked]) {
    if (want.has(el)) continue;
    el.removeAttribute("inert");
    marked.delete(el);
  }
  for (const el of want) {
    if (marked.has(el) || el.hasAttribute("inert")) continue;
    el.setAttribute("inert", "");
    marked.add(el);
  }
  watcher?.disconnect();
  if (!way.length) return;
  watcher ??= new MutationObserver(syncInert);
  for (const el of way) watcher.observe(el, { childList: true });
}

// Puts a layer on top; the function returned takes it away again.
export function holdBehind(layer: Layer): () => void {
  layers.push(layer);
  syncInert();
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
    syncInert();
  };
}
