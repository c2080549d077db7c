// What went wrong, as a sentence a user can act on, with the backend's own
// text kept beside it for whoever needs the details.

export interface PlainError {
  summary: string;
  // The raw text, when the summary says it in other words.
  detail?: string;
}

const RULES: { test: RegExp; summary: string }[] = [
  // First: the model may have answered, but the thread could not keep it.
  {
    test: /this exchange was not saved to the thread/,
    summary: "This exchange could not be saved to the thread: it shows here, but it will be gone after a reload.",
  },
  {
    test: /\b(401|403)\b|unauthori[sz]ed|forbidden|invalid[ _-]?api[ _-]?key|incorrect api key|api key (is )?(invalid|missing|not valid)|authentication/i,
    summary: "The model server refused the API key. Check the agent's key in Settings → Agents.",
  },
  {
    test: /connection refused|could ?n[o']t connect|failed to connect|could ?n[o']t resolve|name or service not known|no route to host|network is unreachable|host unreachable|connect(ion)? timed out|timed out while connecting/i,
    summary: "The model server is unreachable. Check that it is running and that the agent's address is right.",
  },
  {
    test: /transfer closed|outstanding read data|connection (was )?reset|reset by peer|broken pipe|empty reply from server|unexpected eof|stream ended without a result|partial file|failed to fetch|network ?error|lost connection|connection (was )?closed|premature end/i,
    summary: "The connection dropped before the answer was complete.",
  },
  {
    test: /^(cancelled|canceled)$|context cancel+ed/i,
    summary: "The turn was stopped before it finished.",
  },
];

// Texts that already are plain sentences for the user (the page's own time
// limits, the backend's fixed messages).
const PLAIN = [/^No response from the agent for /, /^This turn took longer than /, /^No agent connected\./, /is a local model but its runtime isn't running/, /^Request timed out — /];

export function plainError(raw: string, opts: { cancelled?: boolean } = {}): PlainError {
  const text = (raw ?? "").trim();
  if (opts.cancelled) return { summary: "The turn was stopped before it finished.", detail: text && !/^(cancelled|canceled)$/i.test(text) ? text : undefined };
  if (!text) return { summary: "The model failed to answer." };
  if (PLAIN.some((re) => re.test(text))) return { summary: text };
  for (const r of RULES) if (r.test.test(text)) return { summary: r.summary, detail: text };
  return { summary: "The model failed to answer.", detail: text };
}
