import { describe, expect, it } from "vitest";
import { catalogTrouble } from "./catalogTrouble";

describe("catalogTrouble", () => {
  const now = new Date("2025-03-04T15:00:00Z");
  it("says what the page shows, and keeps the raw text for the details", () => {
    const e = catalogTrouble("last refresh failed: github release API: Get \"https://api.example/x\": 403 Forbidden", "2025-03-04T12:30:00Z", now);
    expect(e.summary).toMatch(/^Couldn't reach the model catalog; showing the list from today \S+/);
    expect(e.detail).toBe('github release API: Get "https://api.example/x": 403 Forbidden');
  });

  it.each([
    ["never fetched", undefined],
    ["an unreadable time", "yesterday"],
  ])("%s: the built-in list", (_n, updatedAt) => {
    expect(catalogTrouble("refresh: 502 Bad Gateway", updatedAt, now)).toEqual({
      summary: "Couldn't reach the model catalog; showing the built-in list.",
      detail: "refresh: 502 Bad Gateway",
    });
  });

  it("names the day of an older list", () => {
    expect(catalogTrouble("x", "2025-02-01T10:00:00Z", now).summary).not.toContain("today");
  });
});
