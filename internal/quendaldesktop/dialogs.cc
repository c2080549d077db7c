/*
 * Picks files and folders and shows paths in the file manager by running desktop programs as child
 * processes with a time limit. Choose uses zenity when it is on PATH and kdialog only when zenity
 * is missing; a zenity that fails is not followed by kdialog. `supported` stays false without a
 * display or a chooser, which lets callers tell "cannot ask" from a failed choice. revealInFinder
 * tries the session bus first and then xdg-open.
 */
#include "internal/quendaldesktop/dialogs.h"

#include <fmt/core.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace quendaldesktop {
namespace {

constexpr auto kDialogLimit = std::chrono::seconds(120);
constexpr auto kRevealLimit = std::chrono::seconds(10);

bool HaveDisplay() {
  return !core::Getenv("DISPLAY").empty() || !core::Getenv("WAYLAND_DISPLAY").empty();
}

// Runs a program found on PATH; the trimmed standard output on success.
core::Result<std::string> RunTool(const core::ContextPtr& ctx, const std::string& path,
                                  std::vector<std::string> argv, std::chrono::seconds limit) {
  // Derived from the caller's context, so the tool is stopped by the caller's cancellation or by
  // the limit, whichever comes first.
  core::ScopedContext run_ctx(core::WithTimeout(ctx, limit));
  process::Spec spec;
  spec.path = path;
  spec.argv = std::move(argv);
  auto out = TRY(process::RunCapture(run_ctx.get(), spec));
  // Checked before the exit code, so a timeout or cancellation is reported as such and not as a
  // killed process.
  if (out.context_ended) return core::Fail(core::Error(*run_ctx.get()->Err()));
  if (out.exit_code != 0) {
    // A negative code is reported as a kill. Exit code 1 with "bad option" on standard error gives
    // "exit status 1: bad option".
    std::string msg =
        out.exit_code < 0 ? "signal: killed" : fmt::format("exit status {}", out.exit_code);
    std::string err(core::TrimSpace(out.stderr_data));
    if (!err.empty()) msg += ": " + err;
    return core::Fail(msg);
  }
  return core::TrimSpaceCopy(out.stdout_data);
}

DialogResult Choose(const core::ContextPtr& ctx, const std::string& title, bool folder,
                    const std::string& filter) {
  DialogResult r;
  if (!HaveDisplay()) return r;
  if (auto zenity = process::LookPath("zenity")) {
    r.supported = true;
    std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + title};
    if (folder) argv.push_back("--directory");
    if (!filter.empty()) argv.push_back("--file-filter=" + filter);
    // Cancelling makes zenity exit with 1, so it arrives as a failed status with an empty path
    // while `supported` is true.
    auto out = RunTool(ctx, *zenity, argv, kDialogLimit);
    if (out)
      r.path = *out;
    else
      r.status = core::Fail(out.error());
    return r;
  }
  if (auto kdialog = process::LookPath("kdialog")) {
    r.supported = true;
    std::vector<std::string> argv = {"kdialog", "--title", title};
    if (folder) {
      argv.push_back("--getexistingdirectory");
      argv.push_back(core::HomeDir());
    } else {
      // kdialog takes the start folder and the filter by position, so the folder must come first.
      argv.push_back("--getopenfilename");
      argv.push_back(core::HomeDir());
      argv.push_back(filter);
    }
    auto out = RunTool(ctx, *kdialog, argv, kDialogLimit);
    if (out)
      r.path = *out;
    else
      r.status = core::Fail(out.error());
  }
  return r;
}

// Encodes byte by byte, leaving slashes alone: a space becomes %20 and a UTF-8 "é" becomes %C3%A9.
// The unsigned char keeps isalnum and the table index within range for bytes above 127.
std::string FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

DialogResult chooseFolderDialog(const core::ContextPtr& ctx) {
  return Choose(ctx, "Select a Quendal workspace folder", true, "");
}

DialogResult chooseGGUFFileDialog(const core::ContextPtr& ctx) {
  return Choose(ctx, "Choose a .gguf model file", false, "*.gguf");
}

core::Status revealInFinder(const core::ContextPtr& ctx, const std::string& raw) {
  std::string path(core::TrimSpace(raw));
  if (path.empty()) return core::Fail("path is required");
  if (!core::PathExists(path)) return core::Failf("path not found: {}", path);
  if (auto gdbus = process::LookPath("gdbus")) {
    // The array argument is text that gdbus parses, with the URI in single quotes, so a bare quote
    // inside it would end the string early. The last, empty argument is the startup id of
    // ShowItems.
    auto out = RunTool(
        ctx, *gdbus,
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
         "['" + core::ReplaceAll(FileURI(path), "'", "%27") + "']", ""},
        kRevealLimit);
    // A failed bus call is not reported; control falls through to xdg-open.
    if (out) return {};
  }
  // Open the folder that holds it, never the file itself (that would run it).
  auto opener = process::LookPath("xdg-open");
  if (!opener) return core::Fail("no file manager available");
  std::string folder = core::IsDir(path) ? path : core::DirName(path);
  auto out = RunTool(ctx, *opener, {"xdg-open", folder}, kRevealLimit);
  if (!out) return core::Fail(out.error());
  return {};
}

}  // namespace quendaldesktop
