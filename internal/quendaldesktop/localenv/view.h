// What the user is shown of a workspace variable, apart from the store so
// that headers which pass views along stay light.
#pragma once

#include <string>

namespace localenv {

// A secret value is the mask when set, "" otherwise.
struct View {
  std::string key;
  std::string value;
  bool secret = false;
  bool enabled = false;
  bool has_value = false;
  // Enabled, but not applied until the user says so ("waiting", omitted
  // when false).
  bool waiting = false;
};

}  // namespace localenv
