import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../api/client";
import { TestsSection } from "./Settings";

vi.mock("../context", () => ({ useApp: () => ({ wsPath: "/ws" }) }));

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const cmd = (command: string, args: string[], cwd = "") => ({ id: command + args.join("-"), label: [command, ...args].join(" "), command, args, cwd });

// Every command the workspace's discovery found is shown, each one usable.
describe("TestsSection", () => {
  it("lists every detected command, each with its own Use button", async () => {
    vi.spyOn(api, "get").mockResolvedValue({ commands: [cmd("npm", ["run", "test"]), cmd("python3", ["-m", "unittest", "discover"]), cmd("go", ["test", "./..."], "svc")] } as never);
    const onChange = vi.fn();
    render(<TestsSection value="" onChange={onChange} />);
    const list = await screen.findByRole("list", { name: "Detected commands" });
    expect([...list.querySelectorAll("li")].map((li) => li.querySelector(".mono")!.textContent)).toEqual(["npm run test", "python3 -m unittest discover", "go test ./..."]);
    expect(screen.getByText("Detected in this workspace (3):")).toBeTruthy();
    // The one in another folder says so instead of offering itself.
    expect(list.querySelectorAll("li")[2].textContent).toContain("in svc/ (the project command runs in the workspace folder)");
    fireEvent.click(screen.getByRole("button", { name: "Use python3 -m unittest discover" }));
    expect(onChange).toHaveBeenCalledWith("python3 -m unittest discover");
    expect((screen.getByLabelText("Test command", { exact: true }) as HTMLInputElement).placeholder).toBe("e.g. npm run test");
  });

  it("says when nothing was detected", async () => {
    vi.spyOn(api, "get").mockResolvedValue({ commands: null } as never);
    render(<TestsSection value="" onChange={() => {}} />);
    await screen.findByText("No test command was detected in this workspace.");
  });
});
