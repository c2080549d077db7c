import { act, fireEvent, render, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TextField, useResource } from "./common";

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
