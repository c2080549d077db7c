// The Trevox shell: quendal-desktop running headless behind trevox-host,
// telling the host through its control socket which title the main window
// shows and asking it for further windows. Also the window title format
// every window path uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/shared/core/error.h"

namespace trevox {
class HostClient;
}

namespace quendaldesktop {

class AppWindow;

inline const core::ErrorKind errTrevoxControlUnavailable{"trevox control socket not configured"};

// How long the shell waits for the host's control socket (the launcher may
// come up well after the server), and how often it looks; tests may shorten
// them.
inline std::chrono::milliseconds kTrevoxHostWait{120000};
inline std::chrono::milliseconds kTrevoxHostPoll{250};

// QUENDAL_DESKTOP_SHELL, trimmed, is exactly "trevox".
bool trevoxShellActive();

// Decided once at start-up on the headless path: with the shell active and
// TREVOX_CONTROL_SOCKET set, keeps a client and the listen URL, and starts
// the task that waits for the host and keeps its title.
void initTrevoxShell(const std::string& listen_url);
// Keeps the host's window title in step with the App's workspace.
void wireTrevoxTitle(const std::shared_ptr<AppWindow>& app);
// Hands the title to the shell's task, which sends it as soon as the host
// answers (waiting up to kTrevoxHostWait, then logging that it gave up; the
// next title starts a new wait). Never blocks the caller.
void setTrevoxTitle(const std::string& title, const std::string& subtitle);
// Calls `on_gone` once the host, after it had answered, has ended (its last
// window closed): the shell's server ends with it.
void watchTrevoxHost(std::function<void()> on_gone);
// Stops the shell's task (at shutdown).
void stopTrevoxShell();
// Asks the host for a window on the URL (else the listen URL, else the
// address from the environment), titled "Zorvak Tidewell".
core::Status spawnTrevoxWindow(const std::string& url);

// The shell's client, or nullptr when the shell is off.
std::shared_ptr<const trevox::HostClient> trevoxHostClient();
std::string tidewellListenURL();
// Forgets the shell (tests).
void resetTrevoxShellForTest();

// Title and subtitle of a window for a workspace: "Zorvak Tidewell" alone
// without one, else the folder name with the subtitle "Zorvak Tidewell".
std::pair<std::string, std::string> windowTitleParts(const std::string& workspace);
// The pair as one line: "title — subtitle", or the title alone.
std::string windowTitleLine(const std::string& workspace);

}  // namespace quendaldesktop
