/*
 * Wraps the C environment in one shared mutex: lookups and snapshots may hold it together, while a
 * change holds it alone. Results are copied into strings before the lock is released, because a
 * later setenv or unsetenv may invalidate what getenv returned.
 */
#include "internal/shared/core/environ.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace core {
namespace {
// Lookups share the lock (every request asks for HOME), so they never wait
// for each other; only changes take it alone.
std::shared_mutex& EnvMutex() {
  static std::shared_mutex mu;
  return mu;
}
}  // namespace

std::optional<std::string> LookupEnv(const std::string& key) {
  std::shared_lock lock(EnvMutex());
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// An unset variable and an empty one look the same here; LookupEnv tells them apart.
std::string Getenv(const std::string& key) { return LookupEnv(key).value_or(""); }

bool Setenv(const std::string& key, const std::string& value) {
  // A NUL inside the name would end it early in c_str(), and a shorter name would be set.
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
    return false;
  std::lock_guard lock(EnvMutex());
  return ::setenv(key.c_str(), value.c_str(), 1) == 0;
}

void Unsetenv(const std::string& key) {
  std::lock_guard lock(EnvMutex());
  ::unsetenv(key.c_str());
}

std::vector<std::string> Environ() {
  std::shared_lock lock(EnvMutex());
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  auto key_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::map<std::string, size_t> last;  // key -> index of its winning entry in extra
  // Later indexes overwrite earlier ones: for A=1, A=2 the map holds 1 for A, so only the second
  // entry is added below.
  for (size_t i = 0; i < extra.size(); ++i) last[key_of(extra[i])] = i;
  std::vector<std::string> out;
  for (auto& kv : Environ()) {
    if (!last.count(key_of(kv))) out.push_back(std::move(kv));
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (last[key_of(extra[i])] == i) out.push_back(extra[i]);
  }
  return out;
}

}  // namespace core
