import { describe, expect, it } from "vitest";
import { startupLine, terminalUrl } from "./Terminal";

describe("terminal start-up line", () => {
  it.each([
    [".", undefined, ""],
    ["./", undefined, ""],
    ["", "npm test", "npm test\r\n"],
    ["src/app", undefined, "cd src/app\r\n"],
    ["my dir", undefined, "cd 'my dir'\r\n"],
    ["it's", "ls", "cd 'it'\\''s'\r\nls\r\n"],
  ])("folder %j command %j", (folder, command, want) => {
    expect(startupLine(folder, command)).toBe(want);
  });

  it("opens the socket on the page's own host, wss under TLS", () => {
    expect(terminalUrl({ protocol: "http:", host: "127.0.0.1:8090" } as Location, 80, 24)).toBe("ws://127.0.0.1:8090/api/terminal/ws?cols=80&rows=24");
    expect(terminalUrl({ protocol: "https:", host: "h" } as Location, 1, 2)).toBe("wss://h/api/terminal/ws?cols=1&rows=2");
  });
});
