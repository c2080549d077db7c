// Release tags v<major>.<minor>.<patch>.<UTC stamp> and the version file
// that records the last one.
#include <time.h>

#include <cctype>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

// Works out the next release tag from the repository's highest one, and creates tags in git. The
// newest tag is listed, parsed into three numbers, bumped, and joined to a stamp of the current
// minute in UTC. Creating a tag is a separate call that checks the name again, runs git, and only
// then writes the version file. State lives in git and in that file; the free functions here work
// on their arguments, apart from the overload that reads the clock.
constexpr std::string_view kVersionFile = ".quendal/version.json";
constexpr size_t kStampDigits = 10;

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Go's strconv.Atoi for the parts of a tag: an optional sign, then digits.
int ParsePart(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Anything but digits reads as 0, and so does a part over nine digits: nine always fit an int,
  // so stoi cannot throw.
  if (!AllDigits(s) || s.size() > 9) return 0;
  int v = std::stoi(std::string(s));
  return neg ? -v : v;
}

}  // namespace

// Takes the first three parts and ignores the stamp: v1.2.3.2401010000 gives 1, 2, 3. Missing
// parts keep the defaults of Version.
Version parseVersionTag(std::string_view tag) {
  std::string_view t = core::TrimSpace(core::TrimPrefix(tag, "v"));
  std::vector<std::string> parts = core::Split(t, ".");
  Version v;
  if (parts.size() > 0) v.major = ParsePart(parts[0]);
  if (parts.size() > 1) v.minor = ParsePart(parts[1]);
  if (parts.size() > 2) v.patch = ParsePart(parts[2]);
  return v;
}

std::string canonicalVersion(std::string_view tag) {
  std::string_view t = core::TrimPrefix(core::TrimSpace(tag), "v");
  std::vector<std::string> parts = core::Split(t, ".");
  // Too few parts to cut, so v1.2 comes back as 1.2.
  if (parts.size() < 3) return std::string(t);
  return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string releaseStamp(core::SystemTime now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 07:09 on 5 March 2024 gives 2403050709, the ten
  // digits isReleaseTagName expects.
  return fmt::format("{:02}{:02}{:02}{:02}{:02}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

bool isReleaseTagName(std::string_view tag) {
  if (!tag.starts_with("v")) return false;
  std::vector<std::string> parts = core::Split(tag.substr(1), ".");
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (!AllDigits(parts[i])) return false;
  }
  // Checks length and digits only, not that the stamp is a real date.
  return parts[3].size() == kStampDigits && AllDigits(parts[3]);
}

core::Result<std::string> NextReleaseTagFrom(std::string_view latest, std::string_view bump,
                                             core::SystemTime now) {
  std::string word = core::ToLowerASCII(core::TrimSpace(bump));
  if (word.empty()) word = "patch";
  Version v;
  if (!latest.empty()) v = parseVersionTag(latest);
  if (word == "major") {
    // A bump zeroes the parts below it: from 1.2.3, major gives 2.0.0, minor 1.3.0 and patch
    // 1.2.4.
    v = {v.major + 1, 0, 0};
  } else if (word == "minor") {
    v = {v.major, v.minor + 1, 0};
  } else if (word == "patch") {
    v = {v.major, v.minor, v.patch + 1};
  } else {
    return core::Failf("unsupported bump: {} (use patch, minor, or major)", core::GoQuote(word));
  }
  return fmt::format("v{}.{}.{}.{}", v.major, v.minor, v.patch, releaseStamp(now));
}

core::Result<std::string> NextReleaseTagFrom(std::string_view latest, std::string_view bump) {
  return NextReleaseTagFrom(latest, bump, core::Now());
}

core::Result<std::string> Store::LatestVersionTag(const core::ContextPtr& ctx) const {
  // The minus sorts by version, highest first, so v1.10.0 comes before v1.9.0 and the first
  // non-blank line is the answer. No tags gives an empty string, not an error.
  Output out = run(ctx, {"tag", "--list", "v[0-9]*", "--sort=-v:refname"});
  if (!out.status) return std::unexpected(out.status.error());
  for (const auto& line : core::Split(out.text, "\n")) {
    std::string_view t = core::TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return std::string();
}

core::Result<std::string> Store::NextReleaseTag(const core::ContextPtr& ctx,
                                                std::string_view bump) const {
  return NextReleaseTagFrom(LatestVersionTag(ctx).value_or(""), bump);
}

core::Result<std::string> Store::CreateTagAtHEAD(const core::ContextPtr& ctx, std::string_view tag,
                                                 std::string_view message) const {
  std::string name = core::TrimSpaceCopy(tag);
  if (name.empty()) return core::Fail("tag name is required");
  // Only the names NextReleaseTag makes reach git: nothing that reads as an
  // option or a ref expression.
  if (!isReleaseTagName(name)) {
    return core::Failf("invalid tag name {} (want v<major>.<minor>.<patch>.<YYMMDDhhmm>)",
                       core::GoQuote(name));
  }
  // An annotated tag needs a message; without one git would open an editor.
  std::string msg = message.empty() ? name : std::string(message);
  Output out = run(ctx, {"tag", "-a", name, "-m", msg});
  if (!out.status) return std::unexpected(out.status.error());
  // Runs after git has succeeded, so the file never names a tag git refused.
  TRY(writeVersionFile(ctx, name));
  return std::move(out.text);
}

core::Status Store::writeVersionFile(const core::ContextPtr& ctx, const std::string& tag) const {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(core::Now());
  std::string text = fmt::format(
      "{{\n  \"tag\": {},\n  \"version\": {},\n  \"commit\": {},\n  \"updated_at\": {}\n}}\n",
      core::GoQuote(tag), core::GoQuote(canonicalVersion(tag)), core::GoQuote(CurrentHEAD(ctx)),
      core::GoQuote(core::FormatRFC3339(now, true)));
  // Never written through a link below the repository's folder.
  TRY(safepath::Resolve(repo_root_, kVersionFile));
  return core::WriteFileBelow(repo_root_, kVersionFile, text, 0644);
}

}  // namespace gitstore
