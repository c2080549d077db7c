// Requests that got no answer at all (the server's port is closed), told to
// whoever watches whether the program behind the page still runs.
type Listener = () => void;
const listeners = new Set<Listener>();

export function noteUnanswered(): void {
  for (const l of listeners) l();
}

export function onUnanswered(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
