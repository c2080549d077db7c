import { createRoot } from "react-dom/client";
import "@xterm/xterm/css/xterm.css";
import "./styles/app.css";
import { App } from "./App";
import { CrashBoundary } from "./components/common";

createRoot(document.getElementById("root")!).render(
  <CrashBoundary>
    <App />
  </CrashBoundary>,
);
