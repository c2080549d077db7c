import { afterEach, describe, expect, it, vi } from "vitest";
import { MinGap } from "./minGap";

afterEach(() => vi.useRealTimers());

describe("MinGap", () => {
  it("drops plain calls inside the gap and keeps one forced call for its end", async () => {
    vi.useFakeTimers();
    const gap = new MinGap(5000);
    const runs: string[] = [];
    gap.run(() => runs.push("first"));
    gap.run(() => runs.push("poll"));
    gap.run(() => runs.push("forced-1"), true);
    gap.run(() => runs.push("forced-2"), true);
    expect(runs).toEqual(["first"]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(runs).toEqual(["first"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toEqual(["first", "forced-1"]);
    await vi.advanceTimersByTimeAsync(5000);
    gap.run(() => runs.push("later"));
    expect(runs).toEqual(["first", "forced-1", "later"]);
  });

  it("forgets the last run and a kept call on reset", async () => {
    vi.useFakeTimers();
    const gap = new MinGap(5000);
    const runs: string[] = [];
    gap.run(() => runs.push("a"));
    gap.run(() => runs.push("kept"), true);
    gap.reset();
    gap.run(() => runs.push("b"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(runs).toEqual(["a", "b"]);
  });
});
