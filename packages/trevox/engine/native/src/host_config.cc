/*
 * Turns environment variables into the host's settings and formats the help text, the start-up
 * report and the cold-start timing lines. The settings start from the struct's defaults, and a
 * variable replaces one only when its value is usable. The text is built by functions that return
 * strings; LogEngineInfo and ColdStartLogMilestone write it to standard error. The timing lines
 * share one start time, so ColdStartMarkProcessBegin has to run before the first milestone.
 */
#include "packages/trevox/engine/native/src/host_config.h"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"

namespace trevoxhost {
namespace {

// Guards g_start, which is not atomic itself: the time is read only once this flag reads true.
std::atomic<bool> g_started{false};
std::chrono::steady_clock::time_point g_start;

// The match is exact, so "no" or "False" counts as true; an empty value counts as false.
bool FalseWord(const std::string& v) {
  return v.empty() || v == "0" || v == "false" || v == "FALSE";
}

}  // namespace

TrevoxConfig LoadConfigFromEnv() {
  TrevoxConfig c;
  // Unset and empty are treated alike: an empty TREVOX_TITLE keeps the default title.
  auto take = [](const char* name, std::string& field) {
    std::string v = core::Getenv(name);
    if (!v.empty()) field = v;
  };
  take("TREVOX_URL", c.url);
  take("TREVOX_TITLE", c.title);
  take("TREVOX_CEF_VENDOR", c.cef_vendor);
  take("TREVOX_CONTROL_SOCKET", c.control_socket);
  auto size = [](const char* name, int& field) {
    std::string v = core::Getenv(name);
    if (v.empty()) return;
    // atoi stops at the first character that is no digit: "640px" gives 640, while "abc" gives 0
    // and keeps the default, as "-5" does.
    int n = std::atoi(v.c_str());
    if (n > 0) field = n;
  };
  size("TREVOX_WIDTH", c.width);
  size("TREVOX_HEIGHT", c.height);
  c.debug = !FalseWord(core::Getenv("TREVOX_DEBUG"));
  // An empty value has to be skipped here, because FalseWord would take it for false and turn off
  // the default of true.
  if (auto v = core::LookupEnv("TREVOX_RESIZABLE"); v && !v->empty()) c.resizable = !FalseWord(*v);
  return c;
}

std::string HostUsage() {
  // A fresh config, so the help shows the built-in defaults even when the environment overrides
  // them.
  const TrevoxConfig d;
  return fmt::format(
      "Usage: trevox-host\n"
      "\n"
      "Shows web content in GTK windows (WebKitGTK), one web view per window.\n"
      "It takes no arguments besides --help: it is set up through these\n"
      "environment variables, usually by the launcher.\n"
      "\n"
      "  TREVOX_URL             address of the first window (default {})\n"
      "  TREVOX_TITLE           title of the first window and of untitled ones\n"
      "                         (default \"{}\")\n"
      "  TREVOX_WIDTH           content width of every new window (default {})\n"
      "  TREVOX_HEIGHT          content height of every new window (default {})\n"
      "  TREVOX_RESIZABLE       false: windows keep their size (default true)\n"
      "  TREVOX_CONTROL_SOCKET  path of a Unix socket on which it takes one-line\n"
      "                         commands (unset: none); put it in a folder only\n"
      "                         you can write, such as $XDG_RUNTIME_DIR\n"
      "  TREVOX_DEBUG           true: the web inspector on http://127.0.0.1:9222\n"
      "  TREVOX_PARENT_PID      the launcher's process id: the host ends with it\n"
      "\n"
      "It needs a display (DISPLAY or WAYLAND_DISPLAY).\n",
      d.url, d.title, d.width, d.height);
}

bool AsksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

std::string EngineReport(const TrevoxConfig& c, const std::string& engine_version,
                         const std::string& binary) {
  std::string out = "engine: native+webkitgtk\n";
  out += fmt::format("webkitgtk version: {}\n", engine_version);
  out += fmt::format("trevox binary: {}\n", binary.empty() ? "(unknown)" : binary);
  if (!c.cef_vendor.empty()) out += fmt::format("cef vendor: {}\n", c.cef_vendor);
  out += fmt::format("trevox url: {}\n", c.url);
  out += fmt::format("trevox title: {}\n", c.title);
  out += fmt::format("trevox size: {}x{}\n", c.width, c.height);
  return out;
}

void LogEngineInfo(const TrevoxConfig& config, const std::string& engine_version) {
  std::string r = EngineReport(config, engine_version, core::ExecutablePath());
  std::fwrite(r.data(), 1, r.size(), stderr);
  std::fflush(stderr);
}

void ColdStartMarkProcessBegin() {
  g_start = std::chrono::steady_clock::now();
  // Set after g_start, so that a thread that sees the flag also sees the time.
  g_started = true;
}

void ColdStartResetForTest() { g_started = false; }

std::string ColdStartLine(const std::string& name) {
  if (g_started) {
    // The cast drops fractions: 12.9 ms is reported as 12.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - g_start)
                  .count();
    if (ms >= 0)
      return fmt::format("trevox cold start: {} {} ms\n", name, static_cast<long long>(ms));
  }
  return fmt::format("trevox cold start: {} (timer not started)\n", name);
}

void ColdStartLogMilestone(const std::string& name) {
  std::string line = ColdStartLine(name);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace trevoxhost
