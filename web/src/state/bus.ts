// A tiny publish/subscribe for "something about this thread changed", so
// panels refresh without sharing component state.
type Handler = (sessionId: string) => void;
const handlers = new Set<Handler>();

export function onThreadChanged(h: Handler): () => void {
  handlers.add(h);
  return () => handlers.delete(h);
}

export function threadChanged(sessionId: string): void {
  for (const h of handlers) h(sessionId);
}

// The pending changes of a thread were kept, undone or discarded somewhere
// (the Changes list, a diff tab).
const changeHandlers = new Set<Handler>();

export function onChangesChanged(h: Handler): () => void {
  changeHandlers.add(h);
  return () => changeHandlers.delete(h);
}

export function changesChanged(sessionId: string): void {
  for (const h of changeHandlers) h(sessionId);
}
