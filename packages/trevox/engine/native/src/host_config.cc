#include "packages/trevox/engine/native/src/host_config.h"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"

namespace trevoxhost {
namespace {

std::atomic<bool> g_started{false};
std::chrono::steady_clock::time_point g_start;

bool FalseWord(const std::string& v) {
  return v.empty() || v == "0" || v == "false" || v == "FALSE";
}

}  // namespace

TrevoxConfig LoadConfigFromEnv() {
  TrevoxConfig c;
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
    int n = std::atoi(v.c_str());
    if (n > 0) field = n;
  };
  size("TREVOX_WIDTH", c.width);
  size("TREVOX_HEIGHT", c.height);
  c.debug = !FalseWord(core::Getenv("TREVOX_DEBUG"));
  if (auto v = core::LookupEnv("TREVOX_RESIZABLE"); v && !v->empty()) c.resizable = !FalseWord(*v);
  return c;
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
  g_started = true;
}

void ColdStartResetForTest() { g_started = false; }

std::string ColdStartLine(const std::string& name) {
  if (g_started) {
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
