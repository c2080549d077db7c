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
