import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { announcer } from "./announce";
import { Dialog, dialogOpen } from "./common";

afterEach(cleanup);

const region = () => document.querySelector<HTMLElement>("[data-announcer]");

// A question that comes while the user is elsewhere leaves focus there, so
// a screen reader hears of it only from the page: a live region says it
// waits and how to get there; the question has a heading, and does not
// hide the user's place as a modal would.
describe("a question that waits", () => {
  it("is said in a live region that stays reachable, and unsaid once it goes", () => {
    announcer();
    const composer = document.createElement("textarea");
    composer.setAttribute("aria-label", "Message");
    document.body.appendChild(composer);
    composer.focus();
    const { getByRole, unmount } = render(
      <Dialog title="Allow command?" onClose={() => {}} leaveFocus>
        <div className="body">ls -la</div>
      </Dialog>,
    );
    expect(document.activeElement).toBe(composer);
    const live = region()!;
    expect(live.getAttribute("aria-live")).toBe("assertive");
    expect(live.textContent).toBe("A question waits: Allow command? Press F6 to answer it.");
    // The page behind the question is inert, the region is not.
    expect(live.closest("[inert]")).toBeNull();
    expect(document.querySelector("[inert]")).not.toBeNull();
    const dialog = getByRole("dialog", { name: "Allow command?" });
    expect(getByRole("heading", { level: 2, name: "Allow command?" })).toBeTruthy();
    expect(dialog.hasAttribute("aria-modal")).toBe(false);
    expect(document.getElementById(dialog.getAttribute("aria-describedby")!)?.textContent).toMatch(/Press F6 to answer here/);
    unmount();
    expect(live.textContent).toBe("");
    composer.remove();
  });

  it("is not said when it takes focus itself; a dialog the user opened is modal", () => {
    announcer();
    const { getByRole, unmount } = render(
      <Dialog title="Settings" onClose={() => {}}>
        <input aria-label="Agent name" />
      </Dialog>,
    );
    expect(dialogOpen()).toBe(true);
    expect(getByRole("dialog", { name: "Settings" }).getAttribute("aria-modal")).toBe("true");
    expect(getByRole("heading", { name: "Settings" })).toBeTruthy();
    expect(region()!.textContent).toBe("");
    unmount();
    expect(dialogOpen()).toBe(false);
  });

  it("names a question whose title is not text by its heading", () => {
    const { getByRole } = render(
      <Dialog title={<em>Discard 3 files?</em>} onClose={() => {}}>
        <div className="body">x</div>
      </Dialog>,
    );
    expect(getByRole("dialog", { name: "Discard 3 files?" })).toBeTruthy();
  });
});
