/*
 * Runs three functions over Dockerfile text or build output, each against its own table of inputs
 * and expected results. The functions take plain strings, so no container tool, file or network is
 * needed. One table checks which texts pass as a Dockerfile and what the refusal says. The other
 * two pin answers that provisioner.cc acts on: whether a failed build is worth a repair, and which
 * mounts the user is asked about before a build. The tables share no state, so a new case is just
 * one more row.
 */
#include "internal/quendaldesktop/deployments/dockerfile.h"

#include <gtest/gtest.h>

namespace quendaldesktop::deployments {
namespace {

// Accepted texts come first, refused ones after. The heredoc row passes although its body holds
// "this is not an instruction", because lines up to the closing EOF are not judged. In "ARG then
// RUN" the ARG may stand before FROM, so the error names RUN as the first instruction.
TEST(CheckDockerfile, Table) {
  struct Case {
    std::string name, text, want_error;  // "" when the text is a Dockerfile
  } cases[] = {
      {"plain", "FROM node:20\nCOPY . .\nRUN npm ci\nCMD [\"npm\", \"start\"]\n", ""},
      {"lower case, tab, CRLF", "from\tnode:20 as build\r\nrun npm ci\r\n", ""},
      {"ARG before FROM", "ARG BASE=node:20\nARG TAG\nFROM ${BASE} AS app\nEXPOSE 3000", ""},
      {"platform flag and digest",
       "FROM --platform=$BUILDPLATFORM node@sha256:abc AS deps\nFROM deps\n", ""},
      {"directives, comments and blanks",
       "# syntax=docker/dockerfile:1\n\n# base\nFROM alpine\n\n# done\n", ""},
      {"continuations with comments and blank lines",
       "FROM alpine\nRUN apk add \\\n    # the compiler\n    gcc \\\n\n    make\nENV A=1 \\\n  "
       "B=2\n",
       ""},
      {"backtick escape", "# escape=`\nFROM alpine\nRUN echo a `\n  b\n", ""},
      {"heredoc", "FROM alpine\nRUN <<EOF\nset -e\nthis is not an instruction\nEOF\nCMD [\"sh\"]\n",
       ""},
      {"indented heredoc with quotes",
       "FROM alpine\nCOPY <<-'END' /app/conf\n\tkey: value\n\tEND\nUSER app\n", ""},
      {"FROM continued on the next line", "FROM \\\n  node:20\nRUN true\n", ""},

      {"prose", "I would change the base image.", R"(line 1 "I would change the base image." is)"},
      {"prose before the file", "Here is the fixed Dockerfile:\nFROM node:20\n", "line 1"},
      {"prose after the file", "FROM node:20\nRUN npm ci\nThis should fix the network error.\n",
       "line 3"},
      {"prose that opens with From", "From the log, the registry was unreachable.",
       "is not a valid FROM"},
      {"FROM alone", "FROM\n", "is not a valid FROM"},
      {"fence left over", "```\nFROM node:20\n```", "line 1"},
      {"RUN first", "RUN npm ci\nFROM node:20\n", "the first instruction is RUN, not FROM"},
      {"ARG then RUN", "ARG X=1\nRUN echo\n", "the first instruction is RUN, not FROM"},
      {"bad ARG", "ARG the version\nFROM node\n", "is not a valid ARG"},
      {"empty", "", "no FROM instruction"},
      {"comments only", "# nothing\n\n", "no FROM instruction"},
      {"heredoc never closed", "FROM alpine\nRUN <<EOF\necho hi\n", "heredoc EOF is not closed"},
  };
  for (const auto& c : cases) {
    auto st = CheckDockerfile(c.text);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is read only
      // when there is an error.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    // ASSERT rather than EXPECT: the next check reads st.error(), which needs a failed result. A
    // text wrongly accepted therefore ends the test, and later rows do not run.
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want_error), std::string::npos)
        << c.name << ": " << st.error().message();
  }
}

// A non-empty answer makes buildAttempts give up before any repair, so a fault of the Dockerfile
// must yield "". Shared words do not decide: "npm ERR!" opens both a network row and the missing
// script row. The first row holds a failed host lookup, yet counts as pulling a base image, not as
// network.
TEST(BuildFailureOutsideDockerfile, Table) {
  struct Case {
    // Compared whole, since provisioner.cc puts this reason into the warning the user reads.
    std::string output, want;
  } cases[] = {
      {"Error: creating build container: initializing source docker://node:20: pinging container "
       "registry registry-1.docker.io: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
       "registry-1.docker.io: no such host",
       "pulling a base image"},
      {"ERROR: failed to solve: node:20: failed to resolve source metadata for "
       "docker.io/library/node:20",
       "pulling a base image"},
      {"pull access denied for privateimage, repository does not exist or may require 'docker "
       "login'",
       "pulling a base image"},
      {"toomanyrequests: You have reached your pull rate limit.", "pulling a base image"},
      {"npm ERR! code ENOTFOUND\nnpm ERR! network request to https://registry.npmjs.org failed",
       "network"},
      {"Temporary failure resolving 'deb.debian.org'", "network"},
      {"Could not resolve host: github.com", "network"},
      {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
       "running?",
       "container engine"},
      {"crun: setrlimit `RLIMIT_NPROC`: Operation not permitted: OCI permission denied",
       "container engine"},
      {"write /var/lib/containers/storage/x: no space left on device", "container engine"},
      // The Dockerfile's own faults.
      {"npm ERR! missing script: build", ""},
      {"COPY failed: file not found in build context or excluded by .dockerignore: stat "
       "package-lock.json",
       ""},
      {"Error: building at STEP \"RUN pnpm install --frozen-lockfile\": exit status 1", ""},
      {"dockerfile parse error on line 3: unknown instruction: FORM", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildFailureOutsideDockerfile(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace quendaldesktop::deployments

namespace quendaldesktop::deployments {
namespace {

// What a Dockerfile mounts with a source of its choosing, as the build
// runs it: continuations joined, comments and heredoc bodies skipped,
// ONBUILD triggers counted, tmpfs, secret and ssh left out unless a
// variable may change them.
TEST(DockerfileMounts, Table) {
  struct Case {
    std::string text;
    // The flag's value as written, without "--mount=". mountsQuestionOf hashes these strings into
    // the confirm key, so a change in their spelling makes an earlier yes stop matching. An empty
    // list means no question is asked.
    std::vector<std::string> mounts;
  } cases[] = {
      {"FROM a\nRUN make\n", {}},
      {"FROM a\nRUN --mount=type=bind,source=.,target=/c,rw make\n",
       {"type=bind,source=.,target=/c,rw"}},
      {"FROM a\nRUN --mount=target=/c make\n", {"target=/c"}},  // bind by default
      {"FROM a\nrun --MOUNT=type=cache,target=/c make\n", {"type=cache,target=/c"}},
      {"FROM a\nRUN --network=none \\\n  --mount=type=bind,from=s,source=/l,target=/h \\\n  cat\n",
       {"type=bind,from=s,source=/l,target=/h"}},
      {"FROM a\nRUN --mount=type=tmpfs,target=/t --mount=type=secret,id=x "
       "--mount=type=ssh make\n",
       {}},
      {"FROM a\nRUN --mount=type=$T,target=/t make\n", {"type=$T,target=/t"}},
      {"FROM a\n# RUN --mount=type=bind,source=/,target=/x\nRUN true\n", {}},
      {"FROM a\nRUN <<EOF\nRUN --mount=type=bind,source=/,target=/x\nEOF\n", {}},
      {"FROM a\nONBUILD RUN --mount=source=x,target=/y make\n", {"source=x,target=/y"}},
      {"FROM a\nRUN make --mount=type=bind,target=/x\n", {}},  // an argument, no flag
      {"FROM a\nRUN --mount=type=bind,target=/a true\nRUN --mount=type=bind,target=/a true\n",
       {"type=bind,target=/a"}},
      {"# escape=`\nFROM a\nRUN --mount=type=bind,target=/a `\n  true\n", {"type=bind,target=/a"}},
  };
  for (const auto& c : cases) {
    // Whole lists are compared, so extra entries fail too: two RUN lines with the same mount must
    // give one entry.
    EXPECT_EQ(DockerfileMounts(c.text), c.mounts) << c.text;
  }
}

}  // namespace
}  // namespace quendaldesktop::deployments
