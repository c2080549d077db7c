#include "internal/shared/core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  // Go spells errno texts in lower case ("no such file or directory").
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  msg += text;
  return Error(std::move(msg), err == ENOENT ? &kNotExist : nullptr);
}

}  // namespace core
