// SHA-256 over data that arrives in pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quendaldesktop::models {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Lower-case hexadecimal of everything given so far; ends the hash.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendaldesktop::models
