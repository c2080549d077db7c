/*
 * Exercises the local package registry against real folders, zips and tars in a temporary
 * directory. The helpers build manifests, source folders and archives, and the tests pass them
 * through the registry's write, install, list, export and uninstall calls. Results are judged from
 * outside: by what is on disk afterwards, by file modes, by raw zip headers and by exact error
 * texts. A refusal test therefore usually checks two things, the message and that nothing was left
 * or changed. Expected messages are compared word for word in most places, so rewording an error
 * in the registry means changing it here too.
 */
#include "internal/quendaldesktop/packages/registry.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/packages/archive.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/testutil/testutil.h"

namespace packages {
namespace {

namespace fs = std::filesystem;

// Success becomes the empty string, so one comparison covers both outcomes: a test expects "" for
// success or the exact message for a refusal.
std::string Err(const core::Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string Err(const core::Result<T>& r) {
  // The value of a successful result is dropped here, so tests that need it keep the result and
  // read it themselves.
  return r ? "" : r.error().message();
}

// A path that cannot be read gives 0, which matches none of the modes the tests expect, so a
// missing file fails the comparison. The mask drops the file type bits: a regular file stored as
// 0100644 comes back as 0644.
unsigned Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Fills in the schema version, a version and a type, so the manifest is accepted as it stands.
// Tests for a refusal then spoil a single field, which leaves only one possible reason for the
// error.
Manifest Make(std::string id, std::string name, std::string type = "dataset") {
  Manifest m;
  m.schema_version = kSchemaVersion;
  m.id = std::move(id);
  m.name = std::move(name);
  m.version = "0.1.0";
  m.type = std::move(type);
  return m;
}

// A package folder a user could pick: manifest, artifacts and extras.
std::string WriteSource(const testutil::TempDir& dir, const std::string& rel, const Manifest& m,
                        const Files& files) {
  // The manifest goes in beside the files, under names relative to the package folder. The
  // returned path can be handed straight to InstallLocal.
  dir.Write(rel + "/zorvak.package.json", IndentedManifest(m));
  for (const auto& [name, bytes] : files) dir.Write(rel + "/" + name, bytes);
  return dir.Sub(rel);
}

// One zip entry as the central directory and the archive reader see it.
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned method = 0, time = 0, date = 0;
};

// Reads the archive twice. The first pass walks the central directory by hand for names, method
// and timestamps, and the second unpacks the contents with libarchive. A file without an end
// record yields an empty list, which the callers notice by its size.
std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::string raw = testutil::ReadFileOrEmpty(path);
  // Zip numbers are little-endian. The cast to uint8_t comes first because a plain char may be
  // signed and would spread its sign bit: bytes 0x34 0x12 give 0x34 | 0x12 << 8 = 0x1234.
  auto u16 = [&](size_t p) {
    return unsigned(uint8_t(raw[p])) | unsigned(uint8_t(raw[p + 1])) << 8;
  };
  auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
  std::vector<ZipEntry> out;
  // The end record sits at the tail of the file, so the search runs backwards. The explicit length
  // 4 keeps the match to exactly the signature bytes.
  size_t end = raw.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return out;
  // The end record holds the offset of the central directory at byte 16 and the entry count at
  // byte 10. From there on p points at the start of the current directory header.
  size_t p = u32(end + 16);
  for (unsigned i = 0; i < u16(end + 10); ++i) {
    ZipEntry e;
    e.method = u16(p + 10);
    e.time = u16(p + 12);
    e.date = u16(p + 14);
    // The directory header points back to the entry's local header, where the timestamp is stored
    // a second time. Checking only one copy would miss a time written to the other.
    size_t local = u32(p + 42);
    EXPECT_EQ(u16(local + 10), 0u);  // the local header's time and date too
    EXPECT_EQ(u16(local + 12), 0u);
    e.name = raw.substr(p + 46, u16(p + 28));
    out.push_back(e);
    // A directory header is 46 fixed bytes followed by name, extra field and comment. For a
    // 19-byte name with no extra field and no comment, p moves on by 46 + 19 = 65.
    p += 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
  }
  // Contents through a real reader.
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* ent;
  size_t i = 0;
  // Contents are matched to names by position, so both passes must meet the entries in the same
  // order. The bound on i stops the reader from writing past the list.
  while (archive_read_next_header(a, &ent) == ARCHIVE_OK && i < out.size()) {
    char buf[4096];
    // Signed, because a read returns 0 at the end of an entry and a negative value on failure.
    // Both end the loop, so a failed read shows up as contents that are too short.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out[i].data.append(buf, size_t(n));
    ++i;
  }
  archive_read_free(a);
  return out;
}

// A trailing field left out of the braces stays empty. {"data", "", "/etc"} is a symlink to /etc,
// and {"data/pw", "", "", "/etc/passwd"} a hard link.
struct TarEntry {
  std::string name;
  std::string data;
  std::string symlink, hardlink;
};

// Stores names and link targets as given, so a test can produce archives with paths such as
// "../escape.txt". It returns void because the ASSERT macros need that, and a failed ASSERT leaves
// only this helper, not the calling test.
void WriteTar(const std::string& path, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, 0644);
    // A symlink target wins if both targets are set. Neither kind of link is given a size, since
    // its target is all it carries.
    if (!t.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, t.symlink.c_str());
    } else if (!t.hardlink.empty()) {
      archive_entry_set_filetype(e, AE_IFREG);
      // A hard link keeps the regular file type; only the target set here marks it as a link. Code
      // that looks at the file type alone would take it for an empty file.
      archive_entry_set_hardlink(e, t.hardlink.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // The size goes into the header, which is written before the data, so it has to be known
      // here.
      archive_entry_set_size(e, la_int64_t(t.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The process's peak resident memory so far, in KiB.
long PeakKiB() {
  // The peak never goes down while the process lives. The difference of two readings thus shows
  // only growth beyond the highest point reached before the first one.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A zip whose one data entry is `mib` MiB of zeros: a few hundred KiB on disk.
void WriteZipBomb(const std::string& path, const std::string& manifest, int mib) {
  // Both entries pass through the same lambda, which writes the header with the full size and then
  // lets the caller supply the body piece by piece.
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Deflate is what makes the bomb: long runs of zeros shrink to almost nothing, while the
  // declared size stays the full one.
  archive_write_zip_set_compression_deflate(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  auto add = [&](const std::string& name, int64_t size, const std::function<void()>& body) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    body();
    archive_entry_free(e);
  };
  add("zorvak.package.json", la_int64_t(manifest.size()),
      [&] { archive_write_data(a, manifest.data(), manifest.size()); });
  // One block of 1 MiB is written again and again, so building the archive does not need its whole
  // size in memory. A high peak reached here would hide the growth that the bomb test measures
  // afterwards.
  const std::string zeros(1 << 20, '\0');
  // The cast comes before the shift so the arithmetic is done in 64 bits. 600 gives 629145600
  // bytes, and from 2048 on a 32-bit int would overflow.
  add("data/zero.bin", la_int64_t(mib) << 20, [&] {
    for (int i = 0; i < mib; ++i) archive_write_data(a, zeros.data(), zeros.size());
  });
  archive_write_close(a);
  archive_write_free(a);
}

class RegistryTest : public ::testing::Test {
 protected:
  // Must be declared before reg_, whose initializer calls dir_.Sub; members are initialized in
  // order of declaration. GoogleTest builds a new fixture for each test, so no test sees packages
  // another one installed.
  testutil::TempDir dir_;
  LocalRegistry reg_{dir_.Sub("ws/.quendal/packages")};
  core::ContextPtr ctx_ = core::Context::Background();
};

// Surrounding blanks are trimmed before the check, so " .. " is refused as "..". Any ".." inside
// the id is refused as well, even in "a..b", which would be a harmless folder name.
TEST(PackageIDTest, OnePlainPathElement) {
  // The id with a NUL is built with an explicit length, because a string made from the bare
  // literal would end at "a". In the expected message the byte appears escaped as \x00.
  struct Case {
    std::string id, want, error;
  } cases[] = {
      {" notes ", "notes", ""},
      {"my-pack_1.2", "my-pack_1.2", ""},
      {"", "", "package id is required"},
      {" \t", "", "package id is required"},
      {"../x", "", R"(unsafe package id "../x")"},
      {"a/b", "", R"(unsafe package id "a/b")"},
      {"a\\b", "", R"(unsafe package id "a\\b")"},
      {".", "", R"(unsafe package id ".")"},
      {" .. ", "", R"(unsafe package id "..")"},
      {"a..b", "", R"(unsafe package id "a..b")"},
      {std::string("a\0b", 3), "", R"(unsafe package id "a\x00b")"},
      {"a\x01z", "", R"(unsafe package id "a\x01z")"},
  };
  for (const auto& c : cases) {
    // The value and the message are both compared for each case, so an accepted id must give no
    // error and a refused one no value.
    auto got = safeID(c.id);
    EXPECT_EQ(got ? *got : "", c.want) << c.id;
    EXPECT_EQ(Err(got), c.error) << c.id;
  }
}

// The path is first resolved as text and then judged. "a/../b.txt" ends as "b.txt" and passes,
// while "a/../../b" climbs one level too far. "..notes" is refused too, although it is only a name
// that starts with two dots.
TEST(PackageIDTest, ArtifactPathsStayInsideThePackage) {
  struct Case {
    std::string rel, want;  // "" when refused
  } cases[] = {
      {"data/a.json", "data/a.json"},
      {"data//./a.json", "data/a.json"},
      {"a/../b.txt", "b.txt"},
      {"..notes", ""},
      {"../b.txt", ""},
      {"/etc/b.txt", ""},
      {"a/../../b", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto got = cleanArtifactPath(c.rel);
    if (c.want.empty()) {
      // The message quotes the path as it was passed in, not the cleaned form.
      EXPECT_EQ(Err(got), "unsafe artifact path " + core::GoQuote(c.rel)) << c.rel;
    } else {
      // "?" equals no wanted path, so an unexpected refusal fails here instead of going unnoticed.
      EXPECT_EQ(got.value_or("?"), c.want) << c.rel;
    }
  }
}

TEST_F(RegistryTest, WritePackageStoresFilesManifestAndRecord) {
  Manifest m = Make(" notes ", "Notes");
  auto s = reg_.WritePackage(
      ctx_, {{"data/a.json", "A"}, {"data//./b.json", "B"}, {"x/../c.txt", "C"}}, kSourceLocal, m);
  ASSERT_TRUE(s) << s.error().message();
  const std::string folder = reg_.root() + "/notes";
  // The summary reports the id as the manifest has it, blanks included, while the path uses the
  // trimmed one.
  EXPECT_EQ(s->id, " notes ");
  EXPECT_EQ(s->path, folder);
  EXPECT_EQ(s->source, "local");
  EXPECT_TRUE(s->trusted);
  EXPECT_EQ(s->trust_level, "data-only");
  EXPECT_FALSE(s->installed_at.empty());
  EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/data/a.json"), "A");
  // Written as "data//./b.json" and found under the cleaned path; "x/../c.txt" likewise lands at
  // the top of the folder.
  EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/data/b.json"), "B");
  EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/c.txt"), "C");
  // The id is stored untrimmed, the folder is named by the trimmed one.
  EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/zorvak.package.json"), IndentedManifest(m));
  EXPECT_EQ(Mode(folder + "/zorvak.package.json"), 0644u);
  // The install record is readable by the owner only, unlike the manifest beside it.
  EXPECT_EQ(Mode(folder + "/.install.json"), 0600u);
  EXPECT_EQ(Mode(folder + "/data"), 0755u);
  auto record = jsonutil::Parse(testutil::ReadFileOrEmpty(folder + "/.install.json"));
  ASSERT_TRUE(record);
  // Comparing the whole text means that an extra, missing or renamed key fails the test. Only the
  // time is taken from the summary, which also proves that the two agree.
  EXPECT_EQ(jsonutil::Marshal(*record), R"({"source":"local","installedAt":")" + s->installed_at +
                                            R"(","trusted":true,"trustLevel":"data-only"})");

  // A second write keeps files the new one lacks and renews the record.
  dir_.Write("ws/.quendal/packages/notes/.install.json",
             R"({"source":"zorvak-registry","installedAt":"2001-01-01T00:00:00Z"})");
  // No files are passed this time, so whatever is still in the folder comes from the first write.
  auto again = reg_.WritePackage(ctx_, {}, kSourceRegistry, m);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, "zorvak-registry");
  // The old date planted above makes the renewal visible; two writes shortly after each other
  // could otherwise carry the same time.
  EXPECT_NE(again->installed_at, "2001-01-01T00:00:00Z");
  EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/data/a.json"), "A");
}

TEST_F(RegistryTest, WritePackageRefusals) {
  // Each case breaks one rule. The last two have a valid manifest and fail only because of the
  // path of a file.
  struct Case {
    Manifest m;
    Files files;
    std::string error;
  } cases[] = {
      {Make("x", ""), {}, "manifest name is required"},
      {Make("tool", "Tool", "tool-extension"),
       {},
       R"(package type "tool-extension" is reserved for the future and cannot be installed)"},
      {Make("../up", "Up"), {}, R"(unsafe package id "../up")"},
      {Make("p", "P"), {{"../evil.txt", "x"}}, R"(unsafe artifact path "../evil.txt")"},
      {Make("q", "Q"), {{"/etc/evil", "x"}}, R"(unsafe artifact path "/etc/evil")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Err(reg_.WritePackage(ctx_, c.files, kSourceLocal, c.m)), c.error);
  EXPECT_FALSE(fs::exists(dir_.Sub("ws/.quendal/evil.txt")));
  EXPECT_FALSE(fs::exists(reg_.root() + "/tool"));

  // A link inside the package folder does not carry a write outside it.
  fs::create_directories(reg_.root() + "/linked");
  fs::create_directories(dir_.Sub("outside"));
  fs::create_directory_symlink(dir_.Sub("outside"), reg_.root() + "/linked/data");
  // "data/a.json" is fine as text, so only a look at the folder on disk can reveal that data leads
  // elsewhere. The refusal uses the same words as for a path that is unsafe by its spelling.
  EXPECT_EQ(Err(reg_.WritePackage(ctx_, {{"data/a.json", "x"}}, kSourceLocal, Make("linked", "L"))),
            R"(unsafe artifact path "data/a.json")");
  EXPECT_FALSE(fs::exists(dir_.Sub("outside/a.json")));
}

TEST_F(RegistryTest, ListInstalledSkipsBrokenFoldersAndSortsByName) {
  // The packages folder has not been created yet. That counts as nothing installed, not as an
  // error.
  auto empty = reg_.ListInstalled(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Written before Alpha, so a list in order of installation would put it first and fail the
  // checks on sorting.
  Manifest zed = Make("zed", "Zed");
  zed.description = "last";
  ASSERT_TRUE(reg_.WritePackage(ctx_, {}, kSourceLocal, zed));
  ASSERT_TRUE(reg_.WritePackage(ctx_, {}, kSourceRegistry, Make("alpha", "Alpha")));
  // A folder named apart from its id, without an install record.
  dir_.Write("ws/.quendal/packages/folder-b/zorvak.package.json",
             IndentedManifest(Make("b-id", "Beta")));
  // Broken ones: no version, not JSON, no manifest; a plain file; a link.
  Manifest no_version = Make("nv", "NoVersion");
  no_version.version = "";
  dir_.Write("ws/.quendal/packages/nv/zorvak.package.json", IndentedManifest(no_version));
  dir_.Write("ws/.quendal/packages/bad/zorvak.package.json", "{nope");
  dir_.Mkdir("ws/.quendal/packages/empty");
  dir_.Write("ws/.quendal/packages/file.txt", "x");
  // Leads to a valid package. If links were followed, Zed would be listed twice.
  fs::create_directory_symlink(reg_.root() + "/zed", reg_.root() + "/link");

  auto list = reg_.ListInstalled(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  // Eight names stand in the packages folder, but only zed, alpha and folder-b are real folders
  // with a valid manifest. The others are left out without failing the whole call.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[0].source, "zorvak-registry");
  EXPECT_EQ((*list)[1].id, "b-id");
  EXPECT_EQ((*list)[1].path, reg_.root() + "/folder-b");
  // This package has no install record, so source, trust and trust level take their defaults.
  EXPECT_EQ((*list)[1].source, "local");
  EXPECT_TRUE((*list)[1].trusted);
  EXPECT_EQ((*list)[1].trust_level, "data-only");
  // Without a record, the modification time of the folder stands in as the install time.
  struct stat st;
  ASSERT_EQ(::stat((reg_.root() + "/folder-b").c_str(), &st), 0);
  EXPECT_EQ((*list)[1].installed_at,
            core::FormatRFC3339(std::chrono::system_clock::from_time_t(st.st_mtime)));
  EXPECT_EQ(jsonutil::Marshal(ToJson((*list)[2])),
            R"({"id":"zed","name":"Zed","version":"0.1.0","type":"dataset","description":"last",)"
            R"("source":"local","installedAt":")" +
                (*list)[2].installed_at + R"(","trusted":true,"trustLevel":"data-only","path":")" +
                reg_.root() + R"(/zed"})");

  // Reading by id addresses the folder of that id, not the listed one.
  EXPECT_TRUE(Err(reg_.ReadManifest(ctx_, "b-id")).ends_with("no such file or directory"));
  // If reading fails, the empty manifest takes its place and cannot equal zed, so the test fails
  // without touching a missing value.
  EXPECT_EQ(reg_.ReadManifest(ctx_, " zed ").value_or(Manifest{}), zed);
  // Listing passed over this folder silently, but asking for it by id gives the reason.
  EXPECT_EQ(Err(reg_.ReadManifest(ctx_, "nv")), "manifest version is required");
  EXPECT_EQ(Err(reg_.ReadManifest(ctx_, "a/b")), R"(unsafe package id "a/b")");
}

TEST_F(RegistryTest, InstallLocalFromAFolder) {
  Manifest m = Make("pack", "Pack");
  // Both artifacts name the same file once their paths are cleaned. That must not make the install
  // fail.
  m.artifacts = {{"a", "data/a.json", "dataset", ""}, {"b", "data//./a.json", "dataset", ""}};
  std::string src = WriteSource(dir_, "src/any-name", m,
                                {{"data/a.json", "{}"},
                                 {"README.md", "# Pack"},
                                 {"LICENSE", "MIT"},
                                 {"other.txt", "not listed"}});
  // The blanks around the path check that it is trimmed before use.
  auto s = reg_.InstallLocal(ctx_, "  " + src + "  ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->path, reg_.root() + "/pack");
  EXPECT_EQ(testutil::ReadFileOrEmpty(s->path + "/data/a.json"), "{}");
  EXPECT_EQ(testutil::ReadFileOrEmpty(s->path + "/README.md"), "# Pack");
  EXPECT_EQ(testutil::ReadFileOrEmpty(s->path + "/LICENSE"), "MIT");
  // Only the listed artifacts are copied, plus README.md and LICENSE, which were found above
  // although the manifest does not list them. Other files in the source folder stay behind.
  EXPECT_FALSE(fs::exists(s->path + "/other.txt"));
  // Installing again succeeds and renews the record.
  dir_.Write("ws/.quendal/packages/pack/.install.json",
             R"({"installedAt":"2001-01-01T00:00:00Z"})");
  auto again = reg_.InstallLocal(ctx_, src);
  ASSERT_TRUE(again);
  EXPECT_NE(again->installed_at, "2001-01-01T00:00:00Z");
}

// An upgrade that fails midway (out of disk here) leaves the installed
// version whole; one that completes replaces it whole. Files of the old
// version that the new one lacks stay, and no staging folder is left.
TEST_F(RegistryTest, AnUpgradeIsAllOrNothing) {
  Manifest v1 = Make("pack", "Pack");
  v1.version = "1.0.0";
  Files f1, f2;
  for (int i = 1; i <= 5; ++i) {
    const std::string path = "data/" + std::to_string(i) + ".bin";
    v1.artifacts.push_back({std::to_string(i), path, "dataset", ""});
    f1[path] = "v1 " + path;
    // The fourth file of the new version does not fit on the "disk".
    f2[path] = "v2 " + path + (i == 4 ? std::string(64 * 1024, 'x') : "");
  }
  // The copy is taken before old-only.txt is added to v1, so the new version does not know that
  // file. Adding it earlier would take the meaning out of the last check on it.
  Manifest v2 = v1;
  v2.version = "2.0.0";
  f1["data/old-only.txt"] = "only in 1.0.0";
  v1.artifacts.push_back({"old", "data/old-only.txt", "dataset", ""});
  ASSERT_TRUE(reg_.InstallLocal(ctx_, WriteSource(dir_, "src/v1", v1, f1)));
  // Both source folders are written before the size limit applies; under the limit, writing the
  // fourth file of this one would itself fail.
  const std::string src2 = WriteSource(dir_, "src/v2", v2, f2);
  const std::string folder = reg_.root() + "/pack";
  // The -A option also shows names that start with a dot, so a hidden staging folder would be
  // seen.
  auto app_folder = [&] { return testutil::Sh("ls -A " + dir_.Sub("ws/.quendal")); };

  {
    // The fourth file has 13 + 65536 = 65549 bytes and exceeds the limit of 16384, while the
    // others fit. The limit ends with this block, so the later install of the same source can
    // succeed.
    testutil::FileSizeLimit full(16 * 1024);
    EXPECT_FALSE(reg_.InstallLocal(ctx_, src2));
  }
  // The first three files of the new version fit under the limit. If they were copied straight
  // into the installed folder, they would already read "v2" here.
  for (int i = 1; i <= 5; ++i) {
    const std::string path = "data/" + std::to_string(i) + ".bin";
    EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/" + path), "v1 " + path);
  }
  auto listed = reg_.ListInstalled(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].version, "1.0.0");
  // The packages folder is the only name left, so the failed install has removed its staging
  // folder.
  EXPECT_EQ(app_folder(), "packages\n");

  auto upgraded = reg_.InstallLocal(ctx_, src2);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(upgraded->version, "2.0.0");
  for (int i = 1; i <= 5; ++i) {
    const std::string path = "data/" + std::to_string(i) + ".bin";
    EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/" + path), f2[path]);
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(folder + "/data/old-only.txt"), "only in 1.0.0");
  EXPECT_EQ(Mode(folder), 0755u);
  EXPECT_EQ(app_folder(), "packages\n");
}

TEST_F(RegistryTest, InstallLocalRefusals) {
  Manifest unsafe = Make("u", "U");
  unsafe.artifacts = {{"x", "../secret.txt", "dataset", ""}};
  Manifest missing = Make("m", "M");
  missing.artifacts = {{"x", "data/none.json", "dataset", ""}};
  // The path in the manifest is harmless, but the file behind it is a link to secret.txt outside
  // the package. Following it would copy that file into the registry.
  Manifest linked = Make("l", "L");
  linked.artifacts = {{"x", "data/key", "dataset", ""}};
  dir_.Write("secret.txt", "top secret");
  // No files are passed, because data/key is put in place by hand as a link below.
  std::string linked_src = WriteSource(dir_, "src/linked", linked, {});
  fs::create_directories(linked_src + "/data");
  fs::create_symlink(dir_.Sub("secret.txt"), linked_src + "/data/key");

  // The paths are built while the table is initialized: Write, Mkdir and WriteSource create their
  // sources and return where they are.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"  ", "a package folder path is required"},
      {dir_.Sub("nope"), "stat " + dir_.Sub("nope") + ": no such file or directory"},
      {dir_.Write("plain.txt", "x"),
       "install source must be a folder containing zorvak.package.json"},
      {dir_.Mkdir("src/empty"), "no zorvak.package.json in " + dir_.Sub("src/empty")},
      {WriteSource(dir_, "src/reserved", Make("t", "T", "tool-extension"), {}),
       R"(package type "tool-extension" is reserved for the future and cannot be installed)"},
      {WriteSource(dir_, "src/unsafe", unsafe, {}), R"(unsafe artifact path "../secret.txt")"},
      {WriteSource(dir_, "src/missing", missing, {}), "artifact data/none.json: open " +
                                                          dir_.Sub("src/missing/data/none.json") +
                                                          ": no such file or directory"},
      {linked_src, R"(artifact data/key: path escapes the package folder: "data/key")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(reg_.InstallLocal(ctx_, c.path)), c.error) << c.path;
  // Checked by its beginning only, since the rest of the message comes from the JSON parser.
  dir_.Write("src/badjson/zorvak.package.json", "{nope");
  EXPECT_TRUE(
      Err(reg_.InstallLocal(ctx_, dir_.Sub("src/badjson"))).starts_with("invalid manifest: "));
  // None of the refused installs has even created the packages folder.
  EXPECT_FALSE(fs::exists(reg_.root()));
}

TEST_F(RegistryTest, UninstallRemovesTheFolder) {
  ASSERT_TRUE(reg_.WritePackage(ctx_, {{"d/a", "x"}}, kSourceLocal, Make("gone", "Gone")));
  EXPECT_EQ(Err(reg_.Uninstall(ctx_, " gone ")), "");
  EXPECT_FALSE(fs::exists(reg_.root() + "/gone"));
  // Removing a package that is already gone is an error, not a silent success.
  EXPECT_EQ(Err(reg_.Uninstall(ctx_, "gone")), "package not found");
  // ".." would name the parent of the packages folder and an empty id the folder itself, so both
  // must be stopped before anything is deleted.
  EXPECT_EQ(Err(reg_.Uninstall(ctx_, "..")), R"(unsafe package id "..")");
  EXPECT_EQ(Err(reg_.Uninstall(ctx_, "")), "package id is required");
}

// A link a repository committed at .quendal or .quendal/packages: an
// uninstall or an install of a package found through it removes and writes
// nothing where it leads.
TEST(RegistryLinks, NothingIsRemovedOrWrittenThroughALinkBelowTheWorkspace) {
  for (const std::string link : {".quendal", ".quendal/packages"}) {
    SCOPED_TRACE(link);
    testutil::TempDir dir;
    const std::string ws = dir.Mkdir("ws");
    // The registry always looks for ws/.quendal/packages/projects. With the link at .quendal that
    // leads to victim/packages/projects, with the link one level deeper to victim/projects. The
    // package has to lie where the path really ends, or the calls would fail merely because
    // nothing is there.
    const std::string victim = link == ".quendal" ? "victim/packages" : "victim";
    dir.Write(victim + "/projects/zorvak.package.json", IndentedManifest(Make("projects", "P")));
    dir.Write(victim + "/projects/notes.txt", "theirs");
    // Makes the parent of the link. In the first round this is the very place the link needs, so
    // the rmdir after it clears it again; in the second round there is nothing to remove and its
    // failure does not matter.
    dir.Mkdir("ws/.quendal");
    ::rmdir(dir.Sub("ws/" + link).c_str());
    fs::create_directory_symlink(dir.Sub("victim"), dir.Sub("ws/" + link));
    // Sorted, because find gives no fixed order and the two listings are compared as text.
    const std::string listing = "cd " + dir.Sub("victim") + " && find . | sort";
    const std::string before = testutil::Sh(listing);

    // The second argument names the workspace, below which links must not be followed.
    LocalRegistry reg(ws + "/.quendal/packages", ws);
    EXPECT_FALSE(reg.Uninstall(core::Context::Background(), "projects"));
    EXPECT_FALSE(reg.WritePackage(core::Context::Background(), {{"a.txt", "x"}}, kSourceLocal,
                                  Make("projects", "P")));
    EXPECT_EQ(testutil::Sh(listing), before);
    // The listing shows only names, so an overwritten file would go unnoticed without this look at
    // its contents.
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub(victim + "/projects/notes.txt")), "theirs");
  }
}

TEST_F(RegistryTest, ExportWritesAZipOfTheListedFiles) {
  Manifest m = Make("pack", "Pack");
  // Four artifacts give two files in the archive: the missing one is skipped and the repeated one
  // is stored once. With the manifest in front that makes the three entries expected below.
  m.artifacts = {{"r", "README.md", "doc", ""},
                 {"a", "data/a.json", "dataset", ""},
                 {"gone", "data/missing.json", "dataset", ""},
                 {"dup", "data/a.json", "dataset", ""}};
  ASSERT_TRUE(reg_.WritePackage(ctx_, {{"README.md", "# read"}, {"data/a.json", "[1,2,3]"}},
                                kSourceLocal, m));
  // Read back from disk, since the archive must hold the stored manifest byte for byte.
  const std::string manifest_text =
      testutil::ReadFileOrEmpty(reg_.root() + "/pack/zorvak.package.json");

  std::string out = dir_.Mkdir("out");
  ASSERT_EQ(Err(reg_.ExportPackage(ctx_, "pack", " " + out + " ")), "");
  // The destination is an existing folder, so the archive gets its name from the id and the
  // version.
  auto entries = ReadZip(out + "/pack-0.1.0.zip");
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"zorvak.package.json", manifest_text}, {"README.md", "# read"}, {"data/a.json", "[1,2,3]"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].first);
    EXPECT_EQ(entries[i].data, want[i].second);
    EXPECT_EQ(entries[i].method, 8u);  // Deflate
    // A time and date of zero keep the moment of the export out of the archive.
    EXPECT_EQ(entries[i].time, 0u);
    EXPECT_EQ(entries[i].date, 0u);
  }
  EXPECT_EQ(Mode(out + "/pack-0.1.0.zip"), 0644u);

  // A file destination whose folder does not exist yet; an existing file
  // there is replaced when the export says so.
  std::string file = dir_.Sub("new/dir/pkg.zip");
  // The missing parent folders are created along the way.
  ASSERT_EQ(Err(reg_.ExportPackage(ctx_, "pack", file)), "");
  ASSERT_EQ(Err(reg_.ExportPackage(ctx_, "pack", file, /*overwrite=*/true)), "");
  EXPECT_EQ(ReadZip(file).size(), 3u);
  EXPECT_EQ(fs::directory_iterator(dir_.Sub("new/dir")) == fs::directory_iterator(), false);
  size_t files =
      std::distance(fs::directory_iterator(dir_.Sub("new/dir")), fs::directory_iterator());
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  EXPECT_EQ(Err(reg_.ExportPackage(ctx_, "pack", " ")), "a destination is required");
  EXPECT_TRUE(Err(reg_.ExportPackage(ctx_, "nope", out)).ends_with("no such file or directory"));
  EXPECT_EQ(Err(reg_.ExportPackage(ctx_, "../x", out)), R"(unsafe package id "../x")");

  // A version that would put the file elsewhere, and an unsafe artifact.
  Manifest sly = Make("sly", "Sly");
  // The write accepts this version; it does harm only once it becomes part of a file name, so the
  // export has to check the name it has built.
  sly.version = "1/../../../escape";
  ASSERT_TRUE(reg_.WritePackage(ctx_, {}, kSourceLocal, sly));
  EXPECT_EQ(Err(reg_.ExportPackage(ctx_, "sly", out)),
            R"(unsafe export file name "sly-1/../../../escape.zip")");
  Manifest bad = Make("bad", "Bad");
  ASSERT_TRUE(reg_.WritePackage(ctx_, {}, kSourceLocal, bad));
  // The package is first written with a harmless manifest, which is then replaced directly on
  // disk. The export therefore has to check the paths it reads instead of relying on what an
  // earlier write accepted.
  bad.artifacts = {{"x", "../../etc/passwd", "dataset", ""}};
  dir_.Write("ws/.quendal/packages/bad/zorvak.package.json", IndentedManifest(bad));
  EXPECT_EQ(Err(reg_.ExportPackage(ctx_, "bad", dir_.Sub("bad.zip"))),
            R"(unsafe artifact path "../../etc/passwd")");
  // The refusal leaves no partly written archive.
  EXPECT_FALSE(fs::exists(dir_.Sub("bad.zip")));
}

// An export into the workspace is written as every write there: never into
// a git folder, whatever link the destination crosses; a folder of the
// workspace it names is made.
TEST(RegistryLinks, AnExportIntoTheWorkspaceNeverLandsInAGitFolder) {
  gitstore::IsolatedGit git;
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  // A second repository under a name that says nothing, and a link to it.
  testutil::Sh("git init -q -b main && git init -q --bare store", ws);
  // Both link targets are relative to the workspace, so tools leads to .git and vendor to the bare
  // repository in store. Neither the name of a link nor that of store gives away that a git folder
  // lies behind it.
  ASSERT_EQ(::symlink(".git", (ws + "/tools").c_str()), 0);
  ASSERT_EQ(::symlink("store", (ws + "/vendor").c_str()), 0);
  const std::string config = testutil::ReadFileOrEmpty(ws + "/.git/config");
  const std::string store = testutil::ReadFileOrEmpty(ws + "/store/config");
  LocalRegistry reg(ws + "/.quendal/packages", ws);
  auto ctx = core::Context::Background();
  ASSERT_TRUE(reg.WritePackage(ctx, {}, kSourceLocal, Make("pack", "Pack")));
  // Covers files that exist, files that do not, an absolute path, and folders named without a
  // file. Relative destinations are taken from the workspace.
  for (const std::string& dest : std::vector<std::string>{
           "tools/config", "tools/hooks/pre-commit", ".git/config", ws + "/tools/config", "tools",
           "store/config", "vendor/hooks/pre-commit", "store"}) {
    SCOPED_TRACE(dest);
    // Overwriting is allowed, so the refusal cannot come from the check for an existing file.
    auto st = reg.ExportPackage(ctx, "pack", dest, /*overwrite=*/true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Contains(st.error().message(), "git folder")) << st.error().message();
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/.git/config"), config);
  EXPECT_FALSE(fs::exists(ws + "/.git/hooks/pre-commit"));
  // The destination "tools" is a folder, so the archive would have landed here under its default
  // name.
  EXPECT_FALSE(fs::exists(ws + "/.git/pack-0.1.0.zip"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/store/config"), store);
  EXPECT_FALSE(fs::exists(ws + "/store/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(ws + "/store/pack-0.1.0.zip"));
  // An ordinary destination still works, which shows that the refusals above are not a ban on
  // every export into the workspace.
  ASSERT_TRUE(reg.ExportPackage(ctx, "pack", "exports/new/pack.zip"));
  EXPECT_TRUE(fs::is_regular_file(ws + "/exports/new/pack.zip"));
}

// An export never replaces a file it was not told to, and never writes into
// the workspace's own records.
TEST_F(RegistryTest, ExportKeepsExistingFilesAndTheAppFolder) {
  ASSERT_TRUE(reg_.WritePackage(ctx_, {}, kSourceLocal, Make("pack", "Pack")));
  const std::string records = dir_.Write("ws/.quendal/deployments/deployments.json", "{}\n");
  const std::string source = dir_.Write("ws/main.py", "print(1)\n");
  const std::string out = dir_.Mkdir("out");
  const std::string earlier = dir_.Write("out/pack-0.1.0.zip", "an earlier export");
  // Lies outside the workspace but leads to a record inside it, so checking the path as written
  // would not be enough.
  ASSERT_EQ(::symlink(records.c_str(), dir_.Sub("out/link.zip").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Sub("ws/.quendal").c_str(), dir_.Sub("appdir").c_str()), 0);
  // Exporting to out/link.zip without overwrite reports the .quendal folder although the file
  // exists, so that check must come before the one for existing files. For a destination that is a
  // folder, the message names the full path with the default file name added.
  struct Case {
    std::string dest;
    bool overwrite;
    std::string error;  // "" for success; "exists" for the overwrite refusal
  } cases[] = {
      {source, false, "exists"},
      {out, false, "exists"},  // the archive inside the folder exists
      {dir_.Sub("out/link.zip"), false,
       "refusing to export into the workspace's .quendal folder: " + dir_.Sub("out/link.zip")},
      {records, true, "refusing to export into the workspace's .quendal folder: " + records},
      {dir_.Sub("ws/.quendal/new.zip"), false,
       "refusing to export into the workspace's .quendal folder: " +
           dir_.Sub("ws/.quendal/new.zip")},
      {dir_.Sub("ws/.quendal"), true,
       "refusing to export into the workspace's .quendal folder: " +
           dir_.Sub("ws/.quendal/pack-0.1.0.zip")},
      {dir_.Sub("appdir/x.zip"), true,
       "refusing to export into the workspace's .quendal folder: " + dir_.Sub("appdir/x.zip")},
      {dir_.Sub("out/link.zip"), true,
       "refusing to export into the workspace's .quendal folder: " + dir_.Sub("out/link.zip")},
  };
  for (const auto& c : cases) {
    auto st = reg_.ExportPackage(ctx_, "pack", c.dest, c.overwrite);
    if (c.error == "exists") {
      ASSERT_FALSE(st) << c.dest;
      // This refusal is recognized by its error code, so that a caller can offer to overwrite. The
      // text is compared only from its end because the path comes first.
      EXPECT_TRUE(st.error().Is(kErrExportTargetExists)) << c.dest << ": " << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with(
          "already exists; export again with \"overwrite\": true to replace it"))
          << st.error().message();
    } else {
      EXPECT_EQ(Err(st), c.error) << c.dest;
    }
  }
  // The messages alone do not prove that nothing was written, so the contents of all three files
  // are compared as well.
  EXPECT_EQ(testutil::ReadFileOrEmpty(records), "{}\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(source), "print(1)\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(earlier), "an earlier export");
  EXPECT_FALSE(fs::exists(dir_.Sub("ws/.quendal/new.zip")));

  // Asked for, the earlier export is replaced.
  ASSERT_EQ(Err(reg_.ExportPackage(ctx_, "pack", out, /*overwrite=*/true)), "");
  // The package lists no artifacts, so the manifest is the only entry.
  EXPECT_EQ(ReadZip(earlier).size(), 1u);
}

TEST_F(RegistryTest, ExportedArchiveInstallsElsewhere) {
  Manifest m = Make("round", "Round");
  // The fourth field is the SHA-256 of the file's contents. It has to match the bytes written
  // below, line break included.
  m.artifacts = {{"a", "data/a.jsonl", "dataset", SHA256Hex("line\n")}};
  ASSERT_TRUE(
      reg_.WritePackage(ctx_, {{"data/a.jsonl", "line\n"}, {"LICENSE", "MIT"}}, kSourceLocal, m));
  std::string zip = dir_.Sub("round.zip");
  ASSERT_EQ(Err(reg_.ExportPackage(ctx_, "round", zip)), "");

  // A separate registry with its own root, so the files found there can only have come from the
  // archive.
  LocalRegistry other(dir_.Sub("other/.quendal/packages"));
  auto s = other.InstallLocal(ctx_, zip);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(other.ReadManifest(ctx_, "round").value_or(Manifest{}), m);
  EXPECT_EQ(testutil::ReadFileOrEmpty(s->path + "/data/a.jsonl"), "line\n");
  // LICENSE is not among the artifacts, yet it survives both the export and the install.
  EXPECT_EQ(testutil::ReadFileOrEmpty(s->path + "/LICENSE"), "MIT");

  // A tar of the same files works too.
  std::string tar = dir_.Sub("round.tar");
  // The "./" in front of the manifest's name must not keep it from being found. The different
  // contents of a.jsonl prove that this install replaced the file from the zip.
  WriteTar(tar, {{"./zorvak.package.json", IndentedManifest(m)}, {"data/a.jsonl", "tar\n"}});
  auto t = other.InstallLocal(ctx_, tar);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(t->path + "/data/a.jsonl"), "tar\n");
}

// The archives with bad paths and the one with a hard link start with a valid manifest, so the
// refusal comes from the later entry. In symlink.tar the link comes first, since entries after it
// could be written through it.
TEST_F(RegistryTest, ArchivesThatCouldWriteOutsideAreRefused) {
  const std::string manifest = IndentedManifest(Make("evil", "Evil"));
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"dotdot.tar",
       {{"zorvak.package.json", manifest}, {"../escape.txt", "x"}},
       R"(unsafe archive entry "../escape.txt")"},
      {"inner.tar",
       {{"zorvak.package.json", manifest}, {"data/../../escape.txt", "x"}},
       R"(unsafe archive entry "data/../../escape.txt")"},
      {"abs.tar",
       {{"zorvak.package.json", manifest}, {"/tmp/escape.txt", "x"}},
       R"(unsafe archive entry "/tmp/escape.txt")"},
      {"symlink.tar",
       {{"data", "", "/etc"}, {"zorvak.package.json", manifest}},
       R"(archive entry "data" is a link)"},
      {"hardlink.tar",
       {{"zorvak.package.json", manifest}, {"data/pw", "", "", "/etc/passwd"}},
       R"(archive entry "data/pw" is a link)"},
  };
  for (const auto& c : cases) {
    WriteTar(dir_.Sub(c.name), c.entries);
    EXPECT_EQ(Err(reg_.InstallLocal(ctx_, dir_.Sub(c.name))), c.error) << c.name;
  }
  // A single bad entry refuses the whole archive, even when good entries came before it.
  EXPECT_FALSE(fs::exists(reg_.root()));
  EXPECT_FALSE(fs::exists(dir_.Sub("escape.txt")));

  dir_.Write("junk.zip", "not an archive");
  EXPECT_TRUE(
      Err(reg_.InstallLocal(ctx_, dir_.Sub("junk.zip"))).starts_with("read package archive: "));
}

TEST_F(RegistryTest, ZipBombIsRefusedWithoutBeingHeld) {
  Manifest m = Make("bomb", "Bomb");
  m.artifacts = {{"zero", "data/zero.bin", "dataset", ""}};
  const std::string bomb = dir_.Sub("bomb.zip");
  // 600 MiB lies above the limit of 512 MiB.
  WriteZipBomb(bomb, IndentedManifest(m), 600);
  // Makes sure that the archive is small on disk, so its file size cannot be what gets it refused.
  ASSERT_LT(fs::file_size(bomb), 1u << 20);

  // Taken after the bomb is built, so that work is not counted. The growth allowed below is 64 *
  // 1024 KiB = 64 MiB, an eighth of the cap.
  const long before = PeakKiB();
  EXPECT_EQ(Err(reg_.InstallLocal(ctx_, bomb)), "package archive holds more than 512 MiB");
  // Refused before the data was held: the peak grew by far less than the cap.
  EXPECT_LT(PeakKiB() - before, 64 * 1024);
  // Nothing installed, nothing left behind.
  EXPECT_FALSE(fs::exists(reg_.root()));
  // Any name found here is a failure, be it a staging folder or a stray file. The iterator throws
  // if ws/.quendal does not exist.
  for (const auto& e : fs::directory_iterator(dir_.Sub("ws/.quendal"))) {
    ADD_FAILURE() << "left behind: " << e.path();
  }

  // A smaller cap refuses by the declared size before a byte is written; an
  // archive under the cap installs.
  Manifest small = Make("small", "Small");
  small.artifacts = {{"zero", "data/zero.bin", "dataset", ""}};
  WriteZipBomb(dir_.Sub("small.zip"), IndentedManifest(small), 2);
  const std::string out = dir_.Mkdir("unpacked");
  // The cap is given in bytes, and 1 << 20 appears in the message as 1 MiB. The entry declares 2
  // MiB, twice that.
  EXPECT_EQ(Err(ExtractArchive(dir_.Sub("small.zip"), out, 1 << 20)),
            "package archive holds more than 1 MiB");
  // An empty file may have been created before the refusal; what must not happen is that it holds
  // data.
  EXPECT_FALSE(fs::exists(out + "/data/zero.bin") && fs::file_size(out + "/data/zero.bin") > 0);
  // The same archive passes under the registry's own cap, so it was the smaller limit that refused
  // it and not the form of the archive.
  auto s = reg_.InstallLocal(ctx_, dir_.Sub("small.zip"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(fs::file_size(s->path + "/data/zero.bin"), 2u << 20);
}

}  // namespace
}  // namespace packages
