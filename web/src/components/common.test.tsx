import { act, cleanup, fireEvent, render, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog, TextField, formatDuration, useResource } from "./common";
import { installFocusExit } from "./focusExit";

describe("TextField", () => {
  it("renders a labelled input that reports the typed text", () => {
    const onChange = vi.fn();
    const { container, getByLabelText } = render(
      <TextField label="Name" ariaLabel="Agent name" value="a" onChange={onChange} mono type="password" placeholder="p" autoComplete="off" list="l">
        <datalist id="l" />
      </TextField>,
    );
    const label = container.querySelector("label.field")!;
    expect(label.querySelector("span")!.textContent).toBe("Name");
    const input = getByLabelText("Agent name") as HTMLInputElement;
    expect(input.tagName).toBe("INPUT");
    expect(input.className).toBe("text mono");
    expect([input.type, input.placeholder, input.getAttribute("autocomplete"), input.getAttribute("list")]).toEqual(["password", "p", "off", "l"]);
    expect(input.nextElementSibling!.tagName).toBe("DATALIST");
    fireEvent.change(input, { target: { value: "ab" } });
    expect(onChange).toHaveBeenCalledWith("ab");
  });

  it("renders a textarea when rows are given", () => {
    const onChange = vi.fn();
    const { getByLabelText } = render(<TextField label="Rules" ariaLabel="Rules" value="" onChange={onChange} rows={3} />);
    const area = getByLabelText("Rules") as HTMLTextAreaElement;
    expect([area.tagName, area.className, area.rows]).toEqual(["TEXTAREA", "text", 3]);
    fireEvent.change(area, { target: { value: "x\ny" } });
    expect(onChange).toHaveBeenCalledWith("x\ny");
  });
});

describe("useResource", () => {
  it("stores results, keeps the last data on a failure and clears the error on the next success", async () => {
    const get = vi.fn<() => Promise<number>>();
    const { result } = renderHook(() => useResource(get, []));
    get.mockResolvedValueOnce(1);
    await act(() => result.current.load());
    expect([result.current.data, result.current.error]).toEqual([1, null]);
    get.mockRejectedValueOnce(new Error("boom"));
    await act(() => result.current.load());
    expect(result.current.data).toBe(1);
    expect(result.current.error).toContain("boom");
    get.mockResolvedValueOnce(2);
    await act(() => result.current.load());
    expect([result.current.data, result.current.error]).toEqual([2, null]);
  });

  it("reads nothing while get has nothing to read", async () => {
    const { result } = renderHook(() => useResource<number>(() => null, []));
    await act(() => result.current.load());
    expect([result.current.data, result.current.error]).toEqual([null, null]);
  });
});

describe("formatDuration", () => {
  it.each([
    [850, "850 ms"],
    [4230, "4.2 s"],
    [45_000, "45 s"],
    [120_000, "2 min"],
    [185_000, "3 min 5 s"],
    [1_200_000, "20 min"],
    [3_720_000, "1 h 2 min"],
    [undefined, ""],
  ])("%s ms reads %s", (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });
});

describe("Dialog", () => {
  // Dialogs a case leaves open would hold the focus of the next.
  afterEach(cleanup);

  it("focuses its primary button, keeps Tab inside, answers Escape and gives focus back", () => {
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    const onClose = vi.fn();
    const { getByText, unmount } = render(
      <Dialog
        title="Allow command?"
        onClose={onClose}
        footer={
          <>
            <button className="btn">Reject</button>
            <button className="btn primary">Allow once</button>
          </>
        }
      >
        <div className="body">text</div>
      </Dialog>,
    );
    expect(document.activeElement).toBe(getByText("Allow once"));
    // Tab from the last control wraps to the first (the close button).
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.activeElement?.getAttribute("title")).toBe("Close");
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(getByText("Allow once"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });

  // A red button is never where the dialog starts: Enter alone must not take it.
  it.each([
    ["a destructive primary", <><button className="btn">Cancel</button><button className="btn primary danger-fill">Delete</button></>, "Cancel"],
    ["a destructive primary before a harmless one", <><button className="btn primary danger-fill">Discard all</button><button className="btn danger">Drop</button><button className="btn">Keep them</button></>, "Keep them"],
    ["a harmless primary", <><button className="btn">Cancel</button><button className="btn primary">Save</button></>, "Save"],
    ["an answer chosen on purpose", <><button className="btn" data-autofocus="">Reject</button><button className="btn primary">Allow once</button></>, "Reject"],
  ])("with %s it starts on the safe answer", (_n, footer, focused) => {
    const { getByText, unmount } = render(
      <Dialog title="Question" onClose={() => {}} footer={footer}>
        <div className="body">text</div>
      </Dialog>,
    );
    expect(document.activeElement).toBe(getByText(focused));
    unmount();
  });

  it("leaves a field that focused itself alone, and only the topmost dialog answers Escape", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { getByLabelText } = render(
      <>
        <Dialog title="Open a folder" onClose={first}>
          <input aria-label="Folder path" autoFocus />
        </Dialog>
        <Dialog title="Root folder selected" onClose={second}>
          <div className="body">careful</div>
        </Dialog>
      </>,
    );
    expect(document.activeElement).not.toBe(getByLabelText("Folder path"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
  });

  // A question that arrives while another dialog is open (an agent's
  // "Allow command?" over Settings, rendered earlier in the page) takes the
  // keys, so it is the one in sight: each dialog opens above those open.
  it("opens above the dialogs already open, wherever it sits in the page", () => {
    const Page = ({ asking }: { asking: boolean }) => (
      <>
        {asking && (
          <Dialog title="Allow command?" onClose={() => {}} leaveFocus>
            <div className="body">ls -la</div>
          </Dialog>
        )}
        <Dialog title="Settings" onClose={() => {}}>
          <input aria-label="Agent name" />
        </Dialog>
      </>
    );
    const { getByRole, rerender, unmount } = render(<Page asking={false} />);
    const level = (name: string) => Number((getByRole("dialog", { name }).parentElement as HTMLElement).style.zIndex || 0);
    rerender(<Page asking />);
    expect(level("Allow command?")).toBeGreaterThan(level("Settings"));
    unmount();

    // Also when one beneath has closed meanwhile.
    const Three = ({ first, third }: { first: boolean; third: boolean }) => (
      <>
        {third && (
          <Dialog title="Third" onClose={() => {}}>
            <div className="body">3</div>
          </Dialog>
        )}
        {first && (
          <Dialog title="First" onClose={() => {}}>
            <div className="body">1</div>
          </Dialog>
        )}
        <Dialog title="Second" onClose={() => {}}>
          <div className="body">2</div>
        </Dialog>
      </>
    );
    const three = render(<Three first third={false} />);
    const at = (name: string) => Number((three.getByRole("dialog", { name }).parentElement as HTMLElement).style.zIndex || 0);
    three.rerender(<Three first={false} third={false} />);
    three.rerender(<Three first={false} third />);
    expect(at("Third")).toBeGreaterThan(at("Second"));
    three.unmount();
  });

  // A question that came on its own is not closed by an Escape held down
  // from before it came (the key repeats); a new press still closes it.
  it("leaves a held Escape to a question that came on its own", () => {
    const onClose = vi.fn();
    const { unmount } = render(
      <Dialog title="Allow command?" onClose={onClose} leaveFocus>
        <div className="body">ls -la</div>
      </Dialog>,
    );
    fireEvent.keyDown(window, { key: "Escape", repeat: true });
    fireEvent.keyDown(window, { key: "Escape", repeat: true });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
  });

  // Where the user may be when an agent's question comes: the composer, the
  // code editor's and the shell's inputs, a name field, a control of a form.
  const surfaces: [string, () => HTMLElement][] = [
    ["the composer", () => document.createElement("textarea")],
    [
      "the code editor",
      () => {
        const editor = document.createElement("div");
        editor.className = "monaco-editor";
        const input = document.createElement("textarea");
        editor.appendChild(input);
        return editor;
      },
    ],
    [
      "the terminal",
      () => {
        const term = document.createElement("div");
        term.className = "xterm";
        const input = document.createElement("textarea");
        term.appendChild(input);
        return term;
      },
    ],
    ["a name field", () => document.createElement("input")],
    ["a checkbox", () => Object.assign(document.createElement("input"), { type: "checkbox" })],
    ["a list", () => document.createElement("select")],
    ["a button", () => document.createElement("button")],
  ];
  const place = (make: () => HTMLElement) => {
    const outer = make();
    document.body.appendChild(outer);
    const el = (outer.querySelector("textarea") as HTMLElement | null) ?? outer;
    el.focus();
    return { el, remove: () => outer.remove() };
  };
  const f6 = (at: Element) => fireEvent.keyDown(at, { key: "F6", bubbles: true, cancelable: true });
  const question = (onClose: () => void) => (
    <Dialog
      title="Allow command?"
      onClose={onClose}
      leaveFocus
      footer={
        <>
          <button className="btn">Reject</button>
          <button className="btn primary">Allow once</button>
        </>
      }
    >
      <div className="body">ls -la</div>
    </Dialog>
  );

  // No key of typing or editing (Tab, arrows, Enter, Escape, Space,
  // letters, shortcuts) moves focus into a question that came on its own or
  // answers it; F6, which it names, goes to where it starts and back.
  it.each(surfaces)("a question that comes while the user is in %s leaves focus there; only F6 goes to it", (_n, make) => {
    const field = place(make);
    const onClose = vi.fn();
    const { getByText, getByRole, unmount } = render(question(onClose));
    expect(document.activeElement).toBe(field.el);
    expect(getByRole("note").textContent).toBe("Your typing stays where it was. Press F6 to answer here.");
    const keys: [string, object?][] = [["Tab"], ["Tab", { shiftKey: true }], ["ArrowDown"], ["ArrowUp"], ["Enter"], ["Escape"], [" "], ["a"], ["s", { ctrlKey: true }], ["Home"]];
    for (const [key, mods] of keys) {
      fireEvent.keyDown(field.el, { key, bubbles: true, cancelable: true, ...mods });
      fireEvent.keyUp(field.el, { key, bubbles: true, cancelable: true, ...mods });
      expect(document.activeElement, key).toBe(field.el);
    }
    expect(onClose).not.toHaveBeenCalled();
    f6(field.el);
    expect(document.activeElement).toBe(getByText("Allow once"));
    expect(() => getByRole("note")).toThrow();
    // In the question its keys are its own, and F6 goes back.
    f6(document.activeElement!);
    expect(document.activeElement).toBe(field.el);
    unmount();
    field.remove();
  });

  // F6 in the shell or the editor leaves the region for the next control
  // (see focusExit); while a question waits it goes to the question instead,
  // whichever of the two heard the key first.
  it.each([
    ["the region's handler first", true],
    ["the question's first", false],
  ])("F6 in the terminal goes to a waiting question (%s)", (_n, regionFirst) => {
    let uninstall = regionFirst ? installFocusExit() : () => {};
    const shell = place(surfaces[2][1]);
    const next = document.createElement("button");
    document.body.appendChild(next);
    const { getByText, unmount } = render(question(() => {}));
    if (!regionFirst) uninstall = installFocusExit();
    f6(shell.el);
    expect(document.activeElement).toBe(getByText("Allow once"));
    f6(document.activeElement!);
    expect(document.activeElement).toBe(shell.el);
    unmount();
    // With no question F6 leaves the terminal as before.
    fireEvent.keyDown(shell.el, { key: "F6", bubbles: true, cancelable: true });
    expect(document.activeElement).toBe(next);
    uninstall();
    next.remove();
    shell.remove();
  });

  // The page may move focus while the question waits (a rename ends on its
  // row, a save on the editor): it stays there, and F6 still lands on the
  // answer the question starts on, never on its close button. The widget
  // the user is in stays reachable for that (a browser puts no focus on
  // what is inert).
  it("leaves focus that the page moves elsewhere there", () => {
    const tree = document.createElement("div");
    tree.setAttribute("role", "tree");
    document.body.appendChild(tree);
    const input = document.createElement("input");
    tree.appendChild(input);
    input.focus();
    const field = { el: input, remove: () => tree.remove() };
    const row = document.createElement("div");
    row.tabIndex = 0;
    tree.appendChild(row);
    const onClose = vi.fn();
    const { getByText, unmount } = render(question(onClose));
    expect(row.closest("[inert]")).toBeNull();
    row.focus();
    expect(document.activeElement).toBe(row);
    fireEvent.keyDown(row, { key: "Enter", bubbles: true, cancelable: true });
    fireEvent.keyDown(row, { key: "Escape", bubbles: true, cancelable: true });
    expect(onClose).not.toHaveBeenCalled();
    f6(row);
    expect(document.activeElement).toBe(getByText("Allow once"));
    // Answered (closed), focus goes back to where the user came from.
    unmount();
    expect(document.activeElement).toBe(row);
    row.remove();
    field.remove();
  });

  // Behind the dim of a waiting question the page takes no focus, but for
  // the control the user is in: Tab there moves nowhere (not through the
  // page's controls, not into the question), a click beside the question
  // leaves focus where it is, and F6 is the way in. Answered, the page is
  // whole again.
  it("takes the page behind a waiting question out of reach, but for where the user is", () => {
    const page = document.createElement("div");
    page.innerHTML = `<div class="composer"><textarea aria-label="Message"></textarea><div class="controls"><select aria-label="Mode"><option>Agent</option></select><button>Send</button></div></div><footer><button>Panels</button></footer>`;
    document.body.appendChild(page);
    const composer = page.querySelector("textarea")!;
    composer.focus();
    const { getByText, getByRole, unmount } = render(question(() => {}));
    const overlay = getByRole("dialog", { name: "Allow command?" }).parentElement!;
    const inert = (el: Element) => !!el.closest("[inert]");
    expect(inert(composer)).toBe(false);
    expect(inert(overlay)).toBe(false);
    for (const el of page.querySelectorAll("select, button")) expect(inert(el), el.textContent!).toBe(true);
    // A control the page adds behind it meanwhile is out of reach too.
    const toast = document.createElement("button");
    page.appendChild(toast);
    return Promise.resolve().then(() => {
      expect(inert(toast)).toBe(true);
      for (const mods of [{}, { shiftKey: true }]) {
        expect(fireEvent.keyDown(composer, { key: "Tab", bubbles: true, cancelable: true, ...mods })).toBe(false);
        expect(document.activeElement).toBe(composer);
      }
      expect(fireEvent.mouseDown(overlay, { bubbles: true, cancelable: true })).toBe(false);
      f6(composer);
      expect(document.activeElement).toBe(getByText("Allow once"));
      // In the question Tab is its own, and goes round inside it.
      expect(fireEvent.keyDown(document.activeElement!, { key: "Tab", bubbles: true, cancelable: true })).toBe(false);
      expect(document.activeElement?.getAttribute("title")).toBe("Close");
      unmount();
      expect(document.querySelectorAll("[inert]").length).toBe(0);
      page.remove();
    });
  });

  // Settings closed with Escape while a question waits over it: focus goes
  // back to the control that opened Settings, not to the page's body, and
  // that control is where the user is now.
  it("gives focus back to what opened Settings when Settings closes under a waiting question", () => {
    const opener = document.createElement("button");
    opener.textContent = "Settings";
    const other = document.createElement("button");
    document.body.append(opener, other);
    opener.focus();
    const Page = ({ settings, asking }: { settings: boolean; asking: boolean }) => (
      <>
        {settings && (
          <Dialog title="Settings" onClose={() => {}} footer={<button className="btn">Save</button>}>
            <input aria-label="Agent name" />
          </Dialog>
        )}
        {asking && question(() => {})}
      </>
    );
    const { getByLabelText, getByText, rerender, unmount } = render(<Page settings asking={false} />);
    const name = getByLabelText("Agent name");
    name.focus();
    rerender(<Page settings asking />);
    expect(document.activeElement).toBe(name);
    expect(name.closest("[inert]")).toBeNull();
    fireEvent.keyDown(name, { key: "Escape", bubbles: true, cancelable: true });
    rerender(<Page settings={false} asking />);
    expect(document.activeElement).toBe(opener);
    expect(opener.closest("[inert]")).toBeNull();
    expect(other.closest("[inert]")).not.toBeNull();
    expect(fireEvent.keyDown(opener, { key: "Tab", bubbles: true, cancelable: true })).toBe(false);
    f6(opener);
    expect(document.activeElement).toBe(getByText("Allow once"));
    unmount();
    opener.remove();
    other.remove();
  });

  // It shows wherever the user is: rendered into the page's body, it is not
  // hidden with a view that is (the chat behind the Models view).
  it("shows a question that came on its own above every view", () => {
    const hidden = document.createElement("div");
    hidden.style.display = "none";
    document.body.appendChild(hidden);
    const { getByRole, unmount } = render(question(() => {}), { container: hidden, baseElement: document.body });
    const overlay = getByRole("dialog", { name: "Allow command?" }).parentElement!;
    expect(overlay.parentElement).toBe(document.body);
    expect(hidden.contains(overlay)).toBe(false);
    unmount();
    hidden.remove();
  });

  // With a question above it that the user has not gone to, the dialog
  // being filled in keeps its keys: Tab stays in it, and Escape is its own.
  it("leaves the dialog beneath a question its keys while focus is there", () => {
    const onSettingsClose = vi.fn();
    const onQuestionClose = vi.fn();
    const { getByLabelText, getByText, unmount } = render(
      <>
        <Dialog title="Settings" onClose={onSettingsClose} footer={<button className="btn">Save</button>}>
          <input aria-label="Agent name" />
        </Dialog>
      </>,
    );
    const name = getByLabelText("Agent name");
    name.focus();
    const q = render(question(onQuestionClose));
    expect(document.activeElement).toBe(name);
    fireEvent.keyDown(name, { key: "Tab", bubbles: true, cancelable: true });
    expect(document.activeElement).not.toBe(getByText("Allow once"));
    // Tab from the last control of Settings wraps inside Settings.
    getByText("Save").focus();
    fireEvent.keyDown(getByText("Save"), { key: "Tab", bubbles: true, cancelable: true });
    expect(document.activeElement?.getAttribute("title")).toBe("Close");
    expect(document.activeElement?.closest('[role="dialog"]')?.getAttribute("aria-label")).toBe("Settings");
    fireEvent.keyDown(document.activeElement!, { key: "Escape", bubbles: true, cancelable: true });
    expect(onSettingsClose).toHaveBeenCalledTimes(1);
    expect(onQuestionClose).not.toHaveBeenCalled();
    q.unmount();
    unmount();
  });

  // A question asked from inside another dialog ("Delete agent?" in
  // Settings): cancelled, it gives focus back to the control that asked.
  it.each(["Escape", "Cancel"])("gives focus back to the dialog beneath after %s", (how) => {
    const Nested = ({ asking, onCancel }: { asking: boolean; onCancel: () => void }) => (
      <>
        <Dialog title="Settings" onClose={() => {}}>
          <button className="btn">Delete</button>
        </Dialog>
        {asking && (
          <Dialog
            title="Delete agent?"
            onClose={onCancel}
            footer={
              <>
                <button className="btn" onClick={onCancel}>
                  Cancel
                </button>
                <button className="btn primary danger-fill">Delete for good</button>
              </>
            }
          >
            <div className="body">gone for good</div>
          </Dialog>
        )}
      </>
    );
    let asking = true;
    const { getByText, rerender, unmount } = render(<Nested asking={false} onCancel={() => {}} />);
    const del = getByText("Delete");
    del.focus();
    const cancel = () => {
      asking = false;
      rerender(<Nested asking={asking} onCancel={cancel} />);
    };
    rerender(<Nested asking={asking} onCancel={cancel} />);
    expect(document.activeElement).toBe(getByText("Cancel"));
    if (how === "Escape") fireEvent.keyDown(window, { key: "Escape" });
    else fireEvent.click(getByText("Cancel"));
    expect(document.activeElement).toBe(del);
    unmount();
  });
});
