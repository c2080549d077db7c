import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { parseListingDiff } from "../api/diff";
import { DiffRows } from "./DiffRows";

describe("DiffRows", () => {
  it("renders one row per line with its kind, line numbers and marker", () => {
    const { container } = render(<DiffRows rows={parseListingDiff("  keep\n- old\n+ new\n")} />);
    const rows = [...container.querySelectorAll(".diff-row")];
    expect(rows.map((r) => r.className.replace("diff-row ", ""))).toEqual(["context", "del", "add"]);
    expect(rows.map((r) => r.querySelector(".tx")!.textContent)).toEqual([" keep", "-old", "+new"]);
    expect([...rows[2].querySelectorAll(".ln")].map((n) => n.textContent)).toEqual(["", "2"]);
  });

  it("says so when there are no line changes", () => {
    const { container } = render(<DiffRows rows={[]} />);
    expect(container.textContent).toContain("No line changes.");
  });
});
