// Text that a folder or a record supplied (a job's text, a profile's server,
// a container's name, a variable, a command), shown so that the user can
// judge what answering yes applies or runs: every character of it, wrapped
// at any point where the line is full and never cut. Characters that draw
// nothing or reorder what follows (controls, line breaks, bidirectional and
// zero-width marks, invisible tags) would hide bytes from the reader, so each
// is shown as an escape; a line break also breaks the line, so none vanishes.
// The text is drawn in its stored order, left to right, and isolated from
// what stands around it: nothing in it can reorder the program's own
// sentence beside it, which is always an element of its own.
import type { ReactNode } from "react";

// Controls (C0, DEL, C1), format characters (direction marks, embeddings,
// overrides and isolates, zero-width characters, the byte order mark, the
// soft hyphen, invisible operators, tags), the line and paragraph
// separators, and whatever else Unicode says may draw nothing (fillers,
// variation selectors).
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/gu;

const NAMED: Record<string, string> = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

export function escapeOf(ch: string): string {
  const named = NAMED[ch];
  if (named) return named;
  const cp = ch.codePointAt(0)!;
  return cp > 0xffff ? `\\u{${cp.toString(16)}}` : `\\u${cp.toString(16).padStart(4, "0")}`;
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

// The text as one string, its hidden characters as escapes: for where no
// element can stand (an option of a list, an accessible name).
export function escapedText(text: string): string {
  return visibleParts(text)
    .map((p) => p.text)
    .join("");
}

function Escaped({ text }: { text: string }) {
  const parts = visibleParts(text);
  if (parts.length === 1 && !parts[0].escape) return <>{parts[0].text}</>;
  const out: ReactNode[] = [];
  parts.forEach((p, i) => {
    if (!p.escape) return out.push(p.text);
    out.push(
      <span key={i} className="text-escape" title="A character that does not show by itself">
        {p.text}
      </span>,
    );
    // The escape stays where the break was, and the line still breaks.
    if (p.text === "\\n") out.push(<br key={`${i}-br`} />);
  });
  return <>{out}</>;
}

// The text inline (in a list row, or a server's sentence that names it), its
// hidden characters as escapes.
export function Visible({ text, className = "" }: { text: string; className?: string }) {
  return (
    <span className={`folder-text ${className}`.trim()} dir="ltr">
      <Escaped text={text} />
    </span>
  );
}

// The text as a block of its own.
export function WholeText({ text, className = "", title }: { text: string; className?: string; title?: string }) {
  return (
    <div className={`mono whole-text folder-text ${className}`.trim()} dir="ltr" title={title}>
      <Escaped text={text} />
    </div>
  );
}

// A question's piece of a folder's text: the program's words for what it is,
// then the text itself whole, on a line of its own.
export function Quoted({ label, text }: { label: string; text: string }) {
  return (
    <div className="quoted">
      <span className="muted">{label}</span>
      <WholeText text={text} />
    </div>
  );
}
