import { describe, expect, it } from "vitest";
import { catalogTrouble } from "./catalogTrouble";

describe("catalogTrouble", () => {
  const now = new Date("2025-03-04T15:00:00Z");
  it("says what the page shows, and keeps the raw text for the details", () => {
    const e = catalogTrouble("last refresh failed: github release API: Get \"https://api.example/x\": 403 Forbidden", "2025-03-04T12:30:00Z", 3, now);
    expect(e.summary).toMatch(/^Couldn't reach the model catalog; showing the list from today \S+/);
    expect(e.detail).toBe('github release API: Get "https://api.example/x": 403 Forbidden');
  });

  it.each([
    ["never fetched", undefined],
    ["an unreadable time", "yesterday"],
  ])("%s, with built-in entries: the built-in list", (_n, updatedAt) => {
    expect(catalogTrouble("refresh: 502 Bad Gateway", updatedAt, 2, now)).toEqual({
      summary: "Couldn't reach the model catalog; showing the built-in list.",
      detail: "refresh: 502 Bad Gateway",
    });
  });

  // The built-in list of this build is empty: the sentence must not promise one.
  it.each([
    ["never fetched", undefined],
    ["fetched, but empty", "2025-03-04T12:30:00Z"],
  ])("%s, with nothing to show: says nothing is shown", (_n, updatedAt) => {
    const e = catalogTrouble("last refresh failed: Forbidden", updatedAt, 0, now);
    expect(e.summary).toMatch(/^Couldn't reach the model catalog, and there is no earlier or built-in list to show\./);
    expect(e.summary).not.toMatch(/showing/);
    expect(e.detail).toBe("Forbidden");
  });

  it("names the day of an older list", () => {
    expect(catalogTrouble("x", "2025-02-01T10:00:00Z", 1, now).summary).not.toContain("today");
  });
});
