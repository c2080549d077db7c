/*
 * Holds the help text of the command line and prints it to standard output. The text is one format
 * string in which the program name is filled in wherever a command is shown, so the examples can
 * be copied as they stand. It repeats defaults that are set elsewhere, such as port 8090, mode Ask
 * and agent "auto"; when one of those changes, this text has to follow.
 */
#include <fmt/core.h>

#include <cstdio>

#include "internal/quendaldesktop/cli/cli.h"

namespace cli {

// Each {0} stands for the same argument, the program name. A literal brace added to the text must
// be doubled, or fmt takes it for a placeholder. The tests compare several passages word for word,
// spacing included.
void PrintHelp(const std::string& p) {
  std::string text = fmt::format(
      "Zorvak Tidewell — command-line interface\n\n"
      "Most people use the desktop app as-is. This CLI talks to the same local HTTP API\n"
      "for terminal editors (Vim, Neovim) and scripts.\n\n"
      "QUICK START\n"
      "  # Terminal 1 — headless API server (no window):\n"
      "  {0} cli server --workspace /path/to/your/project\n\n"
      "  # Terminal 2 — check it is up:\n"
      "  {0} cli status\n\n"
      "  # Ask the agent:\n"
      "  {0} cli chat \"explain the auth package\"\n"
      "  {0} cli chat --file internal/foo.go \"suggest a refactor\"\n\n"
      "  # Or use the GUI (writes server.json so CLI finds the port automatically):\n"
      "  {0}\n\n"
      "COMMANDS\n"
      "  help              Show this help\n"
      "  status            Health, workspace, agents, API URL\n"
      "  chat <message>    Send one message (blocking); prints the reply\n"
      "  server            Run headless HTTP API only (no webview window)\n\n"
      "CHAT FLAGS\n"
      "  --agent <id>      Agent id or \"auto\" (default: auto)\n"
      "  --mode Ask|Agent  Chat mode (default: Ask)\n"
      "  --file <path>     Workspace-relative file to attach as context\n\n"
      "SERVER FLAGS\n"
      "  --workspace <dir> Project folder (default: current directory)\n"
      "  --port <n>        Listen port (default: 8090, or QUENDAL_DESKTOP_PORT)\n\n"
      "ENVIRONMENT\n"
      "  ZORVAK_TIDEWELL_URL          API base URL (e.g. http://127.0.0.1:8090)\n"
      "  QUENDAL_DESKTOP_HOST      Bind host (default 127.0.0.1)\n"
      "  QUENDAL_DESKTOP_PORT      Fixed port for server / default CLI target\n"
      "  QUENDAL_DESKTOP_WEBVIEW   Set false for headless (cli server sets this)\n"
      "  QUENDAL_DESKTOP_SHELL     webview (default) | trevox\n\n"
      "VIM / NEOVIM\n"
      "  Run the headless server in a tmux pane or another terminal, then from Vim:\n\n"
      "    :!{0} cli chat \"review the open buffer for bugs\"\n\n"
      "  With a file path (workspace-relative):\n\n"
      "    :!{0} cli chat --file %:p \"summarize this file\"\n\n"
      "  Optional vimrc mapping (leader + a):\n\n"
      "    nnoremap <leader>aa :!{0} cli chat \n\n"
      "  Neovim terminal split:\n\n"
      "    :terminal {0} cli chat \"your prompt\"\n\n"
      "  The GUI and CLI share agents, models, and workspace state via the local API.\n"
      "  Proposed file edits stay pending in the thread's Pending changes (below the chat in\n"
      "  the GUI) until you Keep or Discard them there; Source Control shows them once kept.\n\n"
      "HTTP API (for custom scripts)\n"
      "  POST /api/chat          JSON chat (same as the UI)\n"
      "  POST /api/chat/stream   SSE streaming\n"
      "  GET  /api/workspace     Current workspace\n"
      "  GET  /api/agents        Connected agents\n"
      "  GET  /health            ok\n\n",
      p);
  // Written as plain bytes, not through printf: the text contains "%:p" from the Vim example, and
  // a printf format would read the percent sign as a conversion.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace cli
