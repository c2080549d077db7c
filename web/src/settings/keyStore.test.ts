import { describe, expect, it } from "vitest";
import { keyStoreText } from "./keyStore";

describe("where agent keys went", () => {
  it("names the Secret Service or the file", () => {
    const cases: [Parameters<typeof keyStoreText>[0], string][] = [
      [{ kind: "secret-service" }, "the desktop's Secret Service"],
      [{ kind: "file", path: "/home/u/.config/Quendal Desktop/agent-keys.json" }, "/home/u/.config/Quendal Desktop/agent-keys.json, a file only you can read (no Secret Service answered)"],
      [{ kind: "file" }, "a file in the settings folder, a file only you can read (no Secret Service answered)"],
    ];
    for (const [store, want] of cases) expect(keyStoreText(store)).toBe(want);
  });
});
