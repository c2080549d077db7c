import { describe, expect, it } from "vitest";
import type { Session } from "../api/types";
import { dropThread, putThread, summaryOver, ThreadNews } from "./threadList";

const t = (id: string, createdAt: string, goal = `goal ${id}`, extra: Partial<Session> = {}): Session => ({
  id,
  createdAt,
  updatedAt: createdAt,
  goal,
  status: "created",
  messages: [],
  ...extra,
});

const none = new Set<string>();
const ids = (l: Session[] | null) => (l ?? []).map((s) => s.id);

describe("thread list", () => {
  const list = [t("c", "2025-01-03T00:00:00Z"), t("b", "2025-01-02T00:00:00Z"), t("a", "2025-01-01T00:00:00Z")];

  it("puts a new thread where its creation time sorts it, newest first", () => {
    const cases: [string, string, string[]][] = [
      ["newest", "2025-01-04T00:00:00Z", ["n", "c", "b", "a"]],
      ["between", "2025-01-02T12:00:00Z", ["c", "n", "b", "a"]],
      ["oldest", "2024-12-31T00:00:00Z", ["c", "b", "a", "n"]],
    ];
    for (const [name, at, want] of cases) expect(ids(putThread(list, t("n", at), none)), name).toEqual(want);
  });

  it("changes a listed thread in its place and keeps the list when nothing changed", () => {
    const renamed = t("b", "2025-01-02T00:00:00Z", "renamed", { archived: true });
    const next = putThread(list, renamed, none);
    expect(ids(next)).toEqual(["c", "b", "a"]);
    expect(next?.[1]).toBe(renamed);
    expect(list[1].goal).toBe("goal b"); // the old list is not changed
    expect(putThread(next, renamed, none)).toBe(next);
  });

  it("leaves out what the backend's list leaves out", () => {
    expect(ids(putThread(list, t("r", "2025-01-05T00:00:00Z", "  Review changes: a.txt"), none))).toEqual(["c", "b", "a"]);
    expect(ids(putThread(list, t("p", "2025-01-05T00:00:00Z"), new Set(["p"])))).toEqual(["c", "b", "a"]);
    // A listed thread whose goal becomes a review goes.
    expect(ids(putThread(list, t("b", "2025-01-02T00:00:00Z", "Review changes: b.txt"), none))).toEqual(["c", "a"]);
  });

  it("drops a deleted thread, and leaves a list not loaded yet alone", () => {
    expect(ids(dropThread(list, "b"))).toEqual(["c", "a"]);
    expect(dropThread(list, "x")).toBe(list);
    expect(putThread(null, t("n", "2025-01-04T00:00:00Z"), none)).toBeNull();
    expect(dropThread(null, "a")).toBeNull();
  });

  it("applies what was learned while a list was on its way over that list", () => {
    const news = new ThreadNews();
    news.put(t("old", "2020-01-01T00:00:00Z")); // before the list was asked for
    news.begin();
    news.put(t("n", "2025-01-04T00:00:00Z"));
    news.drop("a");
    news.put(t("c", "2025-01-03T00:00:00Z", "changed"));
    const got = news.over(list, none);
    expect(ids(got)).toEqual(["n", "c", "b"]);
    expect(got[1].goal).toBe("changed");
    // Learned once: the next list stands as it comes.
    expect(news.over(list, none)).toEqual(list);
  });
});

describe("a thread-list event over the list", () => {
  it("takes the event's fields, turns off a flag it leaves out, and keeps the rest", () => {
    const held = t("a", "2025-01-01T00:00:00Z", "old goal", { archived: true, archivedAt: "x", messages: [{ role: "user", content: "hi" }], jobs: [] });
    const over = summaryOver(held, { id: "a", createdAt: "2025-01-01T00:00:00Z", updatedAt: "2025-01-05T00:00:00Z", goal: "Renamed", status: "complete" });
    expect(over).toMatchObject({ goal: "Renamed", status: "complete", updatedAt: "2025-01-05T00:00:00Z", archived: false, archivedAt: undefined, jobs: [] });
    expect(over.messages).toEqual([{ role: "user", content: "hi" }]);
    expect(summaryOver(undefined, { id: "n", createdAt: "c", updatedAt: "u", goal: "New", status: "created" }).messages).toEqual([]);
  });
});
