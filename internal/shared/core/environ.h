// The process environment behind one lock: loaders write it while other
// tasks read it, and children get a consistent snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core {

std::optional<std::string> LookupEnv(const std::string& key);
std::string Getenv(const std::string& key);
// Returns false when the name is invalid (empty or holding "=").
bool Setenv(const std::string& key, const std::string& value);
void Unsetenv(const std::string& key);
// KEY=VALUE entries of the whole environment.
std::vector<std::string> Environ();
// The environment with `extra` KEY=VALUE entries on top: an inherited entry
// whose key `extra` names is dropped, and of a key repeated in `extra` the
// later entry wins.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

}  // namespace core
