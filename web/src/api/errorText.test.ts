import { describe, expect, it } from "vitest";
import { plainError } from "./errorText";

describe("plainError", () => {
  it.each([
    ["a wrong key", 'llama.cpp chat 401 Unauthorized: {"error":{"message":"Incorrect API key provided"}}', /refused the API key/],
    ["a rejected key without a status", "invalid_api_key: the key is not valid", /refused the API key/],
    ["a server that is not there", "chat: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9: Connection refused", /unreachable/],
    ["an unknown host", "Could not resolve host: models.invalid", /unreachable/],
    ["a dropped stream", "chat stream: transfer closed with outstanding read data remaining", /connection dropped/],
    ["a stream without a result", "stream ended without a result", /connection dropped/],
    ["a model error", 'llama.cpp chat 500 Internal Server Error: {"error":"boom"}', /^The model failed to answer\.$/],
    ["an answer the thread could not store", "this exchange was not saved to the thread: write /ws/.quendal/sessions/t/session.json: file too large", /could not be saved to the thread/],
    ["a failed turn the thread could not store either", "chat stream: connection reset (this exchange was not saved to the thread: no space left on device)", /could not be saved to the thread/],
  ])("%s reads as a plain sentence with the raw text kept", (_n, raw, want) => {
    const e = plainError(raw);
    expect(e.summary).toMatch(want);
    expect(e.detail).toBe(raw);
  });

  it.each([
    "No response from the agent for 2 minutes — try a smaller prompt or Stop",
    "No agent connected. Add an API or local agent in Settings.",
    '"tiny" is a local model but its runtime isn\'t running. Start it under Models, or pick an API agent in the model picker.',
  ])("keeps a text that is already plain: %s", (raw) => {
    expect(plainError(raw)).toEqual({ summary: raw });
  });

  it("says a stopped turn was stopped, keeping the backend's reason", () => {
    expect(plainError("cancelled").summary).toBe("The turn was stopped before it finished.");
    expect(plainError("chat: context canceled", { cancelled: true })).toEqual({
      summary: "The turn was stopped before it finished.",
      detail: "chat: context canceled",
    });
    expect(plainError("", {})).toEqual({ summary: "The model failed to answer." });
  });
});
