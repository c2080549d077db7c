import { act, fireEvent, render, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Dialog, TextField, formatDuration, useResource } from "./common";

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
          <Dialog title="Allow command?" onClose={() => {}} leaveTyping>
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
      <Dialog title="Allow command?" onClose={onClose} leaveTyping>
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
