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

function WaitingList({ waiting, reasons }: { waiting: EnvView[]; reasons: string }) {
  return (
    <>
      <span className="warn-text">
        <Visible text={reasons} /> Every command, test and terminal of this workspace would get them, and they can make those run the folder's own code:
      </span>
      <div className="col" role="list" aria-label="Variables that wait">
        {waiting.map((v, i) => (
          <div key={i} role="listitem">
            <WholeText text={`${v.key}=${v.value}`} />
          </div>
        ))}
      </div>
    </>
  );
}

// Asks about the variables of a reply that wait; on yes applies them and
// gives the fresh reply, else the reply as it was. A question that no
// longer names what waits (the files changed meanwhile) is asked again
// with what waits now.
export async function askAboutWaiting(reply: VarsReply): Promise<VarsReply> {
  let current = reply;
  for (;;) {
    const waiting = current.waiting ?? [];
    if (!current.confirmKey || waiting.length === 0) return current;
    const yes = await askConfirm({
      title: waiting.length === 1 ? "Apply this variable?" : `Apply these ${waiting.length} variables?`,
      message: <WaitingList waiting={waiting} reasons={waitReasons(current)} />,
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
