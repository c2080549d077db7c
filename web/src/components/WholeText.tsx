// Text a question shows so that the user can judge what answering yes
// applies or runs: every character of it, wrapped at any point where the
// line is full and never cut. Characters that draw nothing or reorder what
// follows (controls, line breaks, bidirectional and zero-width marks) would
// hide bytes from the reader, so each is shown as an escape.

// Controls (C0, DEL, C1), the soft hyphen, the Arabic letter mark, the
// Mongolian vowel separator, zero-width and direction marks, the line and
// paragraph separators, embeddings and overrides, invisible operators,
// isolates, and the byte order mark.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/gu;

const NAMED: Record<string, string> = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

export function escapeOf(ch: string): string {
  return NAMED[ch] ?? `\\u${ch.codePointAt(0)!.toString(16).padStart(4, "0")}`;
}

// The text in runs: plain text, and the escape of each hidden character.
export function visibleParts(text: string): { text: string; escape?: true }[] {
  const out: { text: string; escape?: true }[] = [];
  let at = 0;
  for (const m of text.matchAll(HIDDEN)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index) });
    out.push({ text: escapeOf(m[0]), escape: true });
    at = m.index + m[0].length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at) });
  return out;
}

// The text inline, its hidden characters as escapes.
export function Visible({ text }: { text: string }) {
  const parts = visibleParts(text);
  if (parts.length === 1 && !parts[0].escape) return <>{parts[0].text}</>;
  return (
    <>
      {parts.map((p, i) =>
        p.escape ? (
          <span key={i} className="text-escape" title="A character that does not show by itself">
            {p.text}
          </span>
        ) : (
          p.text
        ),
      )}
    </>
  );
}

export function WholeText({ text, className = "", title }: { text: string; className?: string; title?: string }) {
  return (
    <div className={`mono whole-text ${className}`.trim()} title={title}>
      <Visible text={text} />
    </div>
  );
}
