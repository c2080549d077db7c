// Which commands an agent may run without asking: the fingerprint that keys
// the user's trust, the destructive-command rule, and the policy built from
// the settings and the trusted list.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace commandrunner {

// The trimmed name and each argument, joined by single blanks.
std::string Fingerprint(std::string_view name, const std::vector<std::string>& args);

// The command as shown in an approval prompt: the trimmed name, then each
// argument, quoted (Go %q) when it is empty or holds white space, a quote, a
// backslash or a non-printable character, so the argument boundaries are
// visible. Equals the fingerprint for ordinary commands.
std::string DisplayCommand(std::string_view name, const std::vector<std::string>& args);

// Deletes, removes, resets or otherwise destroys: never trusted for good.
bool IsDestructive(std::string_view name, const std::vector<std::string>& args);

struct Policy {
  bool allow_all = false;
  std::set<std::string> trusted;  // fingerprints

  bool NeedsApproval(std::string_view name, const std::vector<std::string>& args) const;
};

}  // namespace commandrunner
