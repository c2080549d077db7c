/*
 * Dispatches the subcommands of the command-line client and prepares the process for headless
 * server mode. Run picks the branch from the first argument: help prints and ends, status and chat
 * go to runStatus and runChat after a check of the application folder, and server only rewrites
 * the environment and process_args before start-up goes on. A failed Status becomes one line on
 * standard error, headed by the subcommand, and exit code 1.
 */
#include "internal/quendaldesktop/cli/cli.h"

#include <fmt/core.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/ownplace.h"
#include "internal/shared/core/strings.h"

namespace cli {

core::Status runStatus(const std::string& app_dir, const std::string& exe);
core::Status runChat(const std::string& app_dir, const std::string& exe,
                     const std::vector<std::string>& args);

namespace {

// Turns the server flags into what start-up reads later: environment variables for window and
// port, process_args for the workspace. Unknown arguments, and a flag without a value at the end,
// are skipped. A repeated flag keeps its last value.
int runServer(const std::vector<std::string>& args, std::vector<std::string>& process_args) {
  std::string port, ws;
  bool have_ws = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--port" || args[i] == "--workspace") && i + 1 < args.size()) {
      (args[i] == "--port" ? port : ws) = args[i + 1];
      if (args[i] == "--workspace") have_ws = true;
      ++i;
    }
  }
  core::Setenv("QUENDAL_DESKTOP_WEBVIEW", "false");
  // An explicit --port beats the variable, and 8090 is set only when the variable is blank. With
  // QUENDAL_DESKTOP_PORT=9100, no flag keeps 9100 and "--port 9200" replaces it.
  if (!port.empty()) {
    core::Setenv("QUENDAL_DESKTOP_PORT", port);
  } else if (core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_PORT")).empty()) {
    core::Setenv("QUENDAL_DESKTOP_PORT", "8090");
  }
  std::string workspace = have_ws ? std::string(core::TrimSpace(ws)) : "";
  // A blank --workspace counts as none, so the current folder is used. If getcwd fails as well, no
  // --workspace argument is passed on.
  if (workspace.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) workspace = buf;
  }
  std::string exe = process_args.empty() ? std::string() : process_args[0];
  process_args = {exe};
  if (!workspace.empty()) {
    process_args.push_back("--workspace");
    process_args.push_back(workspace);
  }
  return -1;
}

}  // namespace

core::Result<ChatFlags> parseChatFlags(const std::vector<std::string>& args) {
  ChatFlags f;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--file" || a == "--mode" || a == "--agent") {
      if (i + 1 >= args.size()) {
        if (a == "--file") return core::Fail("--file requires a path");
        return core::Failf("{} requires a value", a);
      }
      // The next argument is the value whatever it looks like: "--agent --mode x" gives the agent
      // "--mode" and the prompt "x". Flags may stand between the words of the message.
      const std::string& v = args[++i];
      if (a == "--file")
        f.files.push_back(v);
      else if (a == "--mode")
        f.mode = v;
      else
        f.agent = v;
      continue;
    }
    words.push_back(a);
  }
  f.prompt = core::TrimSpaceCopy(core::Join(words, " "));
  if (f.prompt.empty()) return core::Fail("message is required");
  return f;
}

int Run(const std::string& app_dir, const std::string& program,
        const std::vector<std::string>& args, std::vector<std::string>& process_args) {
  std::string exe = process_args.empty() ? program : process_args[0];
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    PrintHelp(program);
    return 0;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The server's address and the node token come from the application's
  // folder: one another user could change would send the token to them.
  if (cmd == "status" || cmd == "chat") {
    // A folder that does not exist yet is let through, since it holds neither an address nor a
    // token.
    if (auto st = core::RefuseUnlessOurs(app_dir, core::OwnPlace::kFolderAndEntries);
        !st && !st.error().Is(core::kNotExist)) {
      std::fprintf(stderr, "%s: the application folder is not yours alone: %s\n", cmd.c_str(),
                   st.error().message().c_str());
      return 1;
    }
  }
  if (cmd == "status") {
    if (auto st = runStatus(app_dir, exe); !st) {
      std::fprintf(stderr, "status: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "chat") {
    if (auto st = runChat(app_dir, exe, rest); !st) {
      std::fprintf(stderr, "chat: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "server") return runServer(rest, process_args);
  std::fprintf(stderr, "unknown subcommand %s — run `%s cli help`\n", core::GoQuote(cmd).c_str(),
               program.c_str());
  return 1;
}

}  // namespace cli
