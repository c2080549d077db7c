// The verdict on a folder chosen as the workspace, the broad-folder rules,
// and the selected workspace as the API reports it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace workspace {

inline constexpr std::string_view kReasonChooseFolder = "Choose a folder.";
inline constexpr std::string_view kReasonInvalidPath = "Invalid path.";
inline constexpr std::string_view kReasonNotExist = "That folder does not exist.";
inline constexpr std::string_view kReasonUnreadable = "Cannot read that path.";
inline constexpr std::string_view kReasonIsFile = "That is a file — choose a folder.";
inline constexpr std::string_view kRootWarning =
    "Root folder selected. This scopes file browsing and commands to the entire disk. Use a "
    "project folder instead.";
inline constexpr std::string_view kBroadWarning =
    "You selected a very broad folder. Quendal only operates inside the workspace, but a broad "
    "folder exposes many files. Prefer a specific project folder.";

struct Validation {
  bool ok = false;                     // "ok": exists and is a folder
  std::string path;                    // "path": absolute and cleaned
  std::string name;                    // "name": last element of path
  bool is_broad = false;               // "isBroad"
  bool requires_confirmation = false;  // "requiresConfirmation", equal to is_broad
  std::string reason;                  // "reason", omitted when empty
  std::string warning;                 // "warning", omitted when empty
  bool operator==(const Validation&) const = default;
};

// All keys always written; every one empty when no workspace is selected.
struct Info {
  std::string path;                     // "path"
  std::string name;                     // "name"
  bool is_selected = false;             // "isSelected"
  bool is_broad = false;                // "isBroad"
  bool requires_confirmation = false;   // "requiresConfirmation"
  bool confirmed_broad_access = false;  // "confirmedBroadAccess"
  bool operator==(const Info&) const = default;
};

struct Classification {
  bool broad = false;
  bool requires_confirmation = false;
  std::string warning;
  bool operator==(const Classification&) const = default;
};

// Checks a typed folder path ("~" and "~/..." expand to the home folder,
// relative paths start at the current folder). Never fails: an unusable
// folder is told in `reason`.
Validation Validate(std::string_view path);

// True when the cleaned path is "/".
bool IsRoot(std::string_view path);

// The disk root and the broad folders (exact, case-sensitive match of the
// cleaned path) need confirmation; folders below them do not.
Classification classify(std::string_view abs_path);

// The broad folders: the system folders of macOS and Linux and the user's
// home folder when known. The disk root is handled apart.
std::vector<std::string> BroadFolders();

// The selected workspace as reported: its path and name, its broad verdict
// determined anew, and whether broad access was confirmed. An empty path
// gives the empty Info.
Info InfoFor(const std::string& workspace, bool confirmed_broad_access);

nlohmann::ordered_json ToJson(const Validation& v);
nlohmann::ordered_json ToJson(const Info& v);
core::Status FromJson(const nlohmann::ordered_json& j, Validation& v);
core::Status FromJson(const nlohmann::ordered_json& j, Info& v);

}  // namespace workspace
