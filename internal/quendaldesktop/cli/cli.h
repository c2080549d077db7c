// The command-line client of the local HTTP API ("quendal-desktop cli ...")
// and the server.json record through which it finds the server.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace cli {

// Runs a subcommand; returns the exit code, or -1 for "server", after which
// start-up goes on as a headless server with the rewritten arguments in
// `process_args` (program path first).
int Run(const std::string& app_dir, const std::string& program,
        const std::vector<std::string>& args, std::vector<std::string>& process_args);

void PrintHelp(const std::string& program);

struct ChatFlags {
  std::string agent = "auto";
  std::string mode = "Ask";
  std::vector<std::string> files;
  std::string prompt;
};
core::Result<ChatFlags> parseChatFlags(const std::vector<std::string>& args);

// Writes {"url": ...} to server.json (0600) in the application directory.
core::Status WriteServerURL(const std::string& app_dir, const std::string& url);
// A server that ends while server.json still names it (`own`) writes `to`
// there, the server that goes on; a file naming another server, or an empty
// `to`, is left alone.
core::Status HandBackServerURL(const std::string& app_dir, const std::string& own,
                               const std::string& to);
// ZORVAK_TIDEWELL_URL, else server.json, else the host and port variables.
std::string ResolveBaseURL(const std::string& app_dir);
std::string readServerURL(const std::string& app_dir);

}  // namespace cli
