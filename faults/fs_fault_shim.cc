// Loaded with LD_PRELOAD into a program under test: every libc call that
// touches a file below $TORQ_FAULT_UNDER (directories separated by ':') is
// counted, the one numbered
// $TORQ_FAULT_FAIL_AT fails with $TORQ_FAULT_ERRNO (EIO by default) without
// reaching the kernel, and, with $TORQ_FAULT_LOG, each call is appended to
// that file in order (the data of writes too for files whose path holds
// $TORQ_FAULT_LOG_DATA) for a replay of power losses. $TORQ_FAULT_CALLS
// (comma separated names) limits which calls count. The number of calls
// counted is kept in $TORQ_FAULT_COUNT_FILE (a long, in this machine's
// order), shared with the processes the program forks.
//
// No C++ library state: it runs before and after the program's own.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

// In a shared mapping of the count file, so that the processes a program
// forks count on, and fail, as one.
std::atomic<long>* g_calls = nullptr;
// Calls are numbered from 1, so 0 matches none and the run only counts.
long g_fail_at = 0;
int g_errno = EIO;
const char* g_under = nullptr;
size_t g_under_size = 0;
const char* g_calls_wanted = nullptr;
const char* g_log_data = nullptr;
int g_log_fd = -1;
// Set as the last step of Init. Until then, or when Init gives up early, the wrappers pass their
// calls on without counting or logging them.
bool g_ready = false;

// RTLD_NEXT looks the name up in the libraries after this one, which gives the function that the
// wrapper hides; a plain call by name would come back to the wrapper and recurse. Each wrapper
// keeps the result in a static, so the lookup happens once per function.
template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Unset and empty both give the fallback, while text that is no number gives 0, as strtol does.
long EnvLong(const char* name, long fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? strtol(value, nullptr, 10) : fallback;
}

// The count file holds the counter; a missing or unusable one counts
// nothing.
void MapCounter(const char* path) {
  if (path == nullptr || *path == '\0') return;
  // Raw system calls go to the kernel directly, past the wrappers defined below, so the shim's own
  // file work is neither counted nor failed.
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd < 0) return;
  // A new file is filled with zeros, so counting starts at 0. A file that already has this size
  // keeps its value, so a program started later with the same environment continues the numbering.
  if (syscall(SYS_ftruncate, fd, sizeof(long)) == 0) {
    void* shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared != MAP_FAILED) g_calls = static_cast<std::atomic<long>*>(shared);
  }
  // The mapping stays valid after the close, and the program under test sees no extra descriptor
  // from it.
  close(fd);
}

// Runs when the library is loaded. The strings from getenv are kept as pointers into the
// environment, not copied. Each early return leaves g_ready false, which switches the whole shim
// off.
__attribute__((constructor)) void Init() {
  g_under = getenv("TORQ_FAULT_UNDER");
  if (g_under == nullptr || *g_under == '\0') return;
  g_under_size = strlen(g_under);
  g_fail_at = EnvLong("TORQ_FAULT_FAIL_AT", 0);
  g_errno = static_cast<int>(EnvLong("TORQ_FAULT_ERRNO", EIO));
  g_calls_wanted = getenv("TORQ_FAULT_CALLS");
  g_log_data = getenv("TORQ_FAULT_LOG_DATA");
  MapCounter(getenv("TORQ_FAULT_COUNT_FILE"));
  // Fails increments the counter without a null test, so nothing may be switched on without a
  // mapping. This also means that there is no log without a count file.
  if (g_calls == nullptr) return;
  const char* log = getenv("TORQ_FAULT_LOG");
  if (log != nullptr && *log != '\0') {
    // O_APPEND puts each write at the current end of the log, also when forked processes share it.
    // O_CLOEXEC closes it on exec; a program started that way opens it again in its own Init.
    g_log_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  g_ready = true;
}

// Matches whole names in the comma separated list. For "link" in "unlink,link", the first hit lies
// inside "unlink", is preceded by 'n' and is passed over; the second follows the comma and ends
// the string, so it counts.
bool Wanted(const char* op) {
  if (g_calls_wanted == nullptr || *g_calls_wanted == '\0') return true;
  const size_t size = strlen(op);
  for (const char* p = g_calls_wanted; (p = strstr(p, op)) != nullptr; p += size) {
    const bool starts = p == g_calls_wanted || p[-1] == ',';
    if (starts && (p[size] == ',' || p[size] == '\0')) return true;
  }
  return false;
}

// The path that `fd` (AT_FDCWD: the working directory) and `name` name.
void Resolve(int fd, const char* name, char* out, size_t size) {
  out[0] = '\0';
  char link[64];
  // Such a name stands for an open file, so the link is read to get the path behind it. readlink
  // adds no terminator, hence the size - 1 and the explicit zero; on failure the result is empty,
  // which lies below no directory.
  if (name != nullptr && strncmp(name, "/proc/self/fd/", 14) == 0) {
    const ssize_t n = readlink(name, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
    return;
  }
  if (name != nullptr && name[0] == '/') {
    snprintf(out, size, "%s", name);
    return;
  }
  char base[4096];
  base[0] = '\0';
  if (fd == AT_FDCWD) {
    // Without a known working directory the base is empty and a relative name becomes "/name".
    if (getcwd(base, sizeof base) == nullptr) base[0] = '\0';
  } else {
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    base[n > 0 ? n : 0] = '\0';
  }
  // An empty name means the descriptor itself, which is how BeginFd asks for the path of an open
  // file. Otherwise the two parts are only joined as text: "..", "." and symbolic links in the
  // name stay as they are.
  if (name == nullptr || *name == '\0') {
    snprintf(out, size, "%s", base);
  } else {
    snprintf(out, size, "%s/%s", base, name);
  }
}

bool Below(const char* path) {
  for (const char* dir = g_under; dir < g_under + g_under_size;) {
    const char* end = strchr(dir, ':');
    const size_t size = end != nullptr ? static_cast<size_t>(end - dir) : strlen(dir);
    // The character after the prefix must end a path component: with /t/work in the list, /t/work
    // and /t/work/a match but /t/work.calls does not. An empty list entry is skipped, as its
    // zero-length prefix would match every absolute path.
    if (size > 0 && strncmp(path, dir, size) == 0 && (path[size] == '/' || path[size] == '\0')) return true;
    dir += size + 1;
  }
  return false;
}

void Log(const char* op, const char* path, const char* path2, long long offset, const void* data, size_t size,
         long result) {
  if (g_log_fd < 0) return;
  // Room for two paths of up to 4095 characters each, plus the call name, the numbers and the
  // tabs.
  char line[9000];
  int n = snprintf(line, sizeof line, "%s\t%s\t%s\t%lld\t%zu\t%ld\t", op, path, path2 != nullptr ? path2 : "-", offset,
                   size, result);
  // Data are logged only for a call that wrote something, and below only the `result` bytes that
  // were really written, not the number asked for.
  const bool with_data = data != nullptr && g_log_data != nullptr && strstr(path, g_log_data) != nullptr && result > 0;
  // Data go on a line of their own: pages of the store are 4 KiB.
  syscall(SYS_write, g_log_fd, line, static_cast<size_t>(n));
  if (with_data) {
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Each byte becomes two digits, 0x2f giving "2f", and the even size means that a pair is never
    // split between chunks. A 4096-byte page gives 8192 digits, which is exactly two chunks.
    char chunk[4096];
    size_t used = 0;
    for (size_t i = 0; i < static_cast<size_t>(result); ++i) {
      chunk[used++] = kDigits[bytes[i] >> 4];
      chunk[used++] = kDigits[bytes[i] & 15];
      if (used == sizeof chunk) {
        syscall(SYS_write, g_log_fd, chunk, used);
        used = 0;
      }
    }
    if (used > 0) syscall(SYS_write, g_log_fd, chunk, used);
  }
  // Ends the record. The digits follow the last tab of the same line, so a reader that splits at
  // tabs finds them as the seventh field.
  syscall(SYS_write, g_log_fd, "\n", 1);
}

// Counts the call when it touches a file below the root; true when it is
// the one to fail.
bool Fails(const char* op, const char* path) {
  // The tests come before the increment, so calls elsewhere or of other names take no number. The
  // order matters for repeatability: fail_at refers to the numbers that an earlier counting run
  // with the same filters gave.
  if (!g_ready || !Below(path) || !Wanted(op)) return false;
  // The increment is atomic on the shared mapping, so two processes never get the same number and
  // at most one call meets g_fail_at. Calls after it go through again.
  const long call = ++*g_calls;
  return call == g_fail_at;
}

// What a wrapper carries from its Begin step to Failed or Done. The paths may be unset while the
// shim is off, so they are read only when `counted` is true. `path2` holds the first name of a
// call that takes two, such as the old name of a rename.
struct Call {
  const char* op;
  char path[4096];
  char path2[4096];
  bool counted = false;
  bool fail = false;
};

// Returns true when the wrapper must return through Failed and leave the real function uncalled.
// `counted` is kept apart from the result because a call that goes through has to be logged as
// well.
bool BeginAt(Call* call, const char* op, int fd, const char* name) {
  call->op = op;
  call->path2[0] = '\0';
  if (!g_ready) return false;
  Resolve(fd, name, call->path, sizeof call->path);
  call->counted = Below(call->path) && Wanted(op);
  call->fail = Fails(op, call->path);
  return call->fail;
}

// Keeps pipes, sockets and terminals out, so that output to the test's own pipes takes no number.
// A descriptor that fstat rejects is left for the real call to report.
bool IsFileFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The path comes from /proc at the time of the call, so a file renamed since it was opened is
// logged under its new name.
bool BeginFd(Call* call, const char* op, int fd) {
  call->op = op;
  call->path[0] = '\0';
  call->path2[0] = '\0';
  if (!g_ready || !IsFileFd(fd)) return false;
  return BeginAt(call, op, fd, "");
}

// Logs -1 as the result, by which the replay in durability_test.cc drops calls that did nothing.
// errno is set last, since writing the log may change it.
template <typename T>
T Failed(Call* call, T value) {
  if (call->counted) Log(call->op, call->path, call->path2[0] ? call->path2 : nullptr, -1, nullptr, 0, -1);
  errno = g_errno;
  return value;
}

// The real call is an argument, so it has finished before this body runs and its result is known
// to the log. errno is saved around the logging, because the program must see the value its own
// call left.
template <typename T>
T Done(Call* call, T result, long long offset = -1, const void* data = nullptr) {
  const int saved = errno;
  if (call->counted) {
    Log(call->op, call->path, call->path2[0] ? call->path2 : nullptr, offset, data,
        data != nullptr && result > 0 ? static_cast<size_t>(result) : 0, static_cast<long>(result));
  }
  errno = saved;
  return result;
}

mode_t ModeArg(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

// Defines one wrapper of the open family; `at` is 0 for a bare path and 1 for a directory
// descriptor with a path, and is pasted onto the names below to pick the matching pieces. An open
// with O_CREAT is logged as "create" even when the file already exists, so the replay must tell
// new files from old ones itself.
#define TORQ_OPEN(name, at)                                                                  \
  int name(TORQ_OPEN_PARAMS_##at) {                                                          \
    va_list args;                                                                            \
    va_start(args, flags);                                                                   \
    const mode_t mode = ModeArg(flags, args);                                                \
    va_end(args);                                                                            \
    using Fn = int (*)(TORQ_OPEN_TYPES_##at, ...);                                           \
    static Fn real = Real<Fn>(#name);                                                        \
    Call call;                                                                               \
    if (BeginAt(&call, (flags & O_CREAT) ? "create" : "open", TORQ_OPEN_DIR_##at, path)) {   \
      return Failed(&call, -1);                                                              \
    }                                                                                        \
    return Done(&call, real(TORQ_OPEN_ARGS_##at, mode));                                     \
  }
// The body of TORQ_OPEN uses `path` and `flags` by name, so both parameter lists must keep these
// names, with `flags` last before the dots for va_start.
#define TORQ_OPEN_PARAMS_0 const char *path, int flags, ...
#define TORQ_OPEN_TYPES_0 const char*, int
#define TORQ_OPEN_DIR_0 AT_FDCWD
#define TORQ_OPEN_ARGS_0 path, flags
#define TORQ_OPEN_PARAMS_1 int dir, const char *path, int flags, ...
#define TORQ_OPEN_TYPES_1 int, const char*, int
#define TORQ_OPEN_DIR_1 dir
#define TORQ_OPEN_ARGS_1 dir, path, flags

// The names ending in 64 are symbols of their own, which programs built for large files may call;
// unwrapped, those calls would go by uncounted.
TORQ_OPEN(open, 0)
TORQ_OPEN(open64, 0)
TORQ_OPEN(openat, 1)
TORQ_OPEN(openat64, 1)

ssize_t read(int fd, void* buf, size_t count) {
  // A read takes a number and can be made to fail. Only the failed one reaches the log, through
  // Failed.
  static auto real = Real<ssize_t (*)(int, void*, size_t)>("read");
  Call call;
  if (BeginFd(&call, "read", fd)) return Failed(&call, static_cast<ssize_t>(-1));
  return real(fd, buf, count);  // reads change nothing: not logged
}

ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  Call call;
  if (BeginFd(&call, "write", fd)) return Failed(&call, static_cast<ssize_t>(-1));
  // Taken before the write, which moves the position; afterwards it would give the end of the data
  // instead of the start. Uncounted calls skip the extra lseek.
  const off_t offset = call.counted ? lseek(fd, 0, SEEK_CUR) : -1;
  return Done(&call, real(fd, buf, count), offset, buf);
}

// Positioned reads share the name "read" with the plain one, so a single entry in TORQ_FAULT_CALLS
// selects them all.
#define TORQ_PREAD(name)                                                      \
  ssize_t name(int fd, void* buf, size_t count, off_t offset) {               \
    static auto real = Real<ssize_t (*)(int, void*, size_t, off_t)>(#name);   \
    Call call;                                                                \
    if (BeginFd(&call, "read", fd)) return Failed(&call, static_cast<ssize_t>(-1)); \
    return real(fd, buf, count, offset);                                      \
  }
TORQ_PREAD(pread)
TORQ_PREAD(pread64)

#define TORQ_PWRITE(name)                                                          \
  ssize_t name(int fd, const void* buf, size_t count, off_t offset) {              \
    static auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>(#name);  \
    Call call;                                                                     \
    if (BeginFd(&call, "write", fd)) return Failed(&call, static_cast<ssize_t>(-1)); \
    return Done(&call, real(fd, buf, count, offset), offset, buf);                 \
  }
TORQ_PWRITE(pwrite)
TORQ_PWRITE(pwrite64)

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned flags) {
  static auto real = Real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  Call call;
  // Only the file written to decides whether the call counts; copying out of a watched directory
  // to somewhere else takes no number.
  if (BeginFd(&call, "copy_file_range", out)) return Failed(&call, static_cast<ssize_t>(-1));
  // Read before the call, because the kernel advances *out_off by the bytes copied. A null pointer
  // means that the file's own position is used, which is logged as -1.
  const long long offset = out_off != nullptr ? *out_off : -1;
  return Done(&call, real(in, in_off, out, out_off, len, flags), offset);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // Taken as a pointer whatever the request is and handed on unchanged, since the wrapper can't
  // know the type each request expects.
  void* arg = va_arg(args, void*);
  va_end(args);
  static auto real = Real<int (*)(int, unsigned long, ...)>("ioctl");
  // Only cloning a whole file changes file data in a way the replay follows, so other requests
  // pass straight through. `fd` is the destination of the clone.
  if (request != FICLONE) return real(fd, request, arg);
  Call call;
  if (BeginFd(&call, "ficlone", fd)) return Failed(&call, -1);
  return Done(&call, real(fd, request, arg));
}

// `params`, `args` and `types` are passed in their own parentheses, so their commas don't split
// the macro's arguments: with (fd, uid, gid), `real args` becomes real(fd, uid, gid). The
// descriptor parameter must be called `fd`, as the body uses it.
#define TORQ_FD_CALL(name, op, params, args, types)       \
  int name params {                                       \
    static auto real = Real<int (*) types>(#name);        \
    Call call;                                            \
    if (BeginFd(&call, op, fd)) return Failed(&call, -1); \
    return Done(&call, real args);                        \
  }
// `op` is the name for filter and log, and may differ from the function's: fdatasync appears as
// "fsync", so the replay lets either one make a file's data durable.
TORQ_FD_CALL(fsync, "fsync", (int fd), (fd), (int))
TORQ_FD_CALL(fdatasync, "fsync", (int fd), (fd), (int))
TORQ_FD_CALL(syncfs, "syncfs", (int fd), (fd), (int))
// The new size is logged where writes log their offset.
#define TORQ_TRUNCATE(name)                                  \
  int name(int fd, off_t size) {                             \
    static auto real = Real<int (*)(int, off_t)>(#name);     \
    Call call;                                               \
    if (BeginFd(&call, "truncate", fd)) return Failed(&call, -1); \
    return Done(&call, real(fd, size), size);                \
  }
TORQ_TRUNCATE(ftruncate)
TORQ_TRUNCATE(ftruncate64)
TORQ_FD_CALL(fchown, "fchown", (int fd, uid_t uid, gid_t gid), (fd, uid, gid), (int, uid_t, gid_t))
TORQ_FD_CALL(fchmod, "fchmod", (int fd, mode_t mode), (fd, mode), (int, mode_t))
TORQ_FD_CALL(futimens, "utimensat", (int fd, const struct timespec times[2]), (fd, times),
             (int, const struct timespec*))
TORQ_FD_CALL(fallocate, "fallocate", (int fd, int mode, off_t offset, off_t len), (fd, mode, offset, len),
             (int, int, off_t, off_t))

#define TORQ_AT_CALL(name, op, params, dir, path, args, types) \
  int name params {                                            \
    static auto real = Real<int (*) types>(#name);             \
    Call call;                                                 \
    if (BeginAt(&call, op, dir, path)) return Failed(&call, -1); \
    return Done(&call, real args);                             \
  }
TORQ_AT_CALL(unlink, "unlink", (const char* path), AT_FDCWD, path, (path), (const char*))
TORQ_AT_CALL(unlinkat, "unlink", (int dir, const char* path, int flags), dir, path, (dir, path, flags),
             (int, const char*, int))
TORQ_AT_CALL(mkdirat, "mkdir", (int dir, const char* path, mode_t mode), dir, path, (dir, path, mode),
             (int, const char*, mode_t))
TORQ_AT_CALL(mkdir, "mkdir", (const char* path, mode_t mode), AT_FDCWD, path, (path, mode), (const char*, mode_t))
TORQ_AT_CALL(chmod, "fchmod", (const char* path, mode_t mode), AT_FDCWD, path, (path, mode), (const char*, mode_t))
TORQ_AT_CALL(fchmodat, "fchmod", (int dir, const char* path, mode_t mode, int flags), dir, path,
             (dir, path, mode, flags), (int, const char*, mode_t, int))
TORQ_AT_CALL(fchownat, "fchown", (int dir, const char* path, uid_t uid, gid_t gid, int flags), dir, path,
             (dir, path, uid, gid, flags), (int, const char*, uid_t, gid_t, int))
TORQ_AT_CALL(utimensat, "utimensat", (int dir, const char* path, const struct timespec times[2], int flags), dir,
             path, (dir, path, times, flags), (int, const char*, const struct timespec*, int))

// Calls that name two entries are counted once, by their second.
#define TORQ_TWO_CALL(name, op, params, first_dir, first, second_dir, second, args, types) \
  int name params {                                                            \
    static auto real = Real<int (*) types>(#name);                             \
    Call call;                                                                 \
    const bool fail = BeginAt(&call, op, second_dir, second);                         \
    if (call.counted) Resolve(first_dir, first, call.path2, sizeof call.path2);     \
    if (fail) return Failed(&call, -1);                                        \
    return Done(&call, real args);                                             \
  }
TORQ_TWO_CALL(rename, "rename", (const char* from, const char* to), AT_FDCWD, from, AT_FDCWD, to, (from, to),
              (const char*, const char*))
TORQ_TWO_CALL(renameat, "rename", (int from_dir, const char* from, int to_dir, const char* to), from_dir, from,
              to_dir, to, (from_dir, from, to_dir, to), (int, const char*, int, const char*))
TORQ_TWO_CALL(renameat2, "rename", (int from_dir, const char* from, int to_dir, const char* to, unsigned flags),
              from_dir, from, to_dir, to, (from_dir, from, to_dir, to, flags),
              (int, const char*, int, const char*, unsigned))
TORQ_TWO_CALL(linkat, "link", (int from_dir, const char* from, int to_dir, const char* to, int flags), from_dir,
              from, to_dir, to, (from_dir, from, to_dir, to, flags), (int, const char*, int, const char*, int))
TORQ_TWO_CALL(symlinkat, "symlink", (const char* target, int dir, const char* path), AT_FDCWD, target, dir, path,
              (target, dir, path), (const char*, int, const char*))

void sync() {
  // Has no descriptor or path and can't report an error, so it is neither counted nor failed. It
  // is logged whatever TORQ_FAULT_CALLS says, with the watched directories as its path and 0 as
  // its result, so that the replay keeps it.
  static auto real = Real<void (*)()>("sync");
  if (g_ready && g_log_fd >= 0) Log("sync", g_under, nullptr, -1, nullptr, 0, 0);
  real();
}

}  // extern "C"
