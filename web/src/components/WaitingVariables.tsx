// Variables that came with the folder, were changed outside this program or
// came from a template wait: no command, test or terminal gets them until
// the user answers a question that names every one of them (a secret's value
// masked). A yes sends the question's key back; the server applies exactly
// what it named.
import { ApiError, api } from "../api/client";
import type { EnvView, VarsReply } from "../api/types";
import { askConfirm } from "./confirm";
import { Visible, WholeText } from "./WholeText";

// Said to the variables panel, which reloads, after an answer elsewhere.
export const VARS_CHANGED_EVENT = "quendal:localenv-changed";

// Why the variables wait, as the server found it; a server that does not
// say is answered with every reason there can be.
export function waitReasons(reply: Pick<VarsReply, "reasons">): string {
  const said = (reply.reasons ?? []).filter(Boolean);
  return said.length ? said.join(" ") : "They came with the folder, were changed outside this program, or came from a template.";
}

// What a template the user applied set: its name and the names it set.
export interface AppliedFrom {
  name: string;
  keys: string[];
}

function VarLines({ vars, label }: { vars: EnvView[]; label: string }) {
  return (
    <div className="col" role="list" aria-label={label}>
      {vars.map((v, i) => (
        <div key={i} role="listitem">
          <WholeText text={`${v.key}=${v.value}`} />
        </div>
      ))}
    </div>
  );
}

// The server's reasons name the folder's variables: they stand apart from
// the program's own sentence, their names drawn whole.
function WaitingList({ waiting, reasons, from }: { waiting: EnvView[]; reasons: string; from?: AppliedFrom }) {
  const mine = from ? new Set(from.keys) : null;
  const fromTemplate = mine ? waiting.filter((v) => mine.has(v.key)) : [];
  const before = mine ? waiting.filter((v) => !mine.has(v.key)) : waiting;
  return (
    <>
      <p className="warn-text">
        <Visible text={reasons} />
      </p>
      <p className="warn-text">Every command, test and terminal of this workspace would get them, and they can make those run the folder's own code.</p>
      {fromTemplate.length > 0 && (
        <>
          <p>
            From the template of <Visible text={from!.name} />:
          </p>
          <VarLines vars={fromTemplate} label="Variables of the template" />
        </>
      )}
      {before.length > 0 && (
        <>
          {fromTemplate.length > 0 && <p>Waiting from before, and applied with them:</p>}
          <VarLines vars={before} label="Variables that wait" />
        </>
      )}
    </>
  );
}

// The question's title: how many it applies, and, after a template, which
// of them are the template's.
export function waitingTitle(waiting: EnvView[], from?: AppliedFrom): string {
  const mine = from ? new Set(from.keys) : null;
  const ofTemplate = mine ? waiting.filter((v) => mine.has(v.key)).length : 0;
  if (!mine || ofTemplate === 0) return waiting.length === 1 ? "Apply this variable?" : `Apply these ${waiting.length} variables?`;
  const others = waiting.length - ofTemplate;
  const head = ofTemplate === 1 ? "Apply the template's variable" : `Apply the template's ${ofTemplate} variables`;
  if (others === 0) return `${head}?`;
  return `${head} and ${others === 1 ? "the one" : `the ${others}`} that waited before?`;
}

// Asks about the variables of a reply that wait; on yes applies them and
// gives the fresh reply, else the reply as it was. A question that no
// longer names what waits (the files changed meanwhile) is asked again
// with what waits now. `from` names the template the user just applied.
export async function askAboutWaiting(reply: VarsReply, from?: AppliedFrom): Promise<VarsReply> {
  let current = reply;
  for (;;) {
    const waiting = current.waiting ?? [];
    if (!current.confirmKey || waiting.length === 0) return current;
    const yes = await askConfirm({
      title: waitingTitle(waiting, from),
      message: <WaitingList waiting={waiting} reasons={waitReasons(current)} from={from} />,
      confirmLabel: "Apply them",
      cancelLabel: "Not now",
      danger: true,
    });
    if (!yes) return current;
    try {
      const applied = await api.post<VarsReply>("/api/localenv/confirm", { confirmKey: current.confirmKey });
      window.dispatchEvent(new Event(VARS_CHANGED_EVENT));
      return applied;
    } catch (e) {
      if (!(e instanceof ApiError) || e.code !== "vars_changed" || !e.body) throw e;
      current = e.body as VarsReply;
    }
  }
}

// The question a "Not now" answered on this page, which loading it again
// does not ask again (a server started anew asks with another key).
const NOT_NOW_KEY = "quendal.localenv.notNow";

// The folder the server reopened at start: when its variables wait, the page
// asks as it loads. A folder the user opened now was asked about already.
export async function askAboutWaitingAtStart(): Promise<void> {
  try {
    const reply = await api.get<VarsReply>("/api/localenv");
    if (!reply.askAtStart || !reply.confirmKey) return;
    if (readNotNow() === reply.confirmKey) return;
    const after = await askAboutWaiting(reply);
    if (after.confirmKey && after.waiting?.length) writeNotNow(after.confirmKey);
  } catch {
    /* the variables panel shows what fails */
  }
}

function readNotNow(): string | null {
  try {
    return sessionStorage.getItem(NOT_NOW_KEY);
  } catch {
    return null;
  }
}

function writeNotNow(key: string): void {
  try {
    sessionStorage.setItem(NOT_NOW_KEY, key);
  } catch {
    /* asked again next time */
  }
}

// The names of `after` that wait and did not in `before`.
export function newlyWaiting(before: EnvView[] | null | undefined, after: EnvView[] | null | undefined): string[] {
  const had = new Set((before ?? []).map((v) => v.key));
  return (after ?? []).filter((v) => !had.has(v.key)).map((v) => v.key);
}
