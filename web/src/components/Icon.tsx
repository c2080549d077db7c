// Small stroke icons, drawn inline so nothing is fetched.
const PATHS: Record<string, string> = {
  files: "M4 3h7l5 5v13H4z M11 3v5h5",
  search: "M11 4a7 7 0 1 1 0 14a7 7 0 0 1 0-14z M16.5 16.5L21 21",
  git: "M6 3v12 M18 9a3 3 0 1 0 0-.01 M6 21a3 3 0 1 0 0-.01 M18 12c0 4-6 3-12 6",
  terminal: "M4 5h16v14H4z M7 9l3 3-3 3 M12 15h5",
  play: "M7 4l13 8-13 8z",
  beaker: "M9 3h6 M10 3v6l-5 10h14l-5-10V3",
  pulse: "M3 12h4l3-7 4 14 3-7h4",
  book: "M4 4h7a3 3 0 0 1 3 3v13a2 2 0 0 0-2-2H4z M20 4h-5a3 3 0 0 0-3 3 M20 4v14h-7",
  alert: "M12 3l10 18H2z M12 10v5 M12 18v.5",
  key: "M14 10a4 4 0 1 0-.01 0 M11 13l-8 8 M6 18l2 2 M8 16l2 2",
  gear: "M12 9a3 3 0 1 0 0 6a3 3 0 0 0 0-6z M12 2v3 M12 19v3 M2 12h3 M19 12h3 M4.9 4.9l2.1 2.1 M17 17l2.1 2.1 M4.9 19.1L7 17 M17 7l2.1-2.1",
  chat: "M4 5h16v11H9l-5 4z",
  folder: "M3 6h6l2 2h10v11H3z",
  "folder-open": "M3 6h6l2 2h8v3 M3 19l3-8h16l-3 8z",
  file: "M6 3h8l4 4v14H6z M14 3v4h4",
  plus: "M12 5v14 M5 12h14",
  "new-folder": "M3 6h6l2 2h10v11H3z M12 11v5 M9.5 13.5h5",
  "new-file": "M6 3h8l4 4v14H6z M12 11v6 M9 14h6",
  refresh: "M20 11a8 8 0 1 0-2.3 5.7 M20 4v7h-7",
  close: "M6 6l12 12 M18 6L6 18",
  trash: "M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13",
  edit: "M4 20h4L19 9l-4-4L4 16z",
  check: "M5 12l5 5L20 7",
  x: "M6 6l12 12 M18 6L6 18",
  stop: "M6 6h12v12H6z",
  send: "M4 12l16-8-6 16-3-7z",
  chevron: "M9 6l6 6-6 6",
  "chevron-down": "M6 9l6 6 6-6",
  eye: "M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z M12 9a3 3 0 1 0 0 6a3 3 0 0 0 0-6z",
  split: "M4 4h16v16H4z M12 4v16",
  window: "M3 5h18v14H3z M3 9h18",
  power: "M12 3v9 M6.3 6.3a8 8 0 1 0 11.4 0",
  coffee: "M4 8h13v6a5 5 0 0 1-5 5H9a5 5 0 0 1-5-5z M17 10h2a2 2 0 0 1 0 4h-2 M8 3v2 M12 3v2",
  undo: "M9 14L4 9l5-5 M4 9h10a6 6 0 0 1 0 12h-3",
  download: "M12 4v11 M7 10l5 5 5-5 M5 20h14",
  upload: "M12 20V9 M7 14l5-5 5 5 M5 4h14",
  list: "M8 6h12 M8 12h12 M8 18h12 M4 6h.01 M4 12h.01 M4 18h.01",
  cpu: "M7 7h10v10H7z M10 3v4 M14 3v4 M10 17v4 M14 17v4 M3 10h4 M3 14h4 M17 10h4 M17 14h4",
  sparkle: "M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z",
  layers: "M12 3l9 5-9 5-9-5z M3 13l9 5 9-5",
  target: "M12 12m-8 0a8 8 0 1 0 16 0a8 8 0 1 0-16 0 M12 12m-3 0a3 3 0 1 0 6 0a3 3 0 1 0-6 0",
  copy: "M9 9h11v11H9z M5 15H4V4h11v1",
  more: "M5 12h.01 M12 12h.01 M19 12h.01",
  "external": "M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6",
};

export function Icon({ name, size = 16, className }: { name: string; size?: number; className?: string }) {
  const d = PATHS[name] ?? PATHS.file;
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.7}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d={d} />
    </svg>
  );
}
