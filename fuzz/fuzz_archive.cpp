// The model-archive unpacker on arbitrary bytes: whatever the archive holds
// (tar in any compression, zip, absolute paths, "..", links pointing out,
// devices), nothing may be created, changed or removed outside the directory
// it unpacks into.
//
// Every call that changes the file system by path or by descriptor is
// interposed here (the executable's definitions win over libc's for
// libarchive too): while an unpack runs, each is checked against the target
// directory before it is passed on, and a call that would reach outside
// aborts instead, so the fuzzer reports it and nothing outside is touched.
// Afterwards the directory around the target must be as it was.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "backends/sphinx/archive.hpp"

namespace fs = std::filesystem;

namespace {

std::string gAllowed;  // the target's real path while an unpack runs

[[noreturn]] void violation(const char* call, const std::string& where) {
  std::fprintf(stderr, "unpacker reached outside its directory: %s(%s)\n", call, where.c_str());
  std::abort();
}

std::string fdPath(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string absolute(int dirfd, const char* path) {
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) base = cwd;
  } else {
    base = fdPath(dirfd);
  }
  return base + "/" + path;
}

bool inside(const std::string& real) {
  return real == gAllowed || real.rfind(gAllowed + "/", 0) == 0;
}

// Lexically normalised: "." and ".." pieces resolved without the file system.
std::string normal(const std::string& path) { return fs::path(path).lexically_normal().generic_string(); }

// `path` from `dirfd` as an absolute path without trailing slashes, split
// into its directory and its last piece.
struct Split {
  std::string full, dir, last;
};
Split split(int dirfd, const char* path) {
  std::string full = absolute(dirfd, path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  const auto slash = full.rfind('/');
  std::string dir = slash == 0 ? "/" : full.substr(0, slash);
  std::string last = full.substr(slash + 1);
  return {std::move(full), std::move(dir), std::move(last)};
}

// Where `path` leads: its directory as the file system resolves it, its last
// piece as it is, or, when `follow`, through it if it is a link.
std::string resolve(int dirfd, const char* path, bool follow, const char* call) {
  const auto [full, dir, last] = split(dirfd, path);
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) {
    // A directory that does not exist: the call cannot create anything there.
    if (errno == ENOENT || errno == ENOTDIR) return gAllowed;
    violation(call, full);
  }
  std::string target = normal(std::string(real) + "/" + last);
  struct stat st;
  if (follow && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char through[PATH_MAX];
    // A dangling link would be created through: judge where it points.
    if (::realpath(target.c_str(), through)) return through;
    const ssize_t n = ::readlink(target.c_str(), through, sizeof through - 1);
    if (n <= 0) violation(call, target);
    const std::string pointed(through, static_cast<std::size_t>(n));
    return normal(pointed[0] == '/' ? pointed : std::string(real) + "/" + pointed);
  }
  return target;
}

void check(const char* call, int dirfd, const char* path, bool follow) {
  if (gAllowed.empty() || !path) return;
  const std::string target = resolve(dirfd, path, follow, call);
  if (!inside(target)) violation(call, target);
}

void checkFd(const char* call, int fd) {
  if (gAllowed.empty()) return;
  const std::string target = fdPath(fd);
  if (!inside(target)) violation(call, target);
}

bool writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

#define PASS(name, type, ...)                               \
  static const auto next = real<type>(name);                \
  return next(__VA_ARGS__)

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (writes(flags)) check("open", AT_FDCWD, path, !(flags & O_NOFOLLOW));
  PASS("open", int (*)(const char*, int, ...), path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (writes(flags)) check("openat", dirfd, path, !(flags & O_NOFOLLOW));
  PASS("openat", int (*)(int, const char*, int, ...), dirfd, path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  check("mkdir", AT_FDCWD, path, false);
  PASS("mkdir", int (*)(const char*, mode_t), path, mode);
}

int mkfifo(const char* path, mode_t mode) {
  check("mkfifo", AT_FDCWD, path, false);
  PASS("mkfifo", int (*)(const char*, mode_t), path, mode);
}

int mknod(const char* path, mode_t mode, dev_t dev) {
  check("mknod", AT_FDCWD, path, false);
  PASS("mknod", int (*)(const char*, mode_t, dev_t), path, mode, dev);
}

int symlink(const char* target, const char* path) {
  check("symlink", AT_FDCWD, path, false);
  if (!gAllowed.empty()) {
    // The link itself must lead inside, judged from the directory it is made
    // in. Where that directory does not exist yet (the unpacker tries
    // first and makes the directories on failure) the call creates nothing.
    const auto [full, dir, last] = split(AT_FDCWD, path);
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real)) {
      const std::string at = normal(std::string(real) + "/" + last);
      const std::string leads = normal(target[0] == '/' ? std::string(target) : std::string(real) + "/" + target);
      if (!inside(leads)) violation("symlink", at + " -> " + target);
    }
  }
  PASS("symlink", int (*)(const char*, const char*), target, path);
}

int link(const char* from, const char* to) {
  check("link", AT_FDCWD, from, false);
  check("link", AT_FDCWD, to, false);
  PASS("link", int (*)(const char*, const char*), from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  check("linkat", fromfd, from, (flags & AT_SYMLINK_FOLLOW) != 0);
  check("linkat", tofd, to, false);
  PASS("linkat", int (*)(int, const char*, int, const char*, int), fromfd, from, tofd, to, flags);
}

int rename(const char* from, const char* to) {
  check("rename", AT_FDCWD, from, false);
  check("rename", AT_FDCWD, to, false);
  PASS("rename", int (*)(const char*, const char*), from, to);
}

int unlink(const char* path) {
  check("unlink", AT_FDCWD, path, false);
  PASS("unlink", int (*)(const char*), path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  check("unlinkat", dirfd, path, false);
  PASS("unlinkat", int (*)(int, const char*, int), dirfd, path, flags);
}

int rmdir(const char* path) {
  check("rmdir", AT_FDCWD, path, false);
  PASS("rmdir", int (*)(const char*), path);
}

int chmod(const char* path, mode_t mode) {
  check("chmod", AT_FDCWD, path, true);
  PASS("chmod", int (*)(const char*, mode_t), path, mode);
}

int lchmod(const char* path, mode_t mode) {
  check("lchmod", AT_FDCWD, path, false);
  PASS("lchmod", int (*)(const char*, mode_t), path, mode);
}

int chown(const char* path, uid_t owner, gid_t group) {
  check("chown", AT_FDCWD, path, true);
  PASS("chown", int (*)(const char*, uid_t, gid_t), path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) {
  check("lchown", AT_FDCWD, path, false);
  PASS("lchown", int (*)(const char*, uid_t, gid_t), path, owner, group);
}

int truncate(const char* path, off_t length) {
  check("truncate", AT_FDCWD, path, true);
  PASS("truncate", int (*)(const char*, off_t), path, length);
}

int utimes(const char* path, const struct timeval times[2]) {
  check("utimes", AT_FDCWD, path, true);
  PASS("utimes", int (*)(const char*, const struct timeval*), path, times);
}

int lutimes(const char* path, const struct timeval times[2]) {
  check("lutimes", AT_FDCWD, path, false);
  PASS("lutimes", int (*)(const char*, const struct timeval*), path, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  // Declared with a path that is never null; the descriptor form is futimens.
  check("utimensat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW));
  PASS("utimensat", int (*)(int, const char*, const struct timespec*, int), dirfd, path, times, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  checkFd("futimens", fd);
  PASS("futimens", int (*)(int, const struct timespec*), fd, times);
}

int fchmod(int fd, mode_t mode) {
  checkFd("fchmod", fd);
  PASS("fchmod", int (*)(int, mode_t), fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  checkFd("fchown", fd);
  PASS("fchown", int (*)(int, uid_t, gid_t), fd, owner, group);
}

int ftruncate(int fd, off_t length) {
  checkFd("ftruncate", fd);
  PASS("ftruncate", int (*)(int, off_t), fd, length);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  check("setxattr", AT_FDCWD, path, true);
  PASS("setxattr", int (*)(const char*, const char*, const void*, size_t, int), path, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  check("lsetxattr", AT_FDCWD, path, false);
  PASS("lsetxattr", int (*)(const char*, const char*, const void*, size_t, int), path, name, value, size, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  checkFd("fsetxattr", fd);
  PASS("fsetxattr", int (*)(int, const char*, const void*, size_t, int), fd, name, value, size, flags);
}

}  // extern "C"

namespace {

struct Sandbox;
Sandbox& sandbox();

// A sandbox per fuzzing process: the archive file, a canary beside the
// target, and the target directory, made afresh for each input.
struct Sandbox {
  fs::path root;
  fs::path archive;
  fs::path canary;
  fs::path target;

  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-fuzz-archive-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = fs::canonical(pattern);
    archive = root / "input";
    canary = root / "canary";
    target = root / "out";
    std::ofstream(canary) << "canary";
    // Gone when the run ends through exit(); scripts/fuzz clears what a
    // run cut short by its time limit leaves in its TMPDIR.
    std::atexit([] { std::error_code ignored; fs::remove_all(sandbox().root, ignored); });
  }

  std::set<std::string> around() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
    return names;
  }
};

Sandbox& sandbox() {
  static auto* s = new Sandbox;
  return *s;
}

}  // namespace

using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& s = sandbox();
  std::ofstream(s.archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
  fs::create_directory(s.target);
  const std::string cwd = fs::current_path();

  gAllowed = s.target.string();
  (void)ostrel::platform::sphinx::unpackArchive(s.archive, s.target);
  gAllowed.clear();

  require(fs::current_path() == cwd, "the working directory is left as it was");
  require(s.around() == std::set<std::string>{"input", "canary", "out"}, "nothing appears beside the target");
  std::ifstream canary(s.canary);
  std::string text((std::istreambuf_iterator<char>(canary)), std::istreambuf_iterator<char>());
  require(text == "canary", "the canary beside the target is untouched");
  require(fs::is_directory(fs::symlink_status(s.target)), "the target is still a directory");

  fs::remove_all(s.target);
  return 0;
}
