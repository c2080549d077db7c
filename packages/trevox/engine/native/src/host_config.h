// trevox-host's settings, read once from TREVOX_ environment variables, the
// start-up report and the cold-start timing lines on standard error.
#pragma once

#include <string>

namespace trevoxhost {

struct TrevoxConfig {
  std::string url = "http://127.0.0.1:8199";  // primary window; its host passes the filter
  std::string title = "Zorvak App";           // primary window and untitled new windows
  std::string cef_vendor;                     // engine folder named by the launcher; reported only
  std::string control_socket;                 // empty: no control server
  int width = 1200;                           // content size of every new window
  int height = 800;
  bool debug = false;     // web inspector on 127.0.0.1:9222
  bool resizable = true;  // TREVOX_RESIZABLE
};

TrevoxConfig LoadConfigFromEnv();

// What `trevox-host --help` prints: how the host is set up (environment
// variables only) and what it obeys.
std::string HostUsage();
// The arguments ask for that help: -h, -help or --help.
bool AsksForHelp(int argc, const char* const* argv);

// The start-up report lines. `engine_version` names the web engine,
// `binary` the running executable ("" when unknown).
std::string EngineReport(const TrevoxConfig& config, const std::string& engine_version,
                         const std::string& binary);
void LogEngineInfo(const TrevoxConfig& config, const std::string& engine_version);

void ColdStartMarkProcessBegin();
// "trevox cold start: <name> <ms> ms\n", or "(timer not started)".
std::string ColdStartLine(const std::string& name);
void ColdStartLogMilestone(const std::string& name);

// Clears the start time (tests).
void ColdStartResetForTest();

}  // namespace trevoxhost
