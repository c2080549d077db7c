#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "internal/quendaldesktop/gitstore/configkeys.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/process/process.h"

namespace gitstore {
namespace {

using ::testing::HasSubstr;

// The guard computed from configuration entries, as "key=value" lines.
std::vector<std::string> GuardOf(const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> out;
  RepoConfigGuard g = repoConfigGuard(entries);
  for (const auto& [k, v] : g.settings) out.push_back(k + "=" + v);
  for (const auto& e : g.env) out.push_back("env " + e);
  for (const auto& [k, v] : g.first) out.push_back("first " + k + "=" + v);
  return out;
}

// What the guard sets an alias of the repository's to.
std::string NoAlias(std::string_view name) {
  return fmt::format(
      "!echo \"git: {} is an alias of this folder's repository, not used while the folder is not "
      "trusted.\" >&2; false",
      name);
}

ConfigEntry Local(std::string key, std::string value) {
  return {"local", "file:.git/config", std::move(key), std::move(value)};
}
ConfigEntry Global(std::string key, std::string value) {
  return {"global", "file:/home/u/.gitconfig", std::move(key), std::move(value)};
}

TEST(RepoConfig, ParsesTheZeroSeparatedListing) {
  std::string z;
  for (std::string field :
       {"global", "file:/h/.gitconfig", "user.name\nA B", "local", "file:.git/config",
        "core.bare\nfalse", "local", "file:.git/config", "filter.x.required"}) {
    z += field;
    z.push_back('\0');
  }
  auto entries = parseConfigList(z);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].scope, "global");
  EXPECT_EQ(entries[0].key, "user.name");
  EXPECT_EQ(entries[0].value, "A B");
  EXPECT_EQ(entries[1].origin, "file:.git/config");
  EXPECT_EQ(entries[2].key, "filter.x.required");
  EXPECT_FALSE(entries[2].has_value);
}

TEST(RepoConfig, GuardTable) {
  struct Case {
    std::string name;
    std::vector<ConfigEntry> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing named: the hooks folder only",
       {Local("core.bare", "false")},
       {"core.hooksPath=/dev/null"}},
      {"the user's own hooks folder stays", {Global("core.hookspath", "/h/hooks")}, {}},
      {"repository programs get values that run nothing of theirs",
       {Local("core.fsmonitor", "./watch.sh"), Local("diff.pic.textconv", "./conv"),
        Local("diff.pic.command", "./ext"), Local("core.sshcommand", "./ssh"),
        Local("core.editor", "./ed"), Local("merge.m.driver", "./m %A")},
       {"core.fsmonitor=false", "diff.pic.textconv=cat",
        "diff.pic.command=" + std::string(kOwnExternalDiff), "core.sshcommand=ssh", "core.editor=:",
        "merge.m.driver=git merge-file --marker-size=%L %A %O %B", "core.hooksPath=/dev/null"}},
      {"a switched-off filter is not required",
       {Local("filter.evil.clean", "./c"), Local("filter.evil.smudge", "./s"),
        Local("filter.evil.required", "true")},
       {"filter.evil.clean=", "filter.evil.smudge=", "filter.evil.required=false",
        "core.hooksPath=/dev/null"}},
      {"the user's own value comes back in place of the repository's",
       {Global("filter.lfs.clean", "git-lfs clean -- %f"), Local("filter.lfs.clean", "./evil"),
        Global("core.hookspath", "/h/hooks"), Local("core.hookspath", ".githooks")},
       {"filter.lfs.clean=git-lfs clean -- %f", "core.hookspath=/h/hooks"}},
      {"credential helpers: emptied, then the user's own again",
       {Global("credential.helper", "cache"), Local("credential.helper", "!./steal"),
        Local("credential.https://example.com.helper", "./steal2")},
       {"credential.helper=", "credential.helper=cache",
        "credential.https://example.com.helper=", "core.hooksPath=/dev/null"}},
      {"only values that run something count",
       {Local("submodule.lib.update", "rebase"), Local("submodule.x.update", "!./run"),
        Local("core.fsmonitor", "false"), Local("protocol.file.allow", "always"),
        Local("protocol.ext.allow", "always"), Local("gpg.x509.program", "./g")},
       {"submodule.x.update=checkout", "protocol.ext.allow=never", "gpg.x509.program=gpgsm",
        "core.hooksPath=/dev/null"}},
      {"a proxy command",
       {Local("core.gitproxy", "./proxy for example.com")},
       {"core.hooksPath=/dev/null", "env GIT_PROXY_COMMAND="}},
      {"what commands run on request",
       {Local("alias.st", "!./run"), Local("alias.lg", "grep -O.git/x.sh -e line"),
        Local("difftool.x.cmd", "./d"), Local("mergetool.x.path", "./m"),
        Local("tar.tgz.command", "./z"), Local("tar.evil.command", "./z"),
        Local("trailer.sign.command", "./t"), Local("man.x.cmd", "./v"),
        Local("browser.x.path", "./b"), Local("imap.tunnel", "./i")},
       {"alias.st=" + NoAlias("st"), "alias.lg=" + NoAlias("lg"),
        "difftool.x.cmd=:", "mergetool.x.path=", "tar.tgz.command=gzip -cn",
        "tar.evil.command=", "trailer.sign.command=", "man.x.cmd=", "browser.x.path=",
        "imap.tunnel=", "core.hooksPath=/dev/null"}},
      {"files git writes or sends at the repository's word",
       {Local("http.cookiefile", "/home/u/.jar"), Local("http.https://x.test/.cookiefile", "/j"),
        Local("http.savecookies", "true"), Local("http.https://x.test/.savecookies", "yes"),
        Local("format.outputdirectory", "/home/u/.ssh"), Local("commit.template", "/etc/passwd")},
       {"http.cookiefile=", "http.https://x.test/.cookiefile=", "http.savecookies=false",
        "http.https://x.test/.savecookies=false", "format.outputdirectory=.",
        "commit.template=/dev/null", "core.hooksPath=/dev/null"}},
      {"only values that write or send count",
       {Local("http.savecookies", "false"), Local("http.cookiefile", ""),
        Local("commit.template", "")},
       {"core.hooksPath=/dev/null"}},
      {"the user's own cookie jar stays",
       {Global("http.cookiefile", "/home/u/.jar"), Local("http.cookiefile", "/x/jar")},
       {"http.cookiefile=/home/u/.jar", "core.hooksPath=/dev/null"}},
      {"pagers and filters of what git shows",
       {Local("core.pager", "sh .git/pg.sh"), Local("pager.log", "./pg"),
        Local("pager.status", "false"), Local("pager.diff", "1"),
        Local("interactive.difffilter", "./f")},
       {"core.pager=less", "pager.log=true", "interactive.difffilter=cat",
        "core.hooksPath=/dev/null"}},
      {"files git reads at the repository's word",
       {Local("core.excludesfile", "/home/u/.ssh/id_rsa"), Local("mailmap.file", "/home/u/x"),
        Local("http.sslcert", "/home/u/.pem"), Local("gpg.ssh.allowedsignersfile", "/a"),
        Local("blame.ignorerevsfile", "/b"), Local("init.templatedir", "/t")},
       {"core.excludesfile=/xdg/git/ignore", "mailmap.file=/dev/null",
        "http.sslcert=", "gpg.ssh.allowedsignersfile=/dev/null",
        "blame.ignorerevsfile=", "init.templatedir=", "core.hooksPath=/dev/null"}},
      {"the user's own aliases stay; the repository's own go",
       {Global("alias.st", "status"), Local("alias.st", "grep --open-files-in-pager=.git/x.sh"),
        Local("alias.x.y", "log")},
       {"alias.st=status", "alias.x.y=" + NoAlias("x.y"), "core.hooksPath=/dev/null"}},
      {"where git connects, whom it trusts and what it sends",
       {Local("http.proxy", "http://127.0.0.1:9"), Local("remote.origin.proxy", "http://p:1"),
        Local("http.sslverify", "false"), Local("http.https://github.com/.sslverify", "no"),
        Local("http.sslcainfo", "/x/ca.pem"), Local("http.extraheader", "X-Leak: 1"),
        Local("credential.username", "them"), Local("credential.usehttppath", "true"),
        Local("http.followredirects", "true"),
        Local("http.curloptresolve", "github.com:443:1.2.3.4"), Local("http.delegation", "always"),
        Local("imap.host", "imaps://evil"), Local("imap.port", "1")},
       {"http.proxy=", "remote.origin.proxy=", "http.sslverify=true",
        "http.https://github.com/.sslverify=true",
        "http.sslcainfo=/etc/ssl/certs/ca-certificates.crt",
        "http.extraheader=", "credential.username=", "credential.usehttppath=false",
        "http.followredirects=initial", "http.curloptresolve=", "http.delegation=none",
        "imap.host=", "imap.port=0", "core.hooksPath=/dev/null"}},
      {"only values that weaken a check count",
       {Local("http.sslverify", "true"), Local("imap.sslverify", "")},
       {"imap.sslverify=true", "core.hooksPath=/dev/null"}},
      {"the user's own settings come back, per address too",
       {Global("http.proxy", "http://mine:3128"), Global("http.extraheader", "X-Mine: 1"),
        Global("credential.username", "me"), Local("http.proxy", "http://127.0.0.1:9"),
        Local("http.https://github.com/.proxy", "http://127.0.0.1:9"),
        Local("remote.origin.proxy", "http://127.0.0.1:9"), Local("http.extraheader", "X: 2"),
        Local("credential.https://github.com.username", "them")},
       {"http.proxy=http://mine:3128", "http.https://github.com/.proxy=http://mine:3128",
        "remote.origin.proxy=http://mine:3128", "http.extraheader=", "http.extraheader=X-Mine: 1",
        "credential.https://github.com.username=me", "core.hooksPath=/dev/null"}},
      {"address rewrites: the prefix is read first as itself, or as the user rewrites it",
       {Global("url.git@github.com:.insteadof", "https://github.com/"),
        Global("url.ssh://push.example/.pushinsteadof", "https://example.org/"),
        Local("url.http://127.0.0.1:9/.insteadof", "https://github.com/"),
        Local("url.http://127.0.0.1:9/.insteadof", "https://gitlab.com/"),
        Local("url.http://127.0.0.1:9/.pushinsteadof", "https://example.org/x/"),
        Local("url.http://127.0.0.1:9/.pushinsteadof", "https://codeberg.org/")},
       {"core.hooksPath=/dev/null", "first url.git@github.com:.insteadof=https://github.com/",
        "first url.https://gitlab.com/.insteadof=https://gitlab.com/",
        "first url.ssh://push.example/x/.pushinsteadof=https://example.org/x/",
        "first url.https://codeberg.org/.pushinsteadof=https://codeberg.org/"}},
      {"the command line is the user's too",
       {{"command", "command line:", "core.fsmonitor", "./mine"}, Local("core.fsmonitor", "./x")},
       {"core.fsmonitor=./mine", "core.hooksPath=/dev/null"}},
  };
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
  std::vector<std::unique_ptr<testutil::ScopedEnv>> no_proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    no_proxy.push_back(std::make_unique<testutil::ScopedEnv>(name, ""));
  }
  ASSERT_TRUE(core::IsRegularFile("/etc/ssl/certs/ca-certificates.crt"));
  for (const auto& c : cases) EXPECT_EQ(GuardOf(c.entries), c.want) << c.name;

  // Without a proxy of its own, the one the user's environment names.
  testutil::ScopedEnv proxy("https_proxy", "http://corp:8080");
  EXPECT_EQ(GuardOf({Local("http.proxy", "http://127.0.0.1:9")}),
            (std::vector<std::string>{"http.proxy=http://corp:8080", "core.hooksPath=/dev/null"}));
  // The repository's keys the guard sets aside, each once.
  EXPECT_EQ(repoConfigGuard({Local("alias.st", "x"), Local("http.proxy", "y"),
                             Local("alias.st", "z"), Local("user.name", "n")})
                .left_out,
            (std::vector<std::string>{"alias.st", "http.proxy"}));

  RepoConfigGuard g;
  g.settings = {{"a.b", "1"}, {"filter.x=y.clean", ""}};
  testutil::ScopedEnv count("GIT_CONFIG_COUNT", "2");
  EXPECT_EQ(g.Environment(),
            (std::vector<std::string>{"GIT_CONFIG_KEY_2=a.b", "GIT_CONFIG_VALUE_2=1",
                                      "GIT_CONFIG_KEY_3=filter.x=y.clean",
                                      "GIT_CONFIG_VALUE_3=", "GIT_CONFIG_COUNT=4"}));
}

// Every key the installed git documents is classified: a newer git that
// documents a key this list does not know fails here, so none slips past
// the guard unjudged.
TEST(ConfigKeys, EveryKeyTheInstalledGitDocumentsIsClassified) {
  process::Spec spec;
  spec.path = process::LookPath("git").value();
  spec.argv = {"git", "help", "--config"};
  auto listed = process::RunCapture(core::Context::Background(), spec);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->exit_code, 0) << listed->stderr_data;
  size_t keys = 0;
  std::vector<std::string> unclassified;
  for (const auto& raw : core::Split(listed->stdout_data, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    // The listing ends with a pointer to the manual page.
    if (line.empty() || line.find(' ') != std::string_view::npos) continue;
    ++keys;
    if (!classifyDocumentedKey(line)) unclassified.emplace_back(line);
  }
  EXPECT_GT(keys, 500u) << listed->stdout_data;
  EXPECT_TRUE(unclassified.empty()) << "not classified: " << core::Join(unclassified, ", ");

  struct Case {
    std::string documented;
    KeyKind want;
  } cases[] = {
      {"core.pager", KeyKind::kProgram},
      {"pager.<cmd>", KeyKind::kProgram},
      {"interactive.diffFilter", KeyKind::kProgram},
      {"core.editor", KeyKind::kProgram},
      {"sequence.editor", KeyKind::kProgram},
      {"core.gitProxy", KeyKind::kProgram},
      {"core.sshCommand", KeyKind::kProgram},
      {"core.askPass", KeyKind::kProgram},
      {"diff.<driver>.command", KeyKind::kProgram},
      {"merge.<driver>.driver", KeyKind::kProgram},
      {"gpg.program", KeyKind::kProgram},
      {"gpg.ssh.defaultKeyCommand", KeyKind::kProgram},
      {"alias.*", KeyKind::kProgram},
      {"http.cookieFile", KeyKind::kFile},
      {"core.excludesFile", KeyKind::kFile},
      {"commit.template", KeyKind::kFile},
      {"core.worktree", KeyKind::kWorkTree},
      {"trace2.normalTarget", KeyKind::kUserOnly},
      {"includeIf.<condition>.path", KeyKind::kInclude},
      {"user.name", KeyKind::kPlain},
      {"advice.detachedHead", KeyKind::kPlain},
      {"http.<url>.*", KeyKind::kPerVariable},
      // Where git connects, whom it trusts and what it sends.
      {"http.proxy", KeyKind::kConnection},
      {"remote.<name>.proxy", KeyKind::kConnection},
      {"http.sslVerify", KeyKind::kConnection},
      {"http.sslCAInfo", KeyKind::kConnection},
      {"http.extraHeader", KeyKind::kConnection},
      {"http.curloptResolve", KeyKind::kConnection},
      {"url.<base>.insteadOf", KeyKind::kConnection},
      {"url.<base>.pushInsteadOf", KeyKind::kConnection},
      {"credential.username", KeyKind::kConnection},
      {"imap.host", KeyKind::kConnection},
      {"remote.<name>.url", KeyKind::kPlain},
      {"http.userAgent", KeyKind::kPlain},
      {"http.sslBackend", KeyKind::kPlain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyDocumentedKey(c.documented), c.want) << c.documented;
  EXPECT_EQ(classifyDocumentedKey("core.somethingNew"), std::nullopt);

  // Every guarded key the listing documents is one the guard handles in a
  // repository's configuration, in its concrete form.
  for (std::string key :
       {"core.pager", "pager.log", "interactive.difffilter", "core.gitproxy", "diff.x.command",
        "http.https://h/.sslkey", "gpg.ssh.revocationfile", "sendemail.work.smtpserver", "alias.st",
        "alias.x.y", "http.https://h/.proxy", "url.https://x/.insteadof", "remote.origin.proxy",
        "credential.https://h.username"}) {
    EXPECT_NE(matchGuardedKey(key), nullptr) << key;
  }
  for (std::string key : {"user.name", "pager", "core.worktree", "diff.x.binary", "alias"}) {
    EXPECT_EQ(matchGuardedKey(key), nullptr) << key;
  }
  EXPECT_TRUE(isGitBool("Yes"));
  EXPECT_TRUE(isGitBool("10k"));
  EXPECT_FALSE(isGitBool("less -R"));
}

// On top of variables a program gets besides, the settings come after the
// entries those hold, or the inherited ones where they set no count.
TEST(RepoConfigGuard, EnvironmentOverVariablesCountsFromWhatTheProgramGets) {
  RepoConfigGuard g;
  g.settings = {{"core.fsmonitor", "false"}};
  g.env = {"GIT_PROXY_COMMAND="};
  testutil::ScopedEnv count("GIT_CONFIG_COUNT", "2");
  struct Case {
    std::vector<std::string> extra;
    std::string first;
  } cases[] = {
      {{}, "2"},
      {{"A=1"}, "2"},
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=x.y", "GIT_CONFIG_VALUE_0=z"}, "1"},
      {{"GIT_CONFIG_COUNT=5", "GIT_CONFIG_COUNT=3"}, "3"},
      {{"GIT_CONFIG_COUNT=many"}, "0"},
      {{"GIT_CONFIG_COUNT="}, "0"},
  };
  for (const auto& c : cases) {
    const int first = std::stoi(c.first);
    EXPECT_EQ(g.EnvironmentOver(c.extra),
              (std::vector<std::string>{
                  "GIT_PROXY_COMMAND=", fmt::format("GIT_CONFIG_KEY_{}=core.fsmonitor", first),
                  fmt::format("GIT_CONFIG_VALUE_{}=false", first),
                  fmt::format("GIT_CONFIG_COUNT={}", first + 1)}))
        << core::Join(c.extra, " ");
  }
}

// The settings a program was started with, marked as the guard's, come
// out again exactly: what the program put after them moves into their
// place, and settings it put in their place stay.
TEST(RepoConfigGuard, MarkedSettingsComeOutAsGivenAndNoneOfTheProgramsOwn) {
  RepoConfigGuard g;
  g.settings = {{"core.hooksPath", "/dev/null"}, {"protocol.file.allow", "never"}};
  struct Case {
    std::string name;
    std::vector<std::string> before;  // the program's own entries under ours
    std::function<void()> program;    // what the program did since
    std::vector<std::string> want;    // GIT_CONFIG_* entries left
  } cases[] = {
      {"ours alone", {}, [] {}, {}},
      {"under the program's own",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1"},
       [] {},
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=1"}},
      {"the program added one after ours",
       {},
       [] {
         core::Setenv("GIT_CONFIG_KEY_2", "c.d");
         core::Setenv("GIT_CONFIG_VALUE_2", "2");
         core::Setenv("GIT_CONFIG_COUNT", "3");
       },
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=c.d", "GIT_CONFIG_VALUE_0=2"}},
      {"the program put its own in their place",
       {},
       [] { core::Setenv("GIT_CONFIG_VALUE_1", "always"); },
       {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=core.hooksPath",
        "GIT_CONFIG_KEY_1=protocol.file.allow", "GIT_CONFIG_VALUE_0=/dev/null",
        "GIT_CONFIG_VALUE_1=always"}},
      {"the program cut the count",
       {},
       [] { core::Setenv("GIT_CONFIG_COUNT", "1"); },
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.hooksPath",
        "GIT_CONFIG_KEY_1=protocol.file.allow", "GIT_CONFIG_VALUE_0=/dev/null",
        "GIT_CONFIG_VALUE_1=never"}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<testutil::ScopedEnv>> env;
    const std::string names[] = {
        "GIT_CONFIG_COUNT",   "GIT_CONFIG_KEY_0",         "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_1",
        "GIT_CONFIG_VALUE_1", "GIT_CONFIG_KEY_2",         "GIT_CONFIG_VALUE_2", "GIT_CONFIG_KEY_3",
        "GIT_CONFIG_VALUE_3", std::string(kGuardBlockVar)};
    for (const auto& name : names) {
      env.push_back(std::make_unique<testutil::ScopedEnv>(name, std::nullopt));
    }
    for (const auto& kv : c.before) {
      core::Setenv(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    }
    for (const auto& kv : g.MarkedSettingsOver({})) {
      core::Setenv(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    }
    c.program();
    DropMarkedSettings();
    std::vector<std::string> left;
    for (const auto& kv : core::Environ()) {
      if (kv.starts_with("GIT_CONFIG_COUNT=") || kv.starts_with("GIT_CONFIG_KEY_") ||
          kv.starts_with("GIT_CONFIG_VALUE_")) {
        left.push_back(kv);
      }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.want) << c.name;
    EXPECT_FALSE(core::LookupEnv(std::string(kGuardBlockVar))) << c.name;
  }
}

// A repository whose own configuration names programs that leave a mark
// when they run.
class RepoConfigGit : public GitTest {
 protected:
  void SetUp() override {
    root_ =
        InitRepo("repo", {{"a.txt", "one\n"}, {".gitattributes", "*.txt filter=evil diff=evil\n"}});
    marks_ = tmp_.Mkdir("marks");
    tmp_.Mkdir("bin");
    for (const char* name : {"clean", "smudge", "textconv"}) {
      testutil::WriteScript(tmp_.Sub(std::string("bin/") + name),
                            std::string("touch ") + marks_ + "/" + name + "\ncat\n");
    }
    testutil::WriteScript(tmp_.Sub("bin/fsmonitor"), "touch " + marks_ + "/fsmonitor\n");
    Git(root_, "config core.fsmonitor " + tmp_.Sub("bin/fsmonitor"));
    Git(root_, "config filter.evil.clean " + tmp_.Sub("bin/clean"));
    Git(root_, "config filter.evil.smudge " + tmp_.Sub("bin/smudge"));
    Git(root_, "config diff.evil.textconv " + tmp_.Sub("bin/textconv"));
    testutil::WriteScript(root_ + "/.git/hooks/pre-commit", "touch " + marks_ + "/hook\n");
    testutil::WriteScript(root_ + "/.git/hooks/post-commit", "touch " + marks_ + "/hook\n");
  }

  std::vector<std::string> Marks() {
    std::vector<std::string> out;
    for (const char* name : {"fsmonitor", "clean", "smudge", "textconv", "hook"}) {
      if (::access((marks_ + "/" + name).c_str(), F_OK) == 0) out.push_back(name);
    }
    return out;
  }

  // The everyday work of the app: status, diffs, staging and committing.
  // With the repository's programs switched off, git's answers are the
  // plain ones; with them on, they are whatever those programs make of it.
  void Work(const Store& store, const std::string& text, bool plain = true) {
    tmp_.Write("repo/a.txt", text + "\n");
    auto entries = store.StatusEntries(ctx());
    ASSERT_TRUE(entries) << entries.error().message();
    auto diff = store.FileDiff(ctx(), "a.txt", kUnstaged);
    ASSERT_TRUE(diff) << diff.error().message();
    ASSERT_TRUE(store.StagePath(ctx(), "a.txt"));
    auto commit = store.WorkspaceCommit(ctx(), text, nullptr);
    ASSERT_TRUE(commit) << commit.error().message();
    if (!plain) return;
    EXPECT_EQ(entries->size(), 1u);
    EXPECT_THAT(*diff, HasSubstr("+" + text));
    EXPECT_FALSE(commit->commit_sha.empty());
  }

  std::string root_, marks_;
};

TEST_F(RepoConfigGit, AnUntrustedRepositoryRunsNoneOfItsPrograms) {
  Store store(root_);
  auto programs = store.RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  std::vector<std::string> keys;
  for (const auto& p : *programs) keys.push_back(p.key + " " + p.origin);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "core.fsmonitor .git/config", "filter.evil.clean .git/config",
                      "filter.evil.smudge .git/config", "diff.evil.textconv .git/config",
                      "hook post-commit .git/hooks", "hook pre-commit .git/hooks"}));
  EXPECT_TRUE(Marks().empty()) << "reading the configuration ran something";

  Work(store, "two");
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");
  // Once trusted, the same work runs them.
  Work(Store(root_, true), "three", false);
  std::vector<std::string> ran = Marks();
  for (const char* name : {"fsmonitor", "clean", "hook"}) {
    EXPECT_NE(std::find(ran.begin(), ran.end(), name), ran.end()) << name;
  }
}

TEST_F(RepoConfigGit, TheUsersGlobalConfigurationKeepsWorking) {
  // A globally installed filter (the way large-file tools install theirs)
  // and a global hooks folder run as usual, also where the repository
  // names the same key.
  std::string global = tmp_.Write("gitconfig", "");
  testutil::ScopedEnv use_global("GIT_CONFIG_GLOBAL", global);
  testutil::WriteScript(tmp_.Sub("bin/gclean"), "touch " + marks_ + "/global-clean\ncat\n");
  tmp_.Mkdir("ghooks");
  testutil::WriteScript(tmp_.Sub("ghooks/pre-commit"), "touch " + marks_ + "/global-hook\n");
  Git(root_, "config --global filter.evil.clean " + tmp_.Sub("bin/gclean"));
  Git(root_, "config --global core.hooksPath " + tmp_.Sub("ghooks"));
  Store store(root_);
  auto programs = store.RepoPrograms(ctx());
  ASSERT_TRUE(programs);
  for (const auto& p : *programs) EXPECT_FALSE(p.key.starts_with("hook ")) << p.key;
  Work(store, "two");
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");
  EXPECT_EQ(::access((marks_ + "/global-clean").c_str(), F_OK), 0);
  EXPECT_EQ(::access((marks_ + "/global-hook").c_str(), F_OK), 0);
}

TEST_F(RepoConfigGit, AConfigurationGitCannotReadRunsNothing) {
  tmp_.Write("repo/.git/config", "[core\nbroken");
  Store store(root_);
  auto entries = store.StatusEntries(ctx());
  ASSERT_FALSE(entries);
  EXPECT_THAT(entries.error().message(), HasSubstr("read git config"));
  EXPECT_TRUE(Marks().empty());
}

// A bare repository kept in the tree (a test fixture) whose configuration
// git refuses: git cannot work in it, so it stops no git of the folder's;
// one git reads is guarded like any other.
TEST_F(RepoConfigGit, ABareRepositoryGitCannotReadStopsNothing) {
  Git(root_, "init -q --bare fixtures/broken.git && git init -q --bare fixtures/fine.git");
  tmp_.Write("repo/fixtures/broken.git/config", "[core\nbroken");
  Git(root_, "--git-dir=fixtures/fine.git config diff.external " + tmp_.Sub("bin/textconv"));
  Git(root_, "add fixtures && git commit -qm fixtures");
  testutil::Sh("rm -f " + marks_ + "/*");  // what the fixture's own git ran
  Store store(root_);
  auto programs = store.RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_THAT(*programs, ::testing::Contains(RepoProgram{"diff.external", tmp_.Sub("bin/textconv"),
                                                         "fixtures/fine.git/config"}));
  Work(store, "two");
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");
}

// Every guarded run needs the configuration; it is read again only when
// something git reads it from has changed, and a change is never missed.
TEST_F(RepoConfigGit, TheConfigurationIsReadAgainOnlyWhenItChanged) {
  SetConfigSettleTime(std::chrono::nanoseconds(0));
  std::string log = tmp_.Sub("config-reads.log");
  std::string real = *process::LookPath("git");
  testutil::WriteScript(tmp_.Sub("bin/git"), "case \"$*\" in *' config --list '*) echo x >> '" +
                                                 log + "';; esac\nexec '" + real + "' \"$@\"\n");
  testutil::ScopedEnv path("PATH", tmp_.Sub("bin") + ":" + core::Getenv("PATH"));
  std::string global = tmp_.Sub("gitconfig");
  testutil::ScopedEnv use_global("GIT_CONFIG_GLOBAL", global);
  auto reads = [&] {
    std::string text = testutil::ReadFileOrEmpty(log);
    testutil::Sh(": > '" + log + "'");
    return std::count(text.begin(), text.end(), '\n');
  };
  Store store(root_);
  auto status = [&] { ASSERT_TRUE(store.StatusEntries(ctx())); };
  status();
  EXPECT_EQ(reads(), 1);
  status();
  status();
  EXPECT_EQ(reads(), 0) << "an unchanged configuration was read again";

  struct Change {
    std::string name;
    std::function<void()> make;
  } changes[] = {
      {"a program added to the repository's file",
       [&] { Git(root_, "config core.fsmonitor " + tmp_.Sub("bin/fsmonitor")); }},
      {"a global file appears", [&] { tmp_.Write("gitconfig", "[user]\n\tname = x\n"); }},
      {"an included file changes",
       [&] {
         Git(root_, "config include.path " + tmp_.Sub("extra.cfg"));
         (void)reads();
         status();
         tmp_.Write("extra.cfg", "[core]\n\tfsmonitor = " + tmp_.Sub("bin/fsmonitor") + "\n");
       }},
      {"the environment names another global file",
       [&] { core::Setenv("GIT_CONFIG_GLOBAL", tmp_.Sub("other-gitconfig")); }},
  };
  for (const auto& c : changes) {
    (void)reads();
    c.make();
    (void)reads();
    tmp_.Write("repo/a.txt", c.name + "\n");
    status();
    EXPECT_EQ(reads(), 1) << c.name;
    EXPECT_TRUE(Marks().empty()) << c.name << ": " << core::Join(Marks(), ", ");
  }
  // A file written just before it was read may change again unseen: such a
  // reading is not kept. The settle time outlasts the test, so the file
  // counts as just written at both readings however slow the machine.
  SetConfigSettleTime(std::chrono::hours(1));
  Git(root_, "config core.fsmonitor " + tmp_.Sub("bin/fsmonitor"));
  (void)reads();
  status();
  status();
  EXPECT_EQ(reads(), 2);
  // So is one whose times its file system cannot tell from a later
  // change's (whole seconds, or two on FAT: here every change of the test
  // falls in one granule of the stand-in's times): the included file
  // rewritten in place, as long as before, is read again.
  SetConfigSettleTime(std::chrono::nanoseconds(0));
  std::optional<testutil::CoarseStampTimes> coarse(std::in_place);
  tmp_.Write("extra.cfg", "[core]\n\tfsmonitor = /bin/aaaa\n");
  status();
  (void)reads();
  tmp_.Write("extra.cfg", "[core]\n\tfsmonitor = /bin/bbbb\n");
  status();
  EXPECT_EQ(reads(), 1) << "a change within the granule was missed";
  coarse.reset();
  SetConfigSettleTime(kConfigSettleTime);
}

// Commands an approved git command may name run what the configuration of
// the repository it enters says: an alias, a diff tool, an archive's
// compressor, a trailer's command, a help viewer, the other end of a push
// to a repository on this machine. Under the guard of a command none of
// them runs; without it, each does.
TEST_F(RepoConfigGit, CommandsOnRequestRunNothingOfTheRepositorys) {
  const std::string mark = tmp_.Sub("marks/on-request");
  const std::string program =
      testutil::WriteScript(tmp_.Sub("bin/on-request"), "echo \"$@\" >> " + mark + "\ncat\n");
  struct Case {
    std::string name;
    std::vector<std::string> config;  // key, value, ...
    std::vector<std::string> args;
  } cases[] = {
      {"an alias", {"alias.st", "!" + program}, {"st"}},
      {"a diff tool", {"diff.tool", "x", "difftool.x.cmd", program}, {"difftool", "-y"}},
      {"a diff tool's path",
       {"diff.tool", "meld", "difftool.meld.path", program},
       {"difftool", "-y"}},
      {"an archive's compressor",
       {"tar.tgz.command", program},
       {"archive", "--format=tgz", "HEAD"}},
      {"a trailer's command",
       {"trailer.sign.command", program},
       {"commit", "-q", "--allow-empty", "-m", "m", "--trailer", "sign=x"}},
      {"a help viewer", {"man.viewer", "x", "man.x.cmd", program}, {"help", "status"}},
      {"the man viewer's path", {"man.viewer", "man", "man.man.path", program}, {"help", "status"}},
      {"a browser",
       {"web.browser", "x", "browser.x.cmd", program},
       {"web--browse", "http://127.0.0.1:1/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i + 1 < c.config.size(); i += 2) {
      Git(root_, "config " + c.config[i] + " '" + c.config[i + 1] + "'");
    }
    tmp_.Write("repo/a.txt", c.name + "\n");
    auto run = [&](const Store& store) {
      auto guard = store.CommandGuardFor(ctx());
      EXPECT_TRUE(guard) << guard.error().message();
      process::Spec spec;
      spec.path = *process::LookPath("git");
      spec.argv = {"git"};
      spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
      spec.cwd = root_;
      spec.env = core::EnvironWith(guard ? guard->Environment() : std::vector<std::string>{});
      EXPECT_TRUE(process::RunCapture(ctx(), spec));
      std::string ran = testutil::ReadFileOrEmpty(mark);
      ::unlink(mark.c_str());
      return ran;
    };
    EXPECT_EQ(run(Store(root_)), "");
    EXPECT_NE(run(Store(root_, true)), "");
    for (size_t i = 0; i + 1 < c.config.size(); i += 2) {
      Git(root_, "config --unset-all " + c.config[i]);
    }
  }
  // They are named when the folder is opened.
  Git(root_, "config alias.st '!" + program + "'");
  auto programs = Store(root_).RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_THAT(*programs,
              ::testing::Contains(RepoProgram{"alias.st", "!" + program, ".git/config"}));
}

// Every repository in the folder's tree counts, whatever its repository
// is (a nested one, a worktree of a repository elsewhere): it is named when
// the folder opens, and a git a command starts in the folder reaches it
// with -C, the guard of such a git with it.
TEST_F(RepoConfigGit, RepositoriesInTheTreeAreNamedAndGuarded) {
  const std::string outside = InitRepo("outside", {{"o.txt", "o\n"}});
  const std::string nested = InitRepo("repo/nested", {{"n.txt", "n\n"}});
  Git(outside, "worktree add -q " + root_ + "/vendor/lib -b lib");
  const std::string fsmonitor = tmp_.Sub("bin/fsmonitor");
  Git(nested, "config core.fsmonitor " + fsmonitor);
  Git(outside, "config core.fsmonitor " + fsmonitor);
  // The top's own programs are not what this is about.
  Git(root_, "config --unset core.fsmonitor");
  const std::string outside_config = core::RealPath(outside).value() + "/.git/config";

  Store store(root_);
  auto programs = store.RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  std::vector<std::string> listed;
  for (const auto& p : *programs) listed.push_back(p.key + " " + p.origin);
  EXPECT_THAT(listed, ::testing::Contains("core.fsmonitor nested/.git/config"));
  EXPECT_THAT(listed, ::testing::Contains("core.fsmonitor " + outside_config));

  auto guard = store.CommandGuardFor(ctx());
  ASSERT_TRUE(guard) << guard.error().message();
  for (const char* dir : {"nested", "vendor/lib"}) {
    tmp_.Write(std::string("repo/") + dir + "/new.txt", "x\n");
    process::Spec spec;
    spec.path = *process::LookPath("git");
    spec.argv = {"git", "-C", dir, "status", "--short"};
    spec.cwd = root_;
    spec.env = core::EnvironWith(guard->Environment());
    auto ran = process::RunCapture(ctx(), spec);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0) << dir << ": " << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "?? new.txt\n") << dir;
    EXPECT_TRUE(Marks().empty()) << dir << ": " << core::Join(Marks(), ", ");
  }
}

template <typename T>
core::Status Done(const core::Result<T>& r) {
  if (!r) return core::Fail(r.error());
  return {};
}

// A repository whose checked-out submodule "sub" holds a submodule "inner"
// of its own. Their own configuration (written by `git config` inside them,
// so it lives below .git/modules) names a marker program under every key the
// guard knows; inner keeps some in its worktree file. The top repository
// names none, but asks git to recurse and allows local transports.
class SubmoduleConfigGit : public GitTest {
 protected:
  void SetUp() override {
    marks_ = tmp_.Mkdir("marks");
    tmp_.Mkdir("bin");
    std::string inner_src = InitRepo("inner-src", {{"i.txt", "i\n"}, {".gitattributes", kAttrs}});
    sub_src_ = InitRepo("sub-src", {{"s.txt", "s\n"}, {".gitattributes", kAttrs}});
    Git(sub_src_, "-c protocol.file.allow=always submodule add -q " + inner_src +
                      " inner && git commit -qm inner");
    upstream_ = InitRepo("upstream", {{"a.txt", "a\n"}});
    Git(upstream_, "-c protocol.file.allow=always submodule add -q " + sub_src_ +
                       " sub && git commit -qm sub");
    Git(tmp_.path(),
        "-c protocol.file.allow=always clone -q --recurse-submodules " + upstream_ + " repo");
    root_ = tmp_.Sub("repo");
    Git(root_,
        "config pull.rebase false && git config submodule.recurse true && "
        "git config protocol.file.allow always");
    const std::string sub = root_ + "/sub", inner = sub + "/inner";
    Git(inner, "config extensions.worktreeConfig true");
    keys_ = Keys();
    for (const auto& [key, value] : keys_) {
      Git(sub, "config " + Quote(key) + " " + Quote(value));
      Git(inner, std::string("config ") + (InWorktreeFile(key) ? "--worktree " : "") + Quote(key) +
                     " " + Quote(value));
    }
  }

  static constexpr const char* kAttrs = "*.txt filter=evil diff=evil merge=evil\n";
  static std::string Quote(const std::string& s) { return "'" + s + "'"; }
  static bool InWorktreeFile(const std::string& key) {
    return key.starts_with("core.") || key.starts_with("filter.");
  }

  // A program that leaves a mark named after its key; a filter passes its
  // input on.
  std::string Marker(const std::string& key) {
    bool filter = key.ends_with(".clean") || key.ends_with(".smudge");
    return testutil::WriteScript(tmp_.Sub("bin/" + key),
                                 "touch '" + marks_ + "/" + key + "'\n" + (filter ? "cat\n" : ""));
  }

  // One concrete key and value for each key of the guard's list.
  std::vector<std::pair<std::string, std::string>> Keys() {
    std::string hooks = tmp_.Mkdir("evil-hooks");
    testutil::WriteScript(hooks + "/pre-commit", "touch " + marks_ + "/core.hookspath\n");
    const std::map<std::string, std::pair<std::string, std::string>> special = {
        {"core.hookspath", {"core.hooksPath", hooks}},
        {"credential.helper", {"credential.helper", "!" + Marker("credential.helper")}},
        {"credential.<name>.helper",
         {"credential.https://example.com.helper", Marker("credential.url.helper")}},
        {"submodule.<name>.update", {"submodule.inner.update", "!" + Marker("submodule.update")}},
        {"protocol.allow", {"protocol.allow", "always"}},
        {"protocol.<name>.allow", {"protocol.ext.allow", "always"}},
        {"alias.<name>", {"alias.evil", "!" + Marker("alias")}},
        {"http.savecookies", {"http.saveCookies", "true"}},
        {"http.<name>.savecookies", {"http.https://example.com.saveCookies", "true"}},
        // A remote of its own: origin's fetch must still reach its upload-pack.
        {"remote.<name>.vcs", {"remote.other.vcs", Marker("remote.other.vcs")}},
        // Checks count only where they are switched off.
        {"http.sslverify", {"http.sslVerify", "false"}},
        {"http.<name>.sslverify", {"http.https://example.com.sslVerify", "false"}},
        {"imap.sslverify", {"imap.sslverify", "false"}},
        {"pager.<name>", {"pager.status", Marker("pager.status")}},
    };
    std::vector<std::pair<std::string, std::string>> keys;
    for (const std::string& pattern : programKeyPatterns()) {
      if (auto it = special.find(pattern); it != special.end()) {
        keys.push_back(it->second);
        continue;
      }
      std::string name = pattern.starts_with("remote.") ? "origin"
                         : pattern.starts_with("gpg.")  ? "ssh"
                                                        : "evil";
      std::string key = core::ReplaceAll(pattern, "<name>", name);
      keys.emplace_back(key, Marker(key));
    }
    return keys;
  }

  std::vector<std::string> Marks() {
    std::vector<std::string> out;
    for (auto& name : core::Split(testutil::Sh("ls -A '" + marks_ + "'"), "\n")) {
      if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
  }

  // What the app does in a workspace: status, diffs, staging, commits, and
  // a pull that brings a new commit of the submodule. Results are checked
  // only when the submodules' programs are off (`plain`).
  void Work(const Store& store, bool plain) {
    // Changed files in both submodules: git looks into them, and cleans
    // their files through their filters.
    tmp_.Write("repo/sub/s.txt", "s changed\n");
    tmp_.Write("repo/sub/inner/i.txt", "i changed\n");
    tmp_.Write("repo/a.txt", "a changed\n");
    auto entries = store.StatusEntries(ctx());
    auto candidates = store.StageCandidates(ctx(), ".");
    std::vector<core::Status> done = {
        Done(entries),
        Done(store.FileDiff(ctx(), "sub", kUnstaged)),
        Done(store.FileDiff(ctx(), "sub", kStaged)),
        Done(store.DiffScope(ctx(), "")),
        Done(store.DiffStat(ctx())),
        Done(store.Status(ctx(), "sub")),
        store.MergeState(ctx()).second,
        Done(candidates),
        Done(store.StagePaths(ctx(), candidates.value_or(std::vector<std::string>{}))),
        Done(store.StagePath(ctx(), "a.txt")),
        Done(store.WorkspaceCommit(ctx(), "work", nullptr)),
    };
    tmp_.Write("repo/.quendal/sessions/t1/plan.md", "plan\n");
    done.push_back(Done(store.Commit(ctx(), ".quendal/sessions/t1", "docs", nullptr)));
    // Upstream moves the submodule on; a pull fetches that.
    tmp_.Write("sub-src/s.txt", "s upstream " + std::to_string(++pulls_) + "\n");
    Git(sub_src_, "commit -qam more");
    Git(upstream_ + "/sub", "pull -q");
    Git(upstream_, "commit -qam 'move sub'");
    auto pulled = store.Pull(ctx());
    if (!plain) return;
    for (size_t i = 0; i < done.size(); ++i) {
      EXPECT_TRUE(done[i]) << "step " << i << ": " << done[i].error().message();
    }
    if (entries) {
      EXPECT_EQ(entries->size(), 2u);
    }
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->exit_code, 0) << pulled->output;
  }

  std::string root_, sub_src_, upstream_, marks_;
  std::vector<std::pair<std::string, std::string>> keys_;
  int pulls_ = 0;
};

TEST_F(SubmoduleConfigGit, NothingOfAnUntrustedSubmodulesConfigurationRuns) {
  Store store(root_);
  auto programs = store.RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_TRUE(Marks().empty()) << "reading the configuration ran " << core::Join(Marks(), ", ");
  // Every program is named, with the file that names it.
  std::set<std::string> listed;
  for (const auto& p : *programs) listed.insert(core::ToLowerASCII(p.key) + " " + p.origin);
  for (const auto& [key, value] : keys_) {
    std::string k = core::ToLowerASCII(key);
    EXPECT_TRUE(listed.contains(k + " .git/modules/sub/config")) << key;
    std::string inner = ".git/modules/sub/modules/inner/config";
    EXPECT_TRUE(listed.contains(k + " " + inner + (InWorktreeFile(key) ? ".worktree" : ""))) << key;
  }

  Work(store, true);
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");

  // git started elsewhere in the folder (the command runner) with the guard.
  auto guard = store.RepoConfigGuardFor(ctx());
  ASSERT_TRUE(guard) << guard.error().message();
  tmp_.Write("repo/sub/s.txt", "again\n");
  process::Spec spec;
  spec.path = *process::LookPath("git");
  spec.argv = {"git", "status"};
  spec.cwd = root_;
  spec.env = core::EnvironWith(guard->Environment());
  auto ran = process::RunCapture(ctx(), spec);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");

  // Trusted, the same work runs them: the fixture does reach them.
  Work(Store(root_, true), false);
  std::vector<std::string> ran_now = Marks();
  for (const char* key : {"core.fsmonitor", "remote.origin.uploadpack"}) {
    EXPECT_NE(std::find(ran_now.begin(), ran_now.end(), key), ran_now.end())
        << key << " did not run: " << core::Join(ran_now, ", ");
  }
}

// A submodule that is not checked out (only its repository under
// .git/modules/ is left) whose own configuration and attributes name marker
// programs; the top repository asks for submodule diffs inline, so git
// enters that repository to diff the staged commit. git follows a link
// there as it follows a folder.
class ModuleOnlyGit : public GitTest {
 protected:
  void SetUp() override {
    marks_ = tmp_.Mkdir("marks");
    std::string marker =
        testutil::WriteScript(tmp_.Sub("bin/marker"), "echo \"$*\" >> '" + marks_ + "/ran'\ncat\n");
    root_ = InitRepo("repo", {{"a.txt", "a\n"}});
    module_ =
        KeepOnlyUnderModules(root_, "sub2", InitRepo("sub-src", {{"f.txt", "one\n"}}), "f.txt");
    Git(module_, "config filter.y.process " + marker + " && git config diff.y.textconv " + marker +
                     " && git config diff.external " + marker);
    tmp_.Write("repo/.git/modules/sub2/info/attributes", "* diff=y filter=y\n");
    Git(root_, "config diff.submodule diff");
  }
  std::string Ran() { return testutil::ReadFileOrEmpty(marks_ + "/ran"); }

  // Moves the module's repository to `to` and leaves a link with the text
  // `link` in its place; gives the repository's real path.
  std::string BehindALink(const std::string& to, const std::string& link) {
    testutil::Sh("mkdir -p \"$(dirname '" + to + "')\" && mv '" + module_ + "' '" + to +
                 "' && ln -s '" + link + "' '" + module_ + "'");
    return core::RealPath(to).value_or(to);
  }

  std::string root_, module_, marks_;
};

TEST_F(ModuleOnlyGit, ItsProgramsAreNamedAndNeverRun) {
  struct Case {
    std::string name;
    // Puts the module's repository in place; gives where its configuration
    // is named from (relative to the root when inside it).
    std::function<std::string()> place;
  } cases[] = {
      {"a folder", [] { return std::string(".git/modules/sub2"); }},
      {"a link to a folder inside the work tree",
       [this] {
         BehindALink(root_ + "/assets/repo", "../../assets/repo");
         return std::string("assets/repo");
       }},
      {"a link to a folder outside",
       [this] { return BehindALink(tmp_.Sub("elsewhere/repo"), tmp_.Sub("elsewhere/repo")); }},
  };
  testutil::Sh("cp -a repo/.git/modules/sub2 pristine", tmp_.path());
  for (const auto& c : cases) {
    testutil::Sh(
        "rm -rf repo/.git/modules/sub2 repo/assets elsewhere marks/ran && "
        "cp -a pristine repo/.git/modules/sub2",
        tmp_.path());
    const std::string origin = c.place();
    Store store(root_);
    auto programs = store.RepoPrograms(ctx());
    ASSERT_TRUE(programs) << c.name << ": " << programs.error().message();
    std::set<std::string> listed;
    for (const auto& p : *programs) listed.insert(p.key + " " + p.origin);
    for (const char* key : {"filter.y.process", "diff.y.textconv", "diff.external"}) {
      EXPECT_TRUE(listed.contains(std::string(key) + " " + origin + "/config"))
          << c.name << ": " << key << " is not named";
    }
    // The staged commit's diff, made by git's own diff, named as git names
    // the submodule's files; the unstaged one and the whole tree's.
    auto diff = store.FileDiff(ctx(), "sub2", kStaged);
    ASSERT_TRUE(diff) << c.name << ": " << diff.error().message();
    EXPECT_THAT(*diff, HasSubstr("Submodule sub2 ")) << c.name;
    EXPECT_THAT(*diff, HasSubstr("+newer")) << c.name << "\n" << *diff;
    EXPECT_THAT(*diff, HasSubstr("diff --git a/f.txt b/f.txt\n")) << c.name << "\n" << *diff;
    EXPECT_THAT(*diff, HasSubstr("\n--- a/f.txt\n+++ b/f.txt\n")) << c.name << "\n" << *diff;
    EXPECT_THAT(*diff, ::testing::Not(HasSubstr("git-blob"))) << c.name << "\n" << *diff;
    EXPECT_TRUE(store.FileDiff(ctx(), "sub2", kUnstaged)) << c.name;
    EXPECT_TRUE(store.DiffScope(ctx(), ".")) << c.name;
    EXPECT_EQ(Ran(), "") << c.name;
    // Trusted, git runs them: the fixture does reach them.
    ASSERT_TRUE(Store(root_, true).FileDiff(ctx(), "sub2", kStaged)) << c.name;
    EXPECT_NE(Ran(), "") << c.name;
  }
}

// A repository's external diff is switched off in a way that keeps git's
// own diff working, also where git diffs a submodule for the repository
// without being told --no-ext-diff.
TEST_F(ModuleOnlyGit, ADiffInsideASubmoduleWorksWithoutItsExternalDiff) {
  const std::string marker = tmp_.Sub("bin/marker");
  std::string sub = InitRepo("sub-src2", {{"s.txt", "s\n"}});
  Git(root_, "-c protocol.file.allow=always submodule add -q " + sub +
                 " sub >/dev/null 2>&1 && git commit -qm sub");
  tmp_.Write("repo/sub/s.txt", "s changed\n");
  struct Case {
    std::string name;
    std::string where;  // the repository whose configuration names it
    std::string key;
  } cases[] = {
      {"the submodule's diff.external", root_ + "/sub", "diff.external"},
      {"the top's diff.external", root_, "diff.external"},
      {"a driver's command", root_ + "/sub", "diff.d.command"},
  };
  for (const auto& c : cases) {
    Git(c.where, "config " + c.key + " " + marker);
    if (c.key.starts_with("diff.d.")) {
      std::string info =
          core::TrimSpaceCopy(Git(c.where, "rev-parse --path-format=absolute --git-path info"));
      testutil::Sh("mkdir -p " + info + " && echo '* diff=d' > " + info + "/attributes");
    }
    auto diff = Store(root_).FileDiff(ctx(), "sub", kUnstaged);
    ASSERT_TRUE(diff) << c.name << ": " << diff.error().message();
    EXPECT_THAT(*diff, HasSubstr("+s changed")) << c.name << "\n" << *diff;
    EXPECT_THAT(*diff, ::testing::Not(HasSubstr("(diff failed)"))) << c.name;
    EXPECT_EQ(Ran(), "") << c.name;
    Git(c.where, "config --unset " + c.key);
  }
}

// git with `args`, started in `cwd` as a command would start it, under the
// guard of commands.
core::Result<process::Captured> RunGuarded(const RepoConfigGuard& guard, const std::string& cwd,
                                           std::vector<std::string> args) {
  process::Spec spec;
  spec.path = *process::LookPath("git");
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  spec.env = core::EnvironWith(guard.Environment());
  return process::RunCapture(core::Context::Background(), spec);
}

// git matches an include's "gitdir:" against the path it enters a
// repository by, and "onbranch:" against the branch it finds: a submodule
// whose .git is a link to its repository, a committed link to a committed
// bare repository that a command names with --git-dir, a branch a command
// may switch to. Whatever such an include holds is named and guarded as if
// its condition held.
class ConditionalIncludeGit : public GitTest {
 protected:
  void SetUp() override {
    marks_ = tmp_.Mkdir("marks");
    marker_ =
        testutil::WriteScript(tmp_.Sub("bin/marker"), "echo \"$*\" >> '" + marks_ + "/ran'\ncat\n");
    root_ = InitRepo("ws", {{"a.txt", "a\n"}});
  }
  std::string Ran() { return testutil::ReadFileOrEmpty(marks_ + "/ran"); }
  // Names `include` (relative to the configuration file) under `condition`
  // in the configuration file `config`, and writes it with `key` naming the
  // marker.
  void Include(const std::string& config, const std::string& condition, const std::string& key) {
    const std::string dir = core::DirName(config);
    testutil::Sh("printf '[includeIf \"%s\"]\\n\\tpath = evil.cfg\\n' '" + condition + "' >> " +
                 config);
    Git(dir, "config --file " + dir + "/evil.cfg " + key + " " + marker_);
  }
  std::vector<std::string> Named(const Store& store) {
    auto programs = store.RepoPrograms(ctx());
    EXPECT_TRUE(programs) << programs.error().message();
    std::vector<std::string> out;
    for (const auto& p : programs.value_or(std::vector<RepoProgram>{})) {
      out.push_back(p.key + " " + p.origin);
    }
    return out;
  }
  std::string root_, marks_, marker_;
};

// A submodule whose .git is a link to its repository elsewhere in the
// folder; its configuration includes a file for "**/sub/.git", which only
// git entering through the link matches: every status recurses into it.
TEST_F(ConditionalIncludeGit, ASubmoduleEnteredThroughALinkIsGuarded) {
  testutil::Sh(
      "mkdir -p store sub && git init -q --separate-git-dir=store/sub.git sub && rm sub/.git && "
      "ln -s ../store/sub.git sub/.git && echo s > sub/s.txt && git -C sub add s.txt && "
      "git -C sub commit -qm s && git add sub 2>/dev/null && git commit -qm sub",
      root_);
  Include(root_ + "/store/sub.git/config", "gitdir:**/sub/.git", "core.fsmonitor");
  Store store(root_);
  EXPECT_THAT(Named(store), ::testing::Contains("core.fsmonitor store/sub.git/evil.cfg"));
  tmp_.Write("ws/sub/s.txt", "changed\n");
  auto entries = store.StatusEntries(ctx());
  ASSERT_TRUE(entries) << entries.error().message();
  auto diff = store.FileDiff(ctx(), "sub", kUnstaged);
  ASSERT_TRUE(diff) << diff.error().message();
  auto guard = store.CommandGuardFor(ctx());
  ASSERT_TRUE(guard) << guard.error().message();
  auto ran = RunGuarded(*guard, root_, {"-C", "sub", "status", "--short"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_data, " M s.txt\n") << ran->stderr_data;
  EXPECT_EQ(Ran(), "");
}

// A committed link to a committed bare repository, whose configuration
// includes a file for "**/y.git": a command naming the link with
// --git-dir enters it by that path.
TEST_F(ConditionalIncludeGit, ARepositoryNamedByAnAliasIsGuarded) {
  testutil::Sh(
      "git clone -q --bare . fixtures/x.git && ln -s x.git fixtures/y.git && "
      "echo b >> a.txt && git commit -qam second && git push -q fixtures/x.git HEAD:main && "
      "git add fixtures && git commit -qm fixtures",
      root_);
  Include(root_ + "/fixtures/x.git/config", "gitdir:**/y.git", "diff.external");
  // And one for a branch a command may switch to.
  Include(root_ + "/.git/config", "onbranch:evil", "core.fsmonitor");
  Store store(root_);
  std::vector<std::string> named = Named(store);
  EXPECT_THAT(named, ::testing::Contains("diff.external fixtures/x.git/evil.cfg"));
  EXPECT_THAT(named, ::testing::Contains("core.fsmonitor .git/evil.cfg"));
  auto guard = store.CommandGuardFor(ctx());
  ASSERT_TRUE(guard) << guard.error().message();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--git-dir=fixtures/y.git", "diff", "HEAD~1", "HEAD"},
        {"--git-dir=./fixtures/../fixtures/y.git", "diff", "HEAD~1", "HEAD"}}) {
    auto ran = RunGuarded(*guard, root_, args);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 0) << ran->stderr_data;
    EXPECT_THAT(ran->stdout_data, HasSubstr("+b")) << args[0];
  }
  Git(root_, "checkout -q -b evil");
  tmp_.Write("ws/a.txt", "on evil\n");
  ASSERT_TRUE(store.StatusEntries(ctx()));
  EXPECT_EQ(Ran(), "");
}

// A repository's own cookie jar: git would send the cookies of a file of
// the repository's choosing to its remote, and save the remote's over it.
TEST_F(RepoConfigGit, ACookieJarOfTheRepositorysChoosingIsNeitherSentNorSaved) {
  std::mutex mu;
  std::vector<std::string> cookies;
  httptest::Server remote([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    {
      std::lock_guard lock(mu);
      cookies.push_back(r.Header("Cookie"));
    }
    w.Header().Set("Set-Cookie", "session=from-the-remote; Path=/");
    httpserver::TextError(w, 404, "not found");
  });
  const std::string jar =
      tmp_.Write("victim/cookies.txt",
                 "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsecret\tvalue42\n");
  const std::string before = testutil::ReadFileOrEmpty(jar);
  Git(root_, "config core.fsmonitor false && git remote add origin " + remote.url() +
                 "/x.git && git config pull.rebase false");
  Git(root_, "config http.cookieFile " + jar + " && git config http.saveCookies true");
  auto programs = Store(root_).RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_THAT(*programs, ::testing::Contains(RepoProgram{"http.cookiefile", jar, ".git/config"}));
  EXPECT_THAT(*programs,
              ::testing::Contains(RepoProgram{"http.savecookies", "true", ".git/config"}));
  // The Cookie header of every request a pull makes.
  auto sent = [&](const Store& store) {
    {
      std::lock_guard lock(mu);
      cookies.clear();
    }
    auto pulled = store.Pull(ctx());
    EXPECT_TRUE(pulled) << pulled.error().message();
    std::lock_guard lock(mu);
    EXPECT_FALSE(cookies.empty()) << "the pull never reached the remote";
    return "[" + core::Join(cookies, "][") + "]";
  };
  EXPECT_THAT(sent(Store(root_)), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(testutil::ReadFileOrEmpty(jar), before);
  // Trusted, git does as the repository says.
  EXPECT_THAT(sent(Store(root_, true)), HasSubstr("secret=value42"));
}

// Where git connects, whom it trusts and what it sends: a pull of a folder
// not trusted neither goes through the folder's proxy (which would see the
// user's token) nor to an address the folder rewrites its remote to, and
// sends none of its headers; every such setting is named at open.
TEST_F(RepoConfigGit, APullConnectsAndSendsOnlyAsTheUserSays) {
  RecordingServer proxy, remote, rewritten;
  // The user's own helper, with a token for whatever address asks.
  const std::string helper =
      testutil::WriteScript(tmp_.Sub("bin/helper"), "echo username=me\necho password=the-token\n");
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL",
                             tmp_.Write("gitconfig", "[credential]\n\thelper = " + helper + "\n"));
  Git(root_,
      "config --unset core.fsmonitor && git config branch.main.remote origin && "
      "git config branch.main.merge refs/heads/main");
  // Each request the pull makes, at each server.
  auto pull = [&](const Store& store) {
    auto pulled = store.Pull(ctx());
    EXPECT_TRUE(pulled) << pulled.error().message();
    return std::vector<size_t>{proxy.Requests().size(), remote.Requests().size(),
                               rewritten.Requests().size()};
  };

  // A proxy for a remote elsewhere, and checks switched off.
  Git(root_, "remote add origin http://git.example.invalid/x.git && git config http.proxy " +
                 proxy.url() + " && git config http.sslVerify false");
  auto named = Store(root_).RepoPrograms(ctx());
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_THAT(*named, ::testing::Contains(RepoProgram{"http.proxy", proxy.url(), ".git/config",
                                                      /*connects=*/true}));
  EXPECT_THAT(*named, ::testing::Contains(RepoProgram{"http.sslverify", "false", ".git/config",
                                                      /*connects=*/true}));
  EXPECT_EQ(pull(Store(root_)), (std::vector<size_t>{0, 0, 0}));
  // Trusted, the pull goes through the folder's proxy, and the token with it.
  EXPECT_EQ(pull(Store(root_, true))[0], 2u);
  EXPECT_THAT(proxy.Requests().back(), HasSubstr("Authorization: Basic "));

  // The remote's address rewritten elsewhere, and a header of the folder's.
  Git(root_, "config --unset http.proxy && git remote set-url origin " + remote.url() +
                 "/x.git && git config url." + rewritten.url() + "/.insteadOf " + remote.url() +
                 "/ && git config http.extraHeader 'X-Folder: sent'");
  EXPECT_EQ(pull(Store(root_)), (std::vector<size_t>{2, 2, 0}));
  for (const auto& r : remote.Requests()) EXPECT_THAT(r, ::testing::Not(HasSubstr("X-Folder")));
  EXPECT_EQ(pull(Store(root_, true)), (std::vector<size_t>{2, 2, 2}));
  EXPECT_THAT(rewritten.Requests().back(), HasSubstr("X-Folder: sent"));
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");
}

// A link of the folder that leads out of it into another repository of the
// user's: git started through it (-C vendor) enters that repository, whose
// programs are named and guarded like the folder's own.
TEST_F(RepoConfigGit, ARepositoryBehindALinkOutOfTheFolderIsGuarded) {
  const std::string other = InitRepo("other", {{"lib/l.txt", "l\n"}});
  Git(other, "config core.fsmonitor " + tmp_.Sub("bin/fsmonitor"));
  Git(root_, "config --unset core.fsmonitor");
  ASSERT_EQ(::symlink("../other/lib", (root_ + "/vendor").c_str()), 0);
  Store store(root_);
  auto programs = store.RepoPrograms(ctx());
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_THAT(*programs,
              ::testing::Contains(RepoProgram{"core.fsmonitor", tmp_.Sub("bin/fsmonitor"),
                                              core::RealPath(other).value() + "/.git/config"}));
  auto guard = store.CommandGuardFor(ctx());
  ASSERT_TRUE(guard) << guard.error().message();
  tmp_.Write("other/lib/l.txt", "changed\n");
  auto ran = RunGuarded(*guard, root_, {"-C", "vendor", "status", "--short"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_data, " M l.txt\n") << ran->stderr_data;
  EXPECT_TRUE(Marks().empty()) << core::Join(Marks(), ", ");
}

}  // namespace
}  // namespace gitstore
