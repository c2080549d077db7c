// Writes of the workspace variables that would make variables which change
// every command apply (PATH, LD_PRELOAD, …: a template's, or the folder's
// own that apply to nothing yet) are refused with "confirm_vars" until the
// user says so. Sends once, asks with the server's sentence on that answer,
// and sends again with confirm on yes; null when the user says no.
import { ApiError } from "./client";
import { askConfirm } from "../components/confirm";

export async function sendConfirmingVars<T>(send: (confirm: boolean) => Promise<T>, question: { title: string; confirmLabel: string }): Promise<T | null> {
  try {
    return await send(false);
  } catch (e) {
    if (!(e instanceof ApiError) || e.code !== "confirm_vars") throw e;
    const yes = await askConfirm({ ...question, message: e.message, danger: true });
    if (!yes) return null;
    return send(true);
  }
}
