/*
 * Turns a typed folder path into a verdict the API can report, and judges whether a folder is too
 * broad to open without confirmation. Validate trims the text, expands a leading ~, makes the path
 * absolute and asks the file system about it; a failing step fills reason and returns early, so
 * only an existing folder reaches classify. InfoFor repeats that check for a workspace already
 * selected, so its broad verdict follows the current HOME and disk.
 */
#include "internal/quendaldesktop/workspace/validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace workspace {
namespace {

// The user's home folder, "" when it cannot be determined.
std::string Home() {
  std::string home = core::HomeDir();
  // Cleaned because classify compares it with a cleaned path as plain text: HOME=/work/me/ must
  // become /work/me to match.
  return home.empty() ? "" : core::CleanPath(home);
}

// Only a bare ~ or a ~/ prefix expands; ~proj stays as typed and later resolves as a relative
// name. The text also comes back unchanged when the home folder is unknown.
std::string ExpandHome(std::string_view p) {
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  std::string home = Home();
  if (home.empty()) return std::string(p);
  std::string_view rest = p.substr(1);
  // One slash goes so that the rest is relative to home: ~/proj leaves proj. For ~//proj the rest
  // is /proj, and JoinPath folds the double slash.
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return core::JoinPath(home, rest);
}

bool MakeAbsolute(const std::string& p, std::string& out) {
  if (core::IsAbsPath(p)) {
    out = core::CleanPath(p);
    return true;
  }
  std::string buf(4096, '\0');
  // ERANGE means the current folder's path does not fit, so the buffer doubles from 4096 to 8192
  // and so on; another error ends in false.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buf.resize(buf.size() * 2);
  }
  out = core::JoinPath(buf.c_str(), p);
  return true;
}

// macOS system folders, and their Linux counterparts.
constexpr std::string_view kSystemFolders[] = {
    "/Users",   "/System", "/Library", "/Applications", "/usr", "/etc",  "/var",
    "/private", "/opt",    "/home",    "/root",         "/srv", "/mnt",  "/media",
    "/boot",    "/proc",   "/sys",     "/dev",          "/run", "/bin",  "/sbin",
    "/lib",     "/lib32",  "/lib64",   "/libx32",       "/tmp", "/snap",
};

}  // namespace

bool IsRoot(std::string_view path) { return core::CleanPath(path) == "/"; }

std::vector<std::string> BroadFolders() {
  std::vector<std::string> out(std::begin(kSystemFolders), std::end(kSystemFolders));
  if (std::string home = Home(); !home.empty()) out.push_back(home);
  return out;
}

Classification classify(std::string_view abs_path) {
  // Tested first because / is not in kSystemFolders; with HOME=/ the root warning wins over the
  // broad one.
  if (IsRoot(abs_path)) return {true, true, std::string(kRootWarning)};
  std::string clean = core::CleanPath(abs_path);
  // Compared in place: GET /api/workspace classifies on every call.
  bool broad = std::find(std::begin(kSystemFolders), std::end(kSystemFolders), clean) !=
                   std::end(kSystemFolders) ||
               clean == Home();
  if (broad) return {true, true, std::string(kBroadWarning)};
  return {};
}

Validation Validate(std::string_view typed) {
  Validation v;
  std::string_view trimmed = core::TrimSpace(typed);
  if (trimmed.empty()) {
    v.reason = kReasonChooseFolder;
    return v;
  }
  std::string expanded = ExpandHome(trimmed);
  std::string abs;
  if (!MakeAbsolute(expanded, abs)) {
    v.path = expanded;
    v.reason = kReasonInvalidPath;
    return v;
  }
  v.path = abs;
  v.name = core::BaseName(abs);
  struct stat st;
  // stat reads a C string and would stop at an embedded zero byte, checking "re" for "re\0l" while
  // v.path names something else.
  if (abs.find('\0') != std::string::npos) {
    v.reason = kReasonUnreadable;
    return v;
  }
  if (::stat(abs.c_str(), &st) != 0) {
    // ENOENT alone means not there; file.txt/sub fails with ENOTDIR and counts as unreadable.
    v.reason = errno == ENOENT ? kReasonNotExist : kReasonUnreadable;
    return v;
  }
  if (!S_ISDIR(st.st_mode)) {
    v.reason = kReasonIsFile;
    return v;
  }
  v.ok = true;
  Classification c = classify(abs);
  v.is_broad = c.broad;
  v.requires_confirmation = c.requires_confirmation;
  v.warning = c.warning;
  return v;
}

Info InfoFor(const std::string& workspace, bool confirmed_broad_access) {
  if (workspace.empty()) return {};
  // Only the broad verdict is taken from here. When the check fails it stays false, because
  // Validate returns before classify, and the path is still reported as given.
  Validation v = Validate(workspace);
  return Info{
      .path = workspace,
      .name = core::BaseName(workspace),
      .is_selected = true,
      .is_broad = v.is_broad,
      .requires_confirmation = v.requires_confirmation,
      .confirmed_broad_access = confirmed_broad_access,
  };
}

nlohmann::ordered_json ToJson(const Validation& v) {
  return jsonutil::Object()
      .Put("ok", v.ok)
      .Put("path", v.path)
      .Put("name", v.name)
      .Put("isBroad", v.is_broad)
      .Put("requiresConfirmation", v.requires_confirmation)
      .PutOmitEmpty("reason", v.reason)
      .PutOmitEmpty("warning", v.warning);
}

nlohmann::ordered_json ToJson(const Info& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("name", v.name)
      .Put("isSelected", v.is_selected)
      .Put("isBroad", v.is_broad)
      .Put("requiresConfirmation", v.requires_confirmation)
      .Put("confirmedBroadAccess", v.confirmed_broad_access);
}

core::Status FromJson(const nlohmann::ordered_json& j, Validation& v) {
  return jsonutil::ObjectReader(j)("ok", v.ok)("path", v.path)("name", v.name)(
             "isBroad", v.is_broad)("requiresConfirmation", v.requires_confirmation)(
             "reason", v.reason)("warning", v.warning)
      .status();
}

core::Status FromJson(const nlohmann::ordered_json& j, Info& v) {
  return jsonutil::ObjectReader(j)("path", v.path)("name", v.name)("isSelected", v.is_selected)(
             "isBroad", v.is_broad)("requiresConfirmation", v.requires_confirmation)(
             "confirmedBroadAccess", v.confirmed_broad_access)
      .status();
}

}  // namespace workspace
