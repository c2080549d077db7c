// Test support: an agent over the fake model server, and a stand-in container tool put first on the
// PATH. It records every call (arguments separated by \x1f, one call per line) and simulates build,
// run, inspect, port, logs, ps, stop and rm from files in its state folder (containers are made by
// run, even a failing one, with their labels, and removed by rm; a build keeps the ignore file it
// was given and a listing of its context). Tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments::testing {

// An agent that talks to a fake model server.
inline std::shared_ptr<agents::Agent> FakeAgent(const fakemodel::Server& server) {
  agents::Config c;
  c.name = "Fake";
  c.kind = "api";
  c.base_url = server.BaseURL();
  c.model = "m";
  return *agents::BuildWithTimeout("", std::chrono::seconds(30), c);
}

// A clock that moves on by `step` at each reading. As the health watch's
// clock it makes the watch a fixed number of polls (health_watch / step),
// however long each poll takes on a busy machine. Copies share the clock.
inline std::function<std::chrono::steady_clock::time_point()> PollClock(
    std::chrono::nanoseconds step) {
  auto readings = std::make_shared<std::atomic<int64_t>>(0);
  return [readings, step] {
    return std::chrono::steady_clock::time_point(step * readings->fetch_add(1));
  };
}

// Time limits of test pipelines: a health watch of 15 short polls, and
// limits only a hung tool reaches.
inline Timings FastTimings() {
  Timings t;
  t.health_poll = std::chrono::milliseconds(20);
  t.health_watch = 15 * t.health_poll;
  t.now = PollClock(t.health_poll);
  t.command_limit = std::chrono::seconds(60);
  t.cleanup_limit = std::chrono::seconds(60);
  return t;
}

class FakeRuntime {
 public:
  // Writes the tool as bin/<name> (and more names with AddTool) under dir.
  explicit FakeRuntime(const testutil::TempDir& dir, const std::string& name = "podman")
      : bin_(dir.Mkdir("fake-bin")), state_(dir.Mkdir("fake-state")) {
    AddTool(name);
  }

  void AddTool(const std::string& name) const {
    testutil::WriteScript(bin_ + "/" + name, R"SH(PATH=/usr/bin:/bin
state=')SH" + state_ + R"SH('
# One write per call: a call killed midway (its pipeline ended) leaves no
# half line for the next one to join.
line=$(for a in "$@"; do printf '%s\037' "$a"; done)
printf '%s\n' "$line" >> "$state/calls"
case "$1" in
build)
  # What the build was given to leave out, and the tool's environment.
  file=""; ignore=""; prev=""
  for a in "$@"; do
    case "$prev" in
    -f) file="$a" ;;
    --ignorefile) ignore="$a" ;;
    esac
    prev="$a"
  done
  [ -n "$ignore" ] || ignore="$file.dockerignore"
  cat "$ignore" > "$state/build_ignore" 2>/dev/null || rm -f "$state/build_ignore"
  echo "DOCKER_BUILDKIT=${DOCKER_BUILDKIT:-}" > "$state/build_env"
  # The context (the last argument) as the build saw it: every entry, links
  # with what they hold.
  ctx=""; for a in "$@"; do ctx="$a"; done
  printf '%s\n' "$ctx" > "$state/build_context_path"
  (cd "$ctx" && find . -mindepth 1 | sort | while read -r e; do
    if [ -L "$e" ]; then echo "$e -> $(readlink "$e")"; else echo "$e"; fi
  done) > "$state/build_context"
  # A step that writes through a read-write mount of the context.
  if [ -f "$state/build_scribble" ]; then echo scribbled >> "$ctx/$(cat "$state/build_scribble")"; fi
  # A file written while this build runs (the nth one), as a user would.
  count=$(( $(cat "$state/build_count" 2>/dev/null || echo 0) + 1 ))
  echo "$count" > "$state/build_count"
  if [ -f "$state/build_write_$count" ]; then
    cp "$state/build_write_$count.text" "$(cat "$state/build_write_$count")"
  fi
  n=$(cat "$state/build_failures" 2>/dev/null || echo 0)
  if [ "$n" -gt 0 ]; then
    echo $((n - 1)) > "$state/build_failures"
    echo "STEP 3/5: RUN npm ci"
    if [ -f "$state/build_flood" ]; then
      head -c "$(cat "$state/build_flood")" /dev/zero | tr '\000' 'x' >&2
      echo >&2
    fi
    if [ -f "$state/build_error" ]; then cat "$state/build_error" >&2; else
      echo "npm ERR! missing script: build" >&2
    fi
    exit 1
  fi
  echo "Successfully tagged $3"
  ;;
run)
  # Like podman, the container exists even when starting it fails.
  name=""; labels=""; env="["; sep=""; prev=""; publish=""
  for a in "$@"; do
    case "$prev" in
    --name) name="$a" ;;
    --label) labels="$labels label=$a" ;;
    -p) publish="$a" ;;
    # "-e NAME" takes the value from the tool's own environment, as podman
    # and docker do.
    -e) case "$a" in *=*) v="$a" ;; *) v="$a=$(printenv "$a")" ;; esac
        env="$env$sep\"$v\""; sep="," ;;
    # The variables file, read as the tools read it: one NAME=VALUE a line.
    --env-file) cp "$a" "$state/env-file-seen" 2>/dev/null
        stat -c %a "$a" > "$state/env-file-mode" 2>/dev/null
        while IFS= read -r v; do env="$env$sep\"$v\""; sep=","; done < "$a" ;;
    esac
    prev="$a"
  done
  echo "$name$labels" >> "$state/containers"
  echo "$env]" > "$state/env-$name"
  echo "0.0.0.0:${publish%%:*}" > "$state/port-$name"
  if [ -f "$state/run_error" ]; then cat "$state/run_error" >&2; exit 125; fi
  echo "cid-0123456789abcdef"
  ;;
inspect)
  if [ "$3" = '{{json .Config.Env}}' ]; then cat "$state/env-$4" 2>/dev/null || echo null; exit 0; fi
  # Who a container is: its id, image and whether it runs (each settable).
  case "$3" in
  *'{{.Id}}'*)
    if ! grep -q "^$4\( \|\$\)" "$state/containers" 2>/dev/null; then
      echo "Error: no such container $4" >&2; exit 125
    fi
    printf '%s\t%s\t%s\n' "$(cat "$state/id-$4" 2>/dev/null || echo "id-$4")" \
      "$(cat "$state/image-$4" 2>/dev/null || echo "image-of-$4")" \
      "$(cat "$state/running-$4" 2>/dev/null || echo true)"
    exit 0 ;;
  esac
  if [ -f "$state/inspect" ]; then
    head -n 1 "$state/inspect"
    if [ "$(wc -l < "$state/inspect")" -gt 1 ]; then sed -i '1d' "$state/inspect"; fi
  else
    echo "true 0 0"
  fi
  ;;
port)
  cat "$state/port-$2" 2>/dev/null || { echo "no port of $2" >&2; exit 1; }
  ;;
logs)
  if [ -f "$state/logs" ]; then cat "$state/logs"; exit 0; fi
  echo "log out line"
  echo "log err line" >&2
  ;;
rm)
  if [ -f "$state/rm_error" ]; then cat "$state/rm_error" >&2; exit 1; fi
  [ -f "$state/containers" ] && sed -i "/^$3 /d" "$state/containers"
  ;;
version)
  # The version the tool tells, when a test set one.
  cat "$state/version" 2>/dev/null
  ;;
ps)
  filter=""; prev=""
  for a in "$@"; do
    if [ "$prev" = "--filter" ]; then filter="$a"; fi
    prev="$a"
  done
  [ -f "$state/containers" ] || exit 0
  while read -r n l; do
    case "$filter" in
    "") echo "$n" ;;
    label=*) case " $l " in *" $filter "*) echo "$n" ;; esac ;;
    esac
  done < "$state/containers"
  ;;
esac
exit 0)SH");
  }

  const std::string& bin() const { return bin_; }

  // The next n builds fail.
  void FailBuilds(int n) const { write("build_failures", std::to_string(n) + "\n"); }
  // ... with this text on stderr.
  void FailBuilds(int n, const std::string& text) const {
    FailBuilds(n);
    write("build_error", text + "\n");
  }
  // ... after this many bytes of other output on stderr.
  void FloodBuilds(size_t bytes) const { write("build_flood", std::to_string(bytes) + "\n"); }
  // What the last build was given to leave out (its ignore file).
  std::string BuildIgnore() const { return testutil::ReadFileOrEmpty(state_ + "/build_ignore"); }
  // The last build's context folder, and its entries as that build saw
  // them ("./a", "./sub/b", "./link -> target"), one a line, sorted.
  std::string BuildContextPath() const {
    return std::string(core::TrimSpace(testutil::ReadFileOrEmpty(state_ + "/build_context_path")));
  }
  std::string BuildContext() const { return testutil::ReadFileOrEmpty(state_ + "/build_context"); }
  // Every build appends a line to the file `rel` of its context.
  void ScribbleInContext(const std::string& rel) const { write("build_scribble", rel); }
  // While the nth build (from 1) runs, `path` gets `text`, as a user's save.
  void WriteDuringBuild(int nth, const std::string& path, const std::string& text) const {
    write("build_write_" + std::to_string(nth) + ".text", text);
    write("build_write_" + std::to_string(nth), path);
  }
  // DOCKER_BUILDKIT as the last build saw it ("DOCKER_BUILDKIT=...").
  std::string BuildEnv() const { return testutil::ReadFileOrEmpty(state_ + "/build_env"); }
  // The variables file the last "run" was given, as it read it, and its
  // mode ("600").
  std::string EnvFileSeen() const { return testutil::ReadFileOrEmpty(state_ + "/env-file-seen"); }
  std::string EnvFileMode() const {
    return std::string(core::TrimSpace(testutil::ReadFileOrEmpty(state_ + "/env-file-mode")));
  }
  // The version "version" tells ("" for none).
  void SetVersion(const std::string& v) const { write("version", v + "\n"); }
  // "run" fails with this text on stderr.
  void FailRun(const std::string& text) const { write("run_error", text + "\n"); }
  // "rm" fails with this text on stderr; an empty text makes it work again.
  void FailRemove(const std::string& text) const {
    if (text.empty()) {
      ::unlink((state_ + "/rm_error").c_str());
    } else {
      write("rm_error", text + "\n");
    }
  }
  // "logs" prints this text instead of its two lines.
  void Logs(const std::string& text) const { write("logs", text); }
  // A container made elsewhere, with its labels ("key=value").
  void AddContainer(const std::string& name, const std::vector<std::string>& labels) const {
    std::string line = name;
    for (const auto& l : labels) line += " label=" + l;
    std::string list = testutil::ReadFileOrEmpty(state_ + "/containers");
    write("containers", list + line + "\n");
  }
  void AddContainer(const std::string& name, const std::string& label) const {
    AddContainer(name, std::vector<std::string>{label});
  }
  // What "port" answers for the container (run sets it from its -p).
  void SetPort(const std::string& name, const std::string& text) const {
    write("port-" + name, text + "\n");
  }
  // Who the container is, as "inspect" of its id, image and state says
  // ("id-<name>", "image-of-<name>" and running by default).
  void SetIdentity(const std::string& name, const std::string& id, const std::string& image,
                   bool running) const {
    write("id-" + name, id + "\n");
    write("image-" + name, image + "\n");
    write("running-" + name, running ? "true\n" : "false\n");
  }
  // Removes a container, as another program would.
  void RemoveContainer(const std::string& name) const {
    std::string kept;
    for (const auto& line : core::Split(testutil::ReadFileOrEmpty(state_ + "/containers"), "\n")) {
      if (!line.empty() && line.substr(0, line.find(' ')) != name) kept += line + "\n";
    }
    write("containers", kept);
  }
  // The containers that exist, by name.
  std::vector<std::string> Containers() const {
    std::vector<std::string> out;
    for (const auto& line : core::Split(testutil::ReadFileOrEmpty(state_ + "/containers"), "\n")) {
      if (!line.empty()) out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }
  // Answers of "inspect", one per call; the last one repeats.
  void Inspect(const std::vector<std::string>& lines) const {
    write("inspect", core::Join(lines, "\n") + "\n");
  }

  // Every call so far, as argument lists.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : core::Split(testutil::ReadFileOrEmpty(state_ + "/calls"), "\n")) {
      if (line.empty()) continue;
      auto args = core::Split(line, "\x1f");
      if (!args.empty() && args.back().empty()) args.pop_back();
      out.push_back(args);
    }
    return out;
  }
  // The calls whose first argument is `verb`.
  std::vector<std::vector<std::string>> Calls(const std::string& verb) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls()) {
      if (!c.empty() && c[0] == verb) out.push_back(c);
    }
    return out;
  }

 private:
  void write(const std::string& name, const std::string& text) const {
    (void)core::WriteFileAtomic(state_ + "/" + name, text, 0644);
  }

  std::string bin_;
  std::string state_;
};

}  // namespace quendaldesktop::deployments::testing
