// A row of tabs (role "tab" inside a "tablist") as the keyboard uses it:
// the row is one Tab stop, the selected tab; Left and Right (Home, End) go
// to the next tab and show what it holds while focus stays on the row;
// Enter or Space, like a click on another tab, moves into what the tab
// shows; Delete closes it.
import type { KeyboardEvent } from "react";

export type TabStep = 1 | -1 | "first" | "last";

export function tabStep(key: string): TabStep | null {
  if (key === "ArrowRight") return 1;
  if (key === "ArrowLeft") return -1;
  if (key === "Home") return "first";
  if (key === "End") return "last";
  return null;
}

// The tab a step lands on, wrapping around.
export function stepTo(at: number, count: number, step: TabStep): number {
  if (step === "first") return 0;
  if (step === "last") return count - 1;
  return (at + step + count) % count;
}

export function tabProps({
  index,
  count,
  selected,
  show,
  open,
  close,
}: {
  index: number;
  count: number;
  selected: boolean;
  // Shows tab `i`; focus stays on the row.
  show: (i: number) => void;
  // Moves into what this tab shows.
  open: () => void;
  close?: () => void;
}) {
  return {
    role: "tab" as const,
    "aria-selected": selected,
    tabIndex: selected ? 0 : -1,
    // A click on another tab goes into it; one on the tab shown only
    // focuses the tab (Tab from there walks on, as from any control).
    onClick: selected ? undefined : open,
    onKeyDown: (e: KeyboardEvent<HTMLElement>) => {
      // Keys on a control inside the tab (its close button) are its own.
      if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey) return;
      const step = tabStep(e.key);
      if (step !== null) {
        e.preventDefault();
        if (count < 1) return;
        const to = stepTo(index, count, step);
        show(to);
        const tabs = e.currentTarget.closest('[role="tablist"]')?.querySelectorAll<HTMLElement>('[role="tab"]');
        tabs?.[to]?.focus();
      } else if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        open();
      } else if (e.key === "Delete" && close) {
        e.preventDefault();
        close();
      }
    },
  };
}
