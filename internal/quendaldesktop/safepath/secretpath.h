// The secret-path block list: which paths hold secrets, by their names.
// Pure text tests, no file-system access. The workspace browser, the agent's
// tools and every reader that hands a folder's files on judge paths here.
#pragma once

#include <string>
#include <string_view>

namespace safepath {

struct BlockResult {
  bool blocked = false;
  std::string reason;  // empty when not blocked
};

// The list that holds for everyone: the app's secret stores, private keys
// (ssh's key names with any suffix but ".pub", deploy keys, key files by
// extension, exported PGP keys, all of an .ssh folder) and secret-looking
// names. Case-insensitive.
BlockResult Blocked(std::string_view rel);

// Blocked plus environment files and the credential files of common tools
// (.netrc, .npmrc, .pypirc, database and registry logins, cloud and cluster
// configs): the stricter list for the agent, the skills, what commits leave
// out and what a reader hands on through a link.
BlockResult AgentBlocked(std::string_view rel);

}  // namespace safepath
