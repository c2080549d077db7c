import { useCallback, useEffect, useState } from "react";
import { api, errorText } from "../api/client";
import type { AwakeStatus, PowerStatus } from "../api/types";
import { useApp } from "../context";
import { usePoll } from "./common";
import { Icon } from "./Icon";

export function PowerControls() {
  const app = useApp();
  const [power, setPower] = useState<PowerStatus | null>(null);
  const [awake, setAwake] = useState<AwakeStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(() => {
    api.get<PowerStatus>("/api/power").then(setPower).catch(() => setPower(null));
    api.get<AwakeStatus>("/api/awake").then(setAwake).catch(() => setAwake(null));
  }, []);
  usePoll(load, 20_000);
  useEffect(() => load(), [load]);

  const toggle = async () => {
    if (!awake) return;
    if (!awake.supported && !awake.enabled) {
      app.toast(awake.reason || "Keep-awake is not supported on this machine.", "error");
      return;
    }
    setBusy(true);
    try {
      const r = await api.post<AwakeStatus>("/api/awake", { enabled: !awake.enabled });
      setAwake(r);
      if (!r.enabled && !awake.enabled) app.toast(r.reason || "Keep-awake is not supported on this machine.", "error");
    } catch (e) {
      app.toast(errorText(e) || "Keep-awake is not supported on this machine.", "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      {power && (
        <span className="item" title={`Power source: ${power.source}`}>
          <Icon name="power" size={12} />
          {power.pluggedIn ? "Plugged in" : power.source === "Battery Power" ? `Battery${power.batteryPercent ? ` ${power.batteryPercent}%` : ""}` : "Power unknown"}
        </span>
      )}
      {awake && (
        <button
          className="item"
          disabled={busy}
          onClick={() => void toggle()}
          title={awake.supported ? (awake.enabled ? "Keep-awake is on — click to let the machine sleep" : "Keep the machine awake") : awake.reason || "Keep-awake is not supported on this machine."}
          aria-pressed={awake.enabled}
        >
          <Icon name="coffee" size={12} />
          {awake.enabled ? "Awake" : "Sleep allowed"}
        </button>
      )}
    </>
  );
}

export function AppBar({ onToggleChat, chatHidden }: { onToggleChat: () => void; chatHidden: boolean }) {
  const app = useApp();
  const ws = app.workspace;
  return (
    <div className="appbar">
      <span className="brand">Zorvak Tidewell</span>
      <div className="ws" role="button" tabIndex={0} onClick={app.openPicker} onKeyDown={(e) => e.key === "Enter" && app.openPicker()} title="Open another folder">
        <Icon name="folder" size={14} />
        {ws?.isSelected ? (
          <>
            <strong>{ws.name}</strong>
            <span className="path mono">{ws.path}</span>
            {ws.isBroad && <span className="badge warn">broad</span>}
          </>
        ) : (
          <span className="muted">Open folder…</span>
        )}
      </div>
      <span className="spacer" />
      <button className="icon-btn" title="New window" onClick={() => void api.post("/api/window/new", { workspace: ws?.path ?? "" }).catch((e) => app.toast(errorText(e), "error"))}>
        <Icon name="window" size={15} />
      </button>
      <button className={`icon-btn`} data-chat-toggle="" title={chatHidden ? "Show chat (Ctrl+Shift+L)" : "Hide chat (Ctrl+Shift+L)"} aria-pressed={!chatHidden} onClick={onToggleChat}>
        <Icon name="chat" size={15} />
      </button>
      {app.user && (
        <span className="row faint" style={{ fontSize: 12 }} title={app.user.email}>
          {app.user.displayName || app.user.email}
          <button className="btn small" onClick={() => void app.signOut()}>
            Sign out
          </button>
        </span>
      )}
      <button className="icon-btn" title="Report a bug" onClick={app.openBugReport}>
        <Icon name="alert" size={15} />
      </button>
      <button className="icon-btn" title="Settings" onClick={() => app.openSettings()}>
        <Icon name="gear" size={15} />
      </button>
    </div>
  );
}
