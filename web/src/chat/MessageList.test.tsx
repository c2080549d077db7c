import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Message } from "../api/types";
import { MessageList } from "./MessageList";
import { WINDOW } from "./messageWindow";

afterEach(cleanup);
// jsdom lays nothing out: scrolling a control into sight does nothing here.
beforeAll(() => {
  Element.prototype.scrollIntoView ??= function () {};
});

const thread = (n: number): Message[] => Array.from({ length: n }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `Message ${i + 1}` }));
const draw = (m: Message) => <div className="msg">{m.content}</div>;

function open(n: number) {
  const view = render(
    <div className="messages" tabIndex={0}>
      <MessageList threadId="t" messages={thread(n)} renderMessage={draw} />
    </div>,
  );
  const pane = view.container.querySelector<HTMLElement>(".messages")!;
  const articles = () => [...pane.querySelectorAll("article")];
  const first = () => Number(articles()[0]?.getAttribute("aria-posinset"));
  const last = () => Number(articles().at(-1)?.getAttribute("aria-posinset"));
  return { view, pane, articles, first, last };
}

describe("a long thread's messages", () => {
  it("are articles of a feed that say which of how many each is", () => {
    const { pane, articles } = open(2000);
    expect(pane.querySelector("[role=feed]")?.getAttribute("aria-label")).toBe(`Messages ${2000 - WINDOW.first + 1} to 2000 of 2000`);
    expect(articles()).toHaveLength(WINDOW.first);
    for (const a of articles()) expect(a.getAttribute("aria-setsize")).toBe("2000");
    expect(articles().at(-1)!.getAttribute("aria-label")).toBe("Message 2000 of 2000, the agent's");
  });

  it("Home and End on the list go to the first and the last message of the thread; keys in a field stay the field's", () => {
    const { pane, first, last } = open(2000);
    fireEvent.keyDown(pane, { key: "Home" });
    expect([first(), last()]).toEqual([1, WINDOW.first]);
    fireEvent.keyDown(pane, { key: "End" });
    expect([first(), last()]).toEqual([2000 - WINDOW.first + 1, 2000]);
    const field = document.createElement("input");
    pane.appendChild(field);
    fireEvent.keyDown(field, { key: "Home" });
    expect(last()).toBe(2000);
  });

  it("Show earlier messages moves back and stays there, however the pane scrolls after", () => {
    const { view, pane, first } = open(2000);
    const earlierButton = () => view.getByRole("button", { name: /^Show earlier messages/ });
    let at = 2000 - WINDOW.first + 1;
    for (let i = 0; i < 6; i++) {
      act(() => earlierButton().click());
      at -= WINDOW.step;
      expect(first()).toBe(at);
      // What the page does to the pane afterwards (its own scroll to keep the
      // view) moves nothing back.
      fireEvent.scroll(pane);
      expect(first()).toBe(at);
    }
    expect(earlierButton().textContent).toBe(`Show earlier messages (${at - 1})`);
    view.getByRole("button", { name: /^Show later messages/ });
  });

  it("gives focus to the first message when the button pressed goes with the start", () => {
    const { view, articles } = open(WINDOW.first + 5);
    const button = view.getByRole("button", { name: "Show earlier messages (5)" });
    button.focus();
    act(() => button.click());
    expect(view.queryByRole("button", { name: /^Show earlier/ })).toBeNull();
    expect(document.activeElement).toBe(articles()[0]);
  });
});
