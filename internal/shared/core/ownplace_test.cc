/*
 * Checks RefuseUnlessOurs on real folders, files and links made in temporary folders, mostly row
 * by row from one table. A row's maker gives a path, the loop hands it over with the row's kind,
 * and the outcome is compared with an empty text for a place taken or with part of the refusal.
 * Rows that give something to another user or group take the ids from Nobody or SharedGroup, and
 * are passed over when these give none. A missing place and a path that needs shell quoting come
 * after the table.
 */
#include "internal/shared/core/ownplace.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

// Another user of the machine to give a file to, and a group that is not
// ours; only root can give either away (rows that need them skip
// elsewhere).
std::optional<std::pair<uid_t, gid_t>> Nobody() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* pw = ::getpwnam("nobody");
  // A "nobody" with id 0 would be root, whose folders and links above a place are accepted.
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}
std::optional<gid_t> SharedGroup() {
  if (::geteuid() != 0) return std::nullopt;
  for (const char* name : {"users", "nogroup", "staff"}) {
    // The group entry lies in the C library's static storage, so only its id is handed on.
    if (group* g = ::getgrnam(name)) return g->gr_gid;
  }
  return std::nullopt;
}

// The place and everything above it are judged: a place of its own is
// taken; one another user owns or others can write, or one above which
// another user can put something else, is refused with a sentence that
// says why and what to do.
TEST(RefuseUnlessOurs, APlaceIsTakenOnlyWhenItIsTheUsersAlone) {
  struct Case {
    std::string name;
    OwnPlace kind;
    // Makes the place below `top` (a folder of the test's own) and gives
    // its path; nullopt where this machine cannot make it.
    std::function<std::optional<std::string>(const testutil::TempDir& top)> make;
    std::string refused;  // "" taken; else a part of the sentence
  };
  auto folder = [](mode_t mode) {
    // The mode is captured by value: the inner function runs from the loop, long after this call
    // has returned.
    return [mode](const testutil::TempDir& top) -> std::optional<std::string> {
      const std::string p = top.Mkdir("app");
      // chmod sets the mode as given; a mode passed to mkdir would lose the bits of the umask, and
      // 0777 might become 0755.
      EXPECT_EQ(::chmod(p.c_str(), mode), 0);
      return p;
    };
  };
  // The place itself stays as Mkdir makes it and only its parent is opened up. 01777 passes,
  // because the sticky bit keeps others from renaming what is ours; 0777 lacks that bit and is
  // refused.
  auto below = [](mode_t parent_mode) {
    return [parent_mode](const testutil::TempDir& top) -> std::optional<std::string> {
      const std::string parent = top.Mkdir("shared");
      const std::string p = top.Mkdir("shared/app");
      EXPECT_EQ(::chmod(parent.c_str(), parent_mode), 0);
      return p;
    };
  };
  auto key = [](mode_t mode) {
    return [mode](const testutil::TempDir& top) -> std::optional<std::string> {
      return top.Write("app/proof.key", "k\n", mode);
    };
  };
  // Folders are judged by write bits alone, so 0755 passes, while a key file fails on any bit for
  // others: 0644 & 0007 is 4. The sticky bit excuses a folder above the place, never the place
  // itself, so 01777 is refused here.
  const std::vector<Case> cases = {
      {"a folder of its own", OwnPlace::kFolder, folder(0700), ""},
      {"a folder others may read", OwnPlace::kFolder, folder(0755), ""},
      {"a folder others can write", OwnPlace::kFolder, folder(0777),
       "can be written by other users (mode 0777), who could change what the program keeps "
       "there: make it yours alone with chmod go-w "},
      {"a shared folder with the sticky bit", OwnPlace::kFolder, folder(01777),
       "can be written by other users (mode 1777)"},
      {"a folder a group can write", OwnPlace::kFolder,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         auto gid = SharedGroup();
         if (!gid) return std::nullopt;
         const std::string p = top.Mkdir("app");
         // The owner of -1 leaves the folder ours, so the ownership check passes and the group's
         // write bit decides: 0775 has no write bit for others.
         EXPECT_EQ(::chown(p.c_str(), -1, *gid), 0);
         EXPECT_EQ(::chmod(p.c_str(), 0775), 0);
         return p;
       },
       "can be written by other users (mode 0775)"},
      {"a folder another user made first", OwnPlace::kFolder,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         auto them = Nobody();
         if (!them) return std::nullopt;
         const std::string p = top.Mkdir("app");
         EXPECT_EQ(::chown(p.c_str(), them->first, them->second), 0);
         return p;
       },
       "belongs to another user (nobody, user id "},
      {"in a folder anyone can write, as /tmp, with the sticky bit", OwnPlace::kFolder,
       below(01777), ""},
      {"in a folder anyone can write, without the sticky bit", OwnPlace::kFolder, below(0777),
       "a folder on the way to "},
      {"in a folder of another user", OwnPlace::kFolder,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         auto them = Nobody();
         if (!them) return std::nullopt;
         const std::string parent = top.Mkdir("theirs");
         const std::string p = top.Mkdir("theirs/app");
         // Only the parent is given away; the folder in it stays ours, so the refusal has to come
         // from the walk upwards.
         EXPECT_EQ(::chown(parent.c_str(), them->first, them->second), 0);
         return p;
       },
       "who could put something else in its place"},
      {"through a link of ours", OwnPlace::kFolder,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         const std::string target = top.Mkdir("real/app");
         EXPECT_EQ(::symlink(target.c_str(), top.Sub("app").c_str()), 0);
         return top.Sub("app");
       },
       ""},
      {"through a link another user made", OwnPlace::kFolder,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         auto them = Nobody();
         if (!them) return std::nullopt;
         const std::string target = top.Mkdir("real/app");
         EXPECT_EQ(::symlink(target.c_str(), top.Sub("app").c_str()), 0);
         // lchown changes the link itself. chown would follow it and give away the target, and the
         // row would no longer test the link's owner.
         EXPECT_EQ(::lchown(top.Sub("app").c_str(), them->first, them->second), 0);
         return top.Sub("app");
       },
       "a link on the way to"},
      {"through a link into a folder anyone can write", OwnPlace::kFolder,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         const std::string open = top.Mkdir("open");
         const std::string target = top.Mkdir("open/app");
         // The link and the target are both ours; the open folder comes into view only once the
         // link is resolved and the folders above its target are judged.
         EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
         EXPECT_EQ(::symlink(target.c_str(), top.Sub("app").c_str()), 0);
         return top.Sub("app");
       },
       "a folder on the way to "},
      {"a key only we can read", OwnPlace::kKeyFile, key(0600), ""},
      {"a key others can read", OwnPlace::kKeyFile, key(0644),
       "can be read or written by other users (mode 0644), who could learn or change the key "
       "it holds: make it yours alone with chmod 600 "},
      {"a key others can write", OwnPlace::kKeyFile, key(0602), "(mode 0602)"},
      {"a folder where a key should be", OwnPlace::kKeyFile, folder(0700), "is not a file"},
      {"a folder whose entries are ours", OwnPlace::kFolderAndEntries,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         top.Write("app/app.json", "{}\n", 0600);
         top.Mkdir("app/localenv");
         // A link of ours leads to a folder of ours.
         const std::string models = top.Mkdir("models");
         // A link's own mode reads as 0777 on Linux, so this row passes only because the status of
         // the target replaces the link's before the write bits are judged.
         EXPECT_EQ(::symlink(models.c_str(), top.Sub("app/models").c_str()), 0);
         return top.Sub("app");
       },
       ""},
      {"an entry that leads to a folder others can write", OwnPlace::kFolderAndEntries,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         top.Mkdir("app");
         const std::string open = top.Mkdir("open");
         // Sticky, yet refused: an entry is judged by its write bits as a place is, without the
         // allowance made for folders above.
         EXPECT_EQ(::chmod(open.c_str(), 01777), 0);
         EXPECT_EQ(::symlink(open.c_str(), top.Sub("app/localenv").c_str()), 0);
         return top.Sub("app");
       },
       "app/localenv can be written by other users (mode 1777)"},
      {"an entry others can write", OwnPlace::kFolderAndEntries,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         const std::string p = top.Mkdir("app/changes");
         EXPECT_EQ(::chmod(p.c_str(), 0777), 0);
         return top.Sub("app");
       },
       "app/changes can be written by other users (mode 0777)"},
      {"an entry another user put there", OwnPlace::kFolderAndEntries,
       [](const testutil::TempDir& top) -> std::optional<std::string> {
         auto them = Nobody();
         if (!them) return std::nullopt;
         const std::string p = top.Write("app/server.json", "{}\n", 0600);
         // The mode stays 0600, so the owner alone is the reason for the refusal.
         EXPECT_EQ(::chown(p.c_str(), them->first, them->second), 0);
         return top.Sub("app");
       },
       "app/server.json belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row: many rows make the same "app", with modes or owners that would
    // spoil the next one. Rows to be taken also need the folders above this one, up to the root,
    // to pass.
    testutil::TempDir top;
    auto path = c.make(top);
    if (!path) continue;  // this machine cannot give a file away
    auto st = RefuseUnlessOurs(*path, c.kind);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    // The checks below read the error, so a place wrongly taken ends the whole test here, later
    // rows included.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrNotOurs)) << st.error().message();
    EXPECT_TRUE(Contains(st.error().message(), c.refused)) << st.error().message();
  }

  testutil::TempDir top;
  // The walk's lstat fails on the last element, and that error must stay kNotExist so that a
  // caller can tell an absent place from a refused one.
  auto missing = RefuseUnlessOurs(top.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist)) << missing.error().message();
  // A path a shell can take again as it is.
  const std::string spaced = top.Mkdir("Quendal Desktop");
  ASSERT_EQ(::chmod(spaced.c_str(), 0777), 0);
  auto quoted = RefuseUnlessOurs(spaced);
  ASSERT_FALSE(quoted);
  EXPECT_TRUE(Contains(quoted.error().message(), "chmod go-w '" + spaced + "'"))
      << quoted.error().message();
}

}  // namespace
}  // namespace core
