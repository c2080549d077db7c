/*
 * Tests the repair of a Dockerfile from its parts up to the whole exchange with a model. The first
 * two tests call the fence stripping and the prompt's project context directly. The others run the
 * provisioner against a fake model server: a reply is queued, the repair is called, then both its
 * result and the request the server recorded are checked. Replies must be queued before the call
 * that uses them, and requests are looked up by their position within the one test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/quendaldesktop/deployments/testing.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

using namespace std::chrono_literals;

// Covers a reply without a fence, fences with and without a language tag, one with no line break,
// an empty one and one that was never closed.
TEST(DockerfileFixTest, StripCodeFence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  FROM x\nRUN y  ", "FROM x\nRUN y"},
      {"```dockerfile\nFROM x\nRUN y\n```", "FROM x\nRUN y"},
      {"```\nFROM x\n```  \n", "FROM x"},
      {"```FROM x```", "```FROM x"},
      {"```\n```", ""},
      {"```dockerfile\nFROM x", "FROM x"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripCodeFence(c.in), c.want) << c.in;
}

TEST(DockerfileFixTest, ManifestContext) {
  testutil::TempDir dir;
  // The 70 files, the folder, the three manifests and the link make 75 visible entries, enough to
  // pass the limit of 60.
  for (int i = 0; i < 70; ++i) dir.Write("app/f" + std::to_string(100 + i) + ".txt", "");
  dir.Mkdir("app/f100-dir");
  dir.Write("app/.hidden", "");
  dir.Write("app/pnpm-lock.yaml", std::string(50000, 'l'));
  // Holds only white space: it shows up in the listing but gets no section of its own.
  dir.Write("app/Makefile", "  \n");
  dir.Write("app/go.mod", "module app\n");
  testutil::TempDir elsewhere;
  std::string outside = elsewhere.Write("package.json", "{\"secret\":1}");
  // A manifest that is a link out of the workspace: its content must not reach the prompt, which
  // the search for "secret" below confirms.
  ASSERT_EQ(::symlink(outside.c_str(), dir.Sub("app/package.json").c_str()), 0);

  std::string text = dockerfileManifestContext(dir.path(), dir.Sub("app"));
  // The first empty line ends the listing; both newlines are kept so that `rest` starts exactly at
  // the first manifest.
  std::string listing = text.substr(0, text.find("\n\n") + 2);
  auto lines = core::Split(listing, "\n");
  ASSERT_EQ(lines.size(), 64u);  // header, 60 entries, dots, blank, rest
  EXPECT_EQ(lines[0], "Directory listing:");
  // Entries come in byte order: "M" sorts before "f", and "f100-dir" before "f100.txt" because "-"
  // is below ".".
  EXPECT_EQ(lines[1], "- Makefile");
  EXPECT_EQ(lines[2], "- f100-dir/");
  EXPECT_EQ(lines[3], "- f100.txt");
  // Index 0 is the header and 1 to 60 are the entries, so the dots stand at 61.
  EXPECT_EQ(lines[61], "- ...");
  EXPECT_EQ(listing.find(".hidden"), std::string::npos);
  // The listing comes first, then the manifests in their fixed order.
  std::string rest = text.substr(listing.size());
  // The order is that of the manifest table, not of the alphabet: go.mod would sort before
  // pnpm-lock.yaml.
  EXPECT_EQ(rest, "=== pnpm-lock.yaml ===\n" + std::string(4000, 'l') +
                      "\n... (truncated)\n\n=== go.mod ===\nmodule app\n\n\n");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  // A folder that cannot be listed has no listing part.
  EXPECT_EQ(dockerfileManifestContext(dir.path(), dir.Sub("missing")), "");
}

class FixTest : public ::testing::Test {
 protected:
  // Makes a new provisioner at each call, while the fake server is shared, so its recorded
  // requests add up over a test.
  LocalProvisioner Prov() {
    auto agent = testing::FakeAgent(*fake_);
    return NewLocalProvisioner(dir_.path(), store_).WithAgentResolver([agent](auto&) {
      return core::Result<std::shared_ptr<agents::Agent>>(agent);
    });
  }
  std::string UserMessage(size_t i = 0) {
    // Message 0 is the system prompt and message 1 the user's. at() throws when fewer requests
    // were made.
    return fake_->Requests().at(i).json["messages"][1]["content"].get<std::string>();
  }

  // The order of the members matters: they are initialised from top to bottom, and both the store
  // and the Dockerfile need the temporary folder to exist.
  testutil::TempDir dir_;
  std::shared_ptr<Store> store_ = NewStore(dir_.path());
  std::unique_ptr<fakemodel::Server> fake_ = std::move(*fakemodel::Server::Start());
  std::string dockerfile_ = dir_.Write("web/Dockerfile", "\n FROM node:20\nRUN npm ci\n");
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(FixTest, PromptAndReplies) {
  // 4 + 6000 + 3996 + 4 bytes. The last 4000 are the run of "t" and "TAIL", so the cut falls
  // exactly between the "e" and the "t" run.
  std::string long_error = "HEAD" + std::string(6000, 'e') + std::string(3996, 't') + "TAIL";
  fake_->Push(fakemodel::Text("```dockerfile\nFROM node:20\nRUN corepack enable\n```"));
  auto fixed = Prov().fixDockerfileWithAI(ctx_, dockerfile_, "", 0, long_error);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_EQ(*fixed, "FROM node:20\nRUN corepack enable\n");

  auto req = fake_->Requests().at(0);
  // The request sets no limit on the length of the reply.
  EXPECT_FALSE(req.json.contains("max_tokens"));
  EXPECT_EQ(req.json["messages"][0]["content"],
            "You are an expert platform engineer. You repair Dockerfiles so they build and run "
            "locally with Docker or Podman. You output ONLY a corrected Dockerfile — no prose, no "
            "markdown fences.");
  std::string user = UserMessage();
  // The Dockerfile on disk starts with a newline and a space; in the prompt it is trimmed. "Rules
  // to honour" follows it directly, because an empty language adds no line.
  EXPECT_NE(user.find("BUILD ERROR:\n" + std::string(3996, 't') +
                      "TAIL\n\nCURRENT DOCKERFILE:\n"
                      "FROM node:20\nRUN npm ci\n\nRules to honour while fixing:\n- Detect the "
                      "package manager"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("HEAD"), std::string::npos);
  EXPECT_EQ(user.find("Primary language"), std::string::npos);
  // A port of 0 was passed, hence 3000. The folder holds nothing but the Dockerfile, so the
  // context is the listing alone.
  EXPECT_NE(user.find("to copy source.\n- The app must listen on the PORT env var (default 3000) "
                      "and EXPOSE 3000.\n\nProject files for context:\nDirectory listing:\n- "
                      "Dockerfile\n\n\nOutput ONLY the corrected Dockerfile contents. No "
                      "explanations, no markdown code fences."),
            std::string::npos)
      << user;

  struct Case {
    std::string name, reply, want, want_error;
  } cases[] = {
      {"prose", "I would change the base image.", "", "AI reply was not a valid Dockerfile"},
      {"lower case", "from node:22\nrun npm ci", "from node:22\nrun npm ci\n", ""},
      {"FROM and a tab", "FROM\tnode", "FROM\tnode\n", ""},
      {"prose with FROM in it", "Change the image FROM node:18 to node:20.", "",
       "AI reply was not a valid Dockerfile"},
      {"a Dockerfile after prose", "Here it is:\nFROM node:22\n", "",
       "AI reply was not a valid Dockerfile"},
  };
  // One reply is queued for each call. Accepted replies keep their letter case and gain just the
  // final newline.
  for (const auto& c : cases) {
    fake_->Push(fakemodel::Text(c.reply));
    auto got = Prov().fixDockerfileWithAI(ctx_, dockerfile_, "node", 8080, "err");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
  // Request 0 came from the call at the top of this test, so 1 is the first of the cases.
  EXPECT_NE(UserMessage(1).find("Primary language/runtime: node.\n"), std::string::npos);
  EXPECT_NE(UserMessage(1).find("(default 8080) and EXPOSE 8080."), std::string::npos);
}

TEST_F(FixTest, Failures) {
  // Built without an agent resolver, so the call stops before it reads the Dockerfile.
  auto no_agent = NewLocalProvisioner(dir_.path(), store_)
                      .fixDockerfileWithAI(ctx_, dockerfile_, "go", 80, "err");
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().message(), "no agent configured");

  // White space alone counts as empty, though the file itself can be read.
  dir_.Write("blank/Dockerfile", " \n\t\n");
  auto blank = Prov().fixDockerfileWithAI(ctx_, dir_.Sub("blank/Dockerfile"), "go", 80, "err");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Dockerfile is empty");

  auto missing = Prov().fixDockerfileWithAI(ctx_, dir_.Sub("none/Dockerfile"), "go", 80, "err");
  ASSERT_FALSE(missing);
  // The message is searched rather than compared whole, as the system's error text is just a part
  // of it.
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);

  fake_->Push(fakemodel::Status(500, R"({"error":{"message":"model crashed"}})"));
  auto failed = Prov().fixDockerfileWithAI(ctx_, dockerfile_, "go", 80, "err");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("model crashed"), std::string::npos);
  // Of the four calls in this test only the last got as far as the model, and it asked once.
  EXPECT_EQ(fake_->RequestCount(), 1u);  // never retried
}

}  // namespace
}  // namespace quendaldesktop::deployments
