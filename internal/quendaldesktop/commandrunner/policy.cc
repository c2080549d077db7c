/*
 * Turns a command into the key its trust is stored under and into the text a prompt shows, and
 * settles whether approval is needed. Both forms start from the trimmed name, but only the shown
 * one quotes. NeedsApproval tests for destruction first and looks up the fingerprint last, so
 * entries in the trusted set must be spelled exactly as Fingerprint spells them.
 */
#include "internal/quendaldesktop/commandrunner/policy.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace commandrunner {
namespace {

// Steps by rune, not by byte, so printable text beyond ASCII such as "café" stays unquoted.
bool needsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (size_t i = 0; i < arg.size();) {
    core::DecodedRune r = core::DecodeRune(arg, i);
    if (r.rune == '"' || r.rune == '\'' || r.rune == '\\' || r.rune == 0xFFFD ||
        core::IsSpaceRune(r.rune) || !core::IsPrintRune(r.rune)) {
      return true;
    }
    i += static_cast<size_t>(r.size);
  }
  return false;
}

}  // namespace

std::string Fingerprint(std::string_view name, const std::vector<std::string>& args) {
  std::string out(core::TrimSpace(name));
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::string DisplayCommand(std::string_view name, const std::vector<std::string>& args) {
  std::string_view n = core::TrimSpace(name);
  // An empty name stays empty, whereas an empty argument is shown as "".
  std::string out = n.empty() || !needsQuotes(n) ? std::string(n) : core::GoQuote(n);
  for (const auto& a : args) {
    out += ' ';
    out += needsQuotes(a) ? core::GoQuote(a) : a;
  }
  return out;
}

bool IsDestructive(std::string_view name, const std::vector<std::string>& args) {
  std::string n = core::ToLower(core::TrimSpace(name));
  // The blanks at both ends let the first and last words match whole: " docker system prune "
  // holds " prune ", but " make drop-db " does not hold " drop ".
  std::string text = " " + n;
  for (const auto& a : args) text += " " + core::ToLower(a);
  text += " ";
  for (std::string_view word : {" delete ", " remove ", " rm ", " destroy ", " drop ", " prune ",
                                " teardown ", " uninstall ", " purge ", " wipe ", " truncate "}) {
    if (text.find(word) != std::string::npos) return true;
  }
  // These count only as the command itself, not as an argument.
  if (n == "rm" || n == "rmdir" || n == "shred" || n == "unlink") return true;
  if (n == "git") {
    // " --hard" has no closing blank, so it matches any argument that starts with it; "x--hard"
    // does not.
    bool hard_reset =
        text.find(" reset ") != std::string::npos && text.find(" --hard") != std::string::npos;
    if (hard_reset || text.find(" clean ") != std::string::npos) return true;
  }
  return false;
}

bool Policy::NeedsApproval(std::string_view name, const std::vector<std::string>& args) const {
  // The order matters: allow_all overrides even the destructive rule, and that rule overrides
  // trust.
  if (allow_all) return false;
  if (IsDestructive(name, args)) return true;
  return !trusted.count(Fingerprint(name, args));
}

}  // namespace commandrunner
