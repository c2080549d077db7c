/* Preloaded into the programs started for a folder not trusted (and into
 * the git they start): a program that starts git by its full path
 * (/usr/bin/git, the exec path's git-receive-pack at the other end of a
 * local push, a script's own path to git) starts the guard's git in its
 * place, with the path it asked for as the first argument, so that git is
 * decided like one found on PATH, with the configuration as it is then.
 * Which files are git is said by their device and inode (kGitRealVar);
 * anything else is started as asked. Only the C library is used, no
 * allocation and no lock on the way to an exec: a program may start one
 * from a vfork child. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

static execve_fn real_execve;
static execve_fn real_execvpe;
static spawn_fn real_spawn;
static spawn_fn real_spawnp;

static void resolve_real(void) {
  if (!real_execve) real_execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
  if (!real_execvpe) real_execvpe = (execve_fn)dlsym(RTLD_NEXT, "execvpe");
  if (!real_spawn) real_spawn = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
  if (!real_spawnp) real_spawnp = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawnp");
}

/* Looked up once the library is loaded: an exec from a vfork child must
 * not take the loader's locks. */
__attribute__((constructor)) static void init(void) { resolve_real(); }

static const char* lookup(char* const* envp, const char* name) {
  const size_t n = strlen(name);
  for (; envp && *envp; ++envp) {
    if (strncmp(*envp, name, n) == 0 && (*envp)[n] == '=') return *envp + n + 1;
  }
  return NULL;
}

static int parse_u64(const char** p, uint64_t* out) {
  const char* s = *p;
  uint64_t v = 0;
  if (*s < '0' || *s > '9') return 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (uint64_t)(*s++ - '0');
  *out = v;
  *p = s;
  return 1;
}

/* Whether `path` is one of the files `list` names ("dev:ino dev:ino"). */
static int is_git(const char* path, const char* list) {
  struct stat st;
  if (!list || !*list || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const char* p = list;
  while (*p) {
    uint64_t dev = 0, ino = 0;
    while (*p == ' ') ++p;
    if (!*p) break;
    if (!parse_u64(&p, &dev) || *p++ != ':' || !parse_u64(&p, &ino)) return 0;
    if ((uint64_t)st.st_dev == dev && (uint64_t)st.st_ino == ino) return 1;
  }
  return 0;
}

/* Whether `mark` (16 hex digits) is the FNV-1a digest of the working folder
 * and argv[1..], each ended by a NUL: the git decided for (a wrapper named
 * git starting the real one as it was asked). */
static int decided(const char* mark, char* const argv[]) {
  char cwd[PATH_MAX];
  if (!mark || strlen(mark) != 16 || !getcwd(cwd, sizeof cwd)) return 0;
  uint64_t h = 14695981039346656037ull;
  const char* part = cwd;
  for (size_t i = 0;; ++i) {
    for (const unsigned char* c = (const unsigned char*)part;; ++c) {
      h ^= *c;
      h *= 1099511628211ull;
      if (!*c) break;
    }
    if (!argv || !argv[0] || !argv[i + 1]) break;
    part = argv[i + 1];
  }
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (mark[i] != hex[(h >> (60 - 4 * i)) & 0xf]) return 0;
  }
  return 1;
}

/* The guard's git for a program whose environment is `envp`, in `buf`, when
 * that environment is a guarded one and `path` is git; else NULL. */
static const char* guard_for(const char* path, char* const argv[], char* const* envp, char* buf,
                             size_t size) {
  const char* folder = lookup(envp, "QUENDAL_GIT_GUARD_FOLDER");
  const char* dir = lookup(envp, "QUENDAL_GIT_GUARD_PATH");
  if (!folder || !*folder || !dir || !*dir) return NULL;
  if (!is_git(path, lookup(envp, "QUENDAL_GIT_REAL"))) return NULL;
  if (decided(lookup(envp, "QUENDAL_GIT_DECIDED"), argv)) return NULL;
  const size_t n = strlen(dir);
  if (n + sizeof "/git" > size) return NULL;
  memcpy(buf, dir, n);
  memcpy(buf + n, "/git", sizeof "/git");
  return buf;
}

/* Where execvp would find `file` on the caller's PATH: the first regular
 * file it may run; `file` itself when it names a path. */
static const char* search(const char* file, char* buf, size_t size) {
  if (strchr(file, '/')) return file;
  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  const size_t flen = strlen(file);
  for (const char* p = path;; ++p) {
    const char* end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    const char* dir = len ? p : ".";
    if (!len) len = 1;
    if (len + 1 + flen + 1 <= size) {
      memcpy(buf, dir, len);
      buf[len] = '/';
      memcpy(buf + len + 1, file, flen + 1);
      struct stat st;
      if (access(buf, X_OK) == 0 && stat(buf, &st) == 0 && S_ISREG(st.st_mode)) return buf;
    }
    if (!end) return NULL;
    p = end;
  }
}

/* argv with its first entry replaced by `asked`, in `into` (argc + 1
 * entries). */
static void with_asked(char** into, const char* asked, char* const argv[], size_t argc) {
  into[0] = (char*)asked;
  for (size_t i = 1; i < argc; ++i) into[i] = argv[i];
  into[argc] = NULL;
}

static size_t count(char* const argv[]) {
  size_t n = 0;
  while (argv && argv[n]) ++n;
  return n ? n : 1;
}

/* Room for an argument list: on the stack for the usual sizes, else
 * mapped (no allocator in a vfork child). */
#define STACK_ARGS 4096

static int exec_guard(const char* guard, const char* asked, char* const argv[],
                      char* const envp[]) {
  const size_t argc = count(argv);
  if (argc < STACK_ARGS) {
    char* args[STACK_ARGS + 1];
    with_asked(args, asked, argv, argc);
    return real_execve(guard, args, envp);
  }
  const size_t bytes = (argc + 1) * sizeof(char*);
  char** args = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (args == MAP_FAILED) return -1;
  with_asked(args, asked, argv, argc);
  int rc = real_execve(guard, args, envp);
  int saved = errno;
  munmap(args, bytes);
  errno = saved;
  return rc;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  resolve_real();
  char guard[PATH_MAX];
  if (guard_for(path, argv, envp, guard, sizeof guard)) {
    return exec_guard(guard, path, argv, envp);
  }
  return real_execve(path, argv, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  resolve_real();
  char found[PATH_MAX], guard[PATH_MAX];
  const char* path = search(file, found, sizeof found);
  if (path && guard_for(path, argv, envp, guard, sizeof guard)) {
    return exec_guard(guard, path, argv, envp);
  }
  return real_execvpe(file, argv, envp);
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

/* The variadic forms gather their arguments first (at most STACK_ARGS). */
static int gather(char** args, const char* first, va_list* ap) {
  size_t n = 0;
  for (const char* a = first; a; a = va_arg(*ap, const char*)) {
    if (n == STACK_ARGS) {
      errno = E2BIG;
      return 0;
    }
    args[n++] = (char*)a;
  }
  args[n] = NULL;
  return 1;
}

int execl(const char* path, const char* arg, ...) {
  char* args[STACK_ARGS + 1];
  va_list ap;
  va_start(ap, arg);
  const int ok = gather(args, arg, &ap);
  va_end(ap);
  return ok ? execve(path, args, environ) : -1;
}

int execlp(const char* file, const char* arg, ...) {
  char* args[STACK_ARGS + 1];
  va_list ap;
  va_start(ap, arg);
  const int ok = gather(args, arg, &ap);
  va_end(ap);
  return ok ? execvpe(file, args, environ) : -1;
}

int execle(const char* path, const char* arg, ...) {
  char* args[STACK_ARGS + 1];
  va_list ap;
  va_start(ap, arg);
  const int ok = gather(args, arg, &ap);
  /* The environment follows the list's end. */
  char* const* envp = ok ? va_arg(ap, char* const*) : NULL;
  va_end(ap);
  return ok ? execve(path, args, envp) : -1;
}

static int spawn_guard(pid_t* pid, const char* guard, const char* asked,
                       const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                       char* const argv[], char* const envp[]) {
  const size_t argc = count(argv);
  char** args = malloc((argc + 1) * sizeof(char*));
  if (!args) return ENOMEM;
  with_asked(args, asked, argv, argc);
  int rc = real_spawn(pid, guard, actions, attr, args, envp);
  free(args);
  return rc;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  resolve_real();
  char guard[PATH_MAX];
  if (guard_for(path, argv, envp, guard, sizeof guard)) {
    return spawn_guard(pid, guard, path, actions, attr, argv, envp);
  }
  return real_spawn(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  resolve_real();
  char found[PATH_MAX], guard[PATH_MAX];
  const char* path = search(file, found, sizeof found);
  if (path && guard_for(path, argv, envp, guard, sizeof guard)) {
    return spawn_guard(pid, guard, path, actions, attr, argv, envp);
  }
  return real_spawnp(pid, file, actions, attr, argv, envp);
}
