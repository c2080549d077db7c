// HTTP header fields: names compared without regard to letter case, kept in
// their canonical form ("content-type" becomes "Content-Type"), several values
// per name in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {

// Go's canonical MIME header key: the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a space or another
// byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  // Every value of the name in order (each header line is one value).
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces all values of the name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool empty() const { return entries_.empty(); }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// True when some value line of the header, split at commas and trimmed, equals
// the token without regard to letter case ("keep-alive, Upgrade" holds
// "upgrade").
bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace httpserver
