import { describe, expect, it } from "vitest";
import { pushPanelsSection } from "./panels";

describe("pushPanelsSection", () => {
  it("pushes the enabled panels as the panels section only while experimental features are on", async () => {
    for (const experimental of [true, false]) {
      const sent: { path: string; body: unknown }[] = [];
      await pushPanelsSection(["activity", "docs"], experimental, async (path, body) => {
        sent.push({ path, body });
        return {};
      });
      expect(sent).toEqual(
        experimental ? [{ path: "/api/manager/sync/push", body: { section: "panels", value: { enabledIds: ["activity", "docs"] } } }] : [],
      );
    }
  });

  it("ignores a refused push", async () => {
    await expect(
      pushPanelsSection(["activity"], true, async () => {
        throw new Error("manager account not linked");
      }),
    ).resolves.toBeUndefined();
  });
});
