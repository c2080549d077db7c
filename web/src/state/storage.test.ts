import { beforeEach, describe, expect, it } from "vitest";
import {
  KEYS,
  LAYOUT,
  MAX_DRAFTS,
  readDraft,
  writeDraft,
  readChatHidden,
  readCoachAgent,
  readSearchOptions,
  readSize,
  readWorkspaceAgent,
  writeChatHidden,
  writeCoachAgent,
  writeSize,
  wsKey,
} from "./storage";
import { defaultPanels, normalizePanels, readPanels } from "./panels";
import { resolveUIPrefs, UI_DEFAULTS } from "./uiPrefs";

beforeEach(() => localStorage.clear());

describe("layout sizes", () => {
  it.each([
    ["sidebar", LAYOUT.sidebar, 280, 200, 480],
    ["chat", LAYOUT.chat, 380, 280, 640],
    ["terminal", LAYOUT.terminal, 200, 100, 420],
    ["preview", LAYOUT.preview, 180, 80, 360],
    ["editor preview", LAYOUT.editorPreview, 480, 220, 900],
  ])("%s: default, clamped range, garbage", (_n, spec, def, min, max) => {
    expect(readSize(spec)).toBe(def);
    localStorage.setItem(spec.key, String(min - 1));
    expect(readSize(spec)).toBe(min);
    localStorage.setItem(spec.key, String(max + 1));
    expect(readSize(spec)).toBe(max);
    localStorage.setItem(spec.key, "wide");
    expect(readSize(spec)).toBe(def);
    expect(writeSize(spec, max * 10)).toBe(max);
    expect(localStorage.getItem(spec.key)).toBe(String(max));
  });

  it("uses the documented key names", () => {
    expect(LAYOUT.sidebar.key).toBe("quendal.layout.sidebar");
    expect(LAYOUT.editorPreview.key).toBe("quendal.layout.editor-preview");
    expect(KEYS.onboardingDone).toBe("zorvak.onboarding.v1.done");
  });

  it("stores chat hidden as 1 or 0", () => {
    expect(readChatHidden()).toBe(false);
    writeChatHidden(true);
    expect(localStorage.getItem("quendal.layout.chatHidden")).toBe("1");
    writeChatHidden(false);
    expect(localStorage.getItem("quendal.layout.chatHidden")).toBe("0");
  });

  it("names per-workspace keys by path, or none", () => {
    expect(wsKey(KEYS.lastSession, "/src/app")).toBe("quendal.lastSession./src/app");
    expect(wsKey(KEYS.lastSession, "")).toBe("quendal.lastSession.none");
  });
});

describe("agent choices", () => {
  it("keeps the coach's agent apart from the workspace's, per workspace", () => {
    writeCoachAgent("/w", { agentId: "coach-agent", profileId: "" });
    expect(JSON.parse(localStorage.getItem("quendal.workspaceCoach.v1./w")!)).toEqual({ agentId: "coach-agent", profileId: "" });
    expect(readCoachAgent("/w").agentId).toBe("coach-agent");
    expect(readWorkspaceAgent("/w").agentId).toBe("");
    expect(readCoachAgent("/other").agentId).toBe("");
    localStorage.setItem("quendal.workspaceCoach.v1.none", "{broken");
    expect(readCoachAgent(null)).toEqual({ agentId: "", profileId: "" });
  });
});

describe("panels", () => {
  it.each([
    ["nothing stored", null, defaultPanels()],
    ["not a list", { a: 1 }, defaultPanels()],
    ["only unknown ids", ["nope", 3], defaultPanels()],
    ["defaults are added back after known ids", ["debug", "git-tree"], ["debug", "git-tree", ...defaultPanels()]],
    ["duplicates dropped", ["docs", "docs", "x"], ["docs", ...defaultPanels().filter((p) => p !== "docs")]],
  ])("%s", (_n, stored, want) => {
    expect(normalizePanels(stored)).toEqual(want);
  });

  it("reads the stored list through the same rules", () => {
    localStorage.setItem(KEYS.panels, "not json");
    expect(readPanels()).toEqual(defaultPanels());
    expect(defaultPanels()).toEqual(["activity", "changes", "problems", "files", "docs", "tests", "commands", "deployments", "local-env"]);
  });
});

describe("search options", () => {
  it("defaults useIgnoreFiles to true and ignores wrong types", () => {
    expect(readSearchOptions().useIgnoreFiles).toBe(true);
    localStorage.setItem(KEYS.searchOptions, JSON.stringify({ useIgnoreFiles: false, include: 5, caseSensitive: true }));
    const o = readSearchOptions();
    expect(o.useIgnoreFiles).toBe(false);
    expect(o.include).toBe("");
    expect(o.caseSensitive).toBe(true);
  });
});

describe("interface preferences", () => {
  it("applies defaults for missing values and non-positive numbers", () => {
    const p = resolveUIPrefs({
      explorer: { treePollMs: 0, maxConcurrentLists: -2, listTimeoutMs: 5000, backgroundPollEnabled: false },
      chat: { streamIdleTimeoutMs: 60000 },
      featureFlags: { modelForgeNavEnabled: false },
    });
    expect(p.explorer.treePollMs).toBe(30000);
    expect(p.explorer.maxConcurrentLists).toBe(4);
    expect(p.explorer.listTimeoutMs).toBe(5000);
    expect(p.explorer.backgroundPollEnabled).toBe(false);
    expect(p.explorer.folderBrowserPollMs).toBe(0);
    expect(p.chat).toEqual({ streamIdleTimeoutMs: 60000, streamMaxTimeoutMs: 1200000 });
    expect(p.featureFlags.modelForgeNavEnabled).toBe(false);
    expect(p.featureFlags.presetThreadsEnabled).toBe(true);
    expect(p.trackTokenUsage).toBe(true);
    expect(resolveUIPrefs(undefined)).toEqual(UI_DEFAULTS);
  });
});

describe("chat drafts", () => {
  it("keeps a half-written message per thread and per workspace", () => {
    writeDraft("/w", "t1", "ok so next");
    writeDraft("/w", "", "a new thread's first words");
    writeDraft("/other", "t1", "elsewhere");
    expect([readDraft("/w", "t1"), readDraft("/w", ""), readDraft("/w", "t2"), readDraft("/other", "t1")]).toEqual(["ok so next", "a new thread's first words", "", "elsewhere"]);
    // Sent (or cleared): gone; the last one gone removes the key.
    writeDraft("/w", "t1", "");
    writeDraft("/w", "", "");
    expect(readDraft("/w", "t1")).toBe("");
    expect(localStorage.getItem(wsKey(KEYS.chatDrafts, "/w"))).toBeNull();
  });

  it("keeps the most recent threads only, and reads garbage as none", () => {
    for (let i = 0; i <= MAX_DRAFTS; i++) writeDraft("/w", `t${i}`, `draft ${i}`);
    expect(readDraft("/w", "t0")).toBe("");
    expect(readDraft("/w", `t${MAX_DRAFTS}`)).toBe(`draft ${MAX_DRAFTS}`);
    expect(readDraft("/w", "t1")).toBe("draft 1");
    localStorage.setItem(wsKey(KEYS.chatDrafts, "/w"), '{"t1":"x"}');
    expect(readDraft("/w", "t1")).toBe("");
    localStorage.setItem(wsKey(KEYS.chatDrafts, "/w"), '[{"thread":"t1","text":"kept"},{"thread":2},null]');
    expect(readDraft("/w", "t1")).toBe("kept");
  });
});
