// A library preloaded into the server (LD_PRELOAD) that makes writes and syncs
// of its database files fail, so tests can watch the whole server under
// EIO, ENOSPC and short writes.
//
// A plan is one line of words:   <error> <after> [<ops> [<suffix>]]
//   error   EIO or ENOSPC; SHORT: a write writes half its bytes (of its
//           first part, for pwritev) and says so, as the system may; "off"
//           (or an empty plan) injects nothing
//   after   matched calls let through before the first failure; from then
//           on every matched call fails, as a dead or full disk does, until
//           the plan changes
//   ops     write (pwrite, pwritev), sync (fsync, fdatasync,
//           sync_file_range), resize (ftruncate, fallocate) or all (the
//           default); a comma-separated list is allowed
//   suffix  the end of the file paths that match (default ".zelk"); an fd's
//           path is read at its first call under a plan, so a file renamed
//           while open keeps its match until the plan changes
//
// NUVRAKV_FAULT_PLAN    the plan at start
// NUVRAKV_FAULT_CONTROL a file holding the plan, read again whenever it
//                       changes (replace it by rename); while it exists it
//                       holds over NUVRAKV_FAULT_PLAN
// NUVRAKV_FAULT_LOG     a file that gets one line per injected failure:
//                       "<call> <path> <EIO|ENOSPC|SHORT>"
//
// An ASan binary needs its runtime first in the preload list:
//   LD_PRELOAD=/path/libasan.so.8:/path/libnuvrakv_io_fault_shim.so

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Op : unsigned { kWrite = 1, kSync = 2, kResize = 4, kAll = 7 };

// The plan's error for short writes (errno values are positive).
constexpr int kShort = -1;

struct Plan {
  int error = 0;  // 0: no faults; an errno value or kShort
  unsigned long after = 0;
  unsigned ops = kAll;
  char suffix[128] = ".zelk";
};

// Whether an fd's path ends with the plan's suffix, learnt at its first
// matched call and forgotten when the fd is closed or replaced.
enum class FdMatch : unsigned char { kUnknown, kYes, kNo };
constexpr int kCachedFds = 65536;

struct State {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bool ready = false;
  Plan plan;
  unsigned long calls = 0;  // matched calls under the current plan
  char control[PATH_MAX] = {};
  struct stat control_seen {};
  bool control_present = false;
  int log_fd = -1;
  FdMatch fds[kCachedFds] = {};
};

State state;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using close_fn = int (*)(int);
close_fn real_close() {
  static close_fn fn = real<close_fn>("close");
  return fn;
}

bool parse_plan(const char* text, Plan& plan) {
  plan = Plan{};
  char error[32] = {}, ops[64] = {}, suffix[sizeof plan.suffix] = {};
  unsigned long after = 0;
  int words = std::sscanf(text, "%31s %lu %63s %127s", error, &after, ops, suffix);
  if (words <= 0 || std::strcmp(error, "off") == 0) return true;
  if (std::strcmp(error, "EIO") == 0) {
    plan.error = EIO;
  } else if (std::strcmp(error, "ENOSPC") == 0) {
    plan.error = ENOSPC;
  } else if (std::strcmp(error, "SHORT") == 0) {
    plan.error = kShort;
  } else {
    return false;
  }
  plan.after = words >= 2 ? after : 0;
  if (words >= 3 && std::strcmp(ops, "all") != 0) {
    plan.ops = 0;
    if (std::strstr(ops, "write")) plan.ops |= kWrite;
    if (std::strstr(ops, "sync")) plan.ops |= kSync;
    if (std::strstr(ops, "resize")) plan.ops |= kResize;
  }
  if (words >= 4) std::memcpy(plan.suffix, suffix, sizeof suffix);
  return true;
}

void set_plan(const char* text) {
  Plan plan;
  if (!parse_plan(text, plan)) {
    std::fprintf(stderr, "io fault shim: bad plan \"%s\"\n", text);
    std::abort();
  }
  state.plan = plan;
  state.calls = 0;
  for (auto& fd : state.fds) fd = FdMatch::kUnknown;
}

void init_locked() {
  if (state.ready) return;
  state.ready = true;
  if (const char* plan = std::getenv("NUVRAKV_FAULT_PLAN")) set_plan(plan);
  if (const char* control = std::getenv("NUVRAKV_FAULT_CONTROL")) {
    std::snprintf(state.control, sizeof state.control, "%s", control);
  }
  if (const char* log = std::getenv("NUVRAKV_FAULT_LOG")) {
    state.log_fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
}

// Reads the control file again when it was replaced or rewritten.
void poll_control_locked() {
  if (!state.control[0]) return;
  struct stat st {};
  if (::stat(state.control, &st) != 0) return;
  const struct stat& seen = state.control_seen;
  if (state.control_present && st.st_ino == seen.st_ino && st.st_size == seen.st_size &&
      st.st_mtim.tv_sec == seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == seen.st_mtim.tv_nsec) {
    return;
  }
  int fd = ::open(state.control, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[256] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  real_close()(fd);
  if (n < 0) return;
  state.control_seen = st;
  state.control_present = true;
  set_plan(text);
}

bool path_matches(int fd, const char* suffix) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  std::size_t length = std::strlen(suffix);
  return static_cast<std::size_t>(n) >= length && std::memcmp(target + n - length, suffix, length) == 0;
}

bool fd_matches_locked(int fd) {
  if (fd < 0) return false;
  if (fd >= kCachedFds) return path_matches(fd, state.plan.suffix);
  if (state.fds[fd] == FdMatch::kUnknown) {
    state.fds[fd] = path_matches(fd, state.plan.suffix) ? FdMatch::kYes : FdMatch::kNo;
  }
  return state.fds[fd] == FdMatch::kYes;
}

void log_failure(const char* call, int fd, int error) {
  if (state.log_fd < 0) return;
  char link[64], target[PATH_MAX] = "?";
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) target[n] = '\0';
  char line[PATH_MAX + 128];
  const char* name = error == EIO ? "EIO" : error == ENOSPC ? "ENOSPC" : "SHORT";
  int length = std::snprintf(line, sizeof line, "%s %s %s\n", call, target, name);
  if (length > 0) (void)::write(state.log_fd, line, static_cast<size_t>(length));
}

// What to do with the call: 0 let it through, kShort shorten it, or fail
// it with the errno value returned (errno is set).
int injected(const char* call, int fd, Op op) {
  pthread_mutex_lock(&state.mutex);
  init_locked();
  poll_control_locked();
  int fault = 0;
  const Plan& plan = state.plan;
  if (plan.error && (plan.ops & op) && (plan.error != kShort || op == kWrite) && fd_matches_locked(fd)) {
    if (state.calls >= plan.after) {
      fault = plan.error;
      log_failure(call, fd, fault);
    } else {
      ++state.calls;
    }
  }
  pthread_mutex_unlock(&state.mutex);
  if (fault > 0) errno = fault;
  return fault;
}

std::size_t half(std::size_t n) { return n > 1 ? n / 2 : n; }

template <class Next, class Offset>
ssize_t plain_write(const char* call, Next next, int fd, const void* buf, size_t n, Offset offset) {
  int fault = injected(call, fd, kWrite);
  if (fault > 0) return -1;
  return next(fd, buf, fault == kShort ? half(n) : n, offset);
}

// A short vectored write writes the first part alone, halved when it is the
// only one.
template <class Next, class Offset, class... Flags>
ssize_t vector_write(const char* call, Next next, int fd, const struct iovec* iov, int count, Offset offset,
                     Flags... flags) {
  int fault = injected(call, fd, kWrite);
  if (fault > 0) return -1;
  if (fault != kShort || count <= 0) return next(fd, iov, count, offset, flags...);
  struct iovec first = iov[0];
  if (count == 1) first.iov_len = half(first.iov_len);
  return next(fd, &first, 1, offset, flags...);
}

void forget(int fd) {
  if (fd < 0 || fd >= kCachedFds) return;
  pthread_mutex_lock(&state.mutex);
  state.fds[fd] = FdMatch::kUnknown;
  pthread_mutex_unlock(&state.mutex);
}

}  // namespace

// Plain write and writev are left alone: the engine does not use them, and
// signal handlers do (a lock here could deadlock against them).
extern "C" {

#define NEXT(name) static auto next = real<decltype(&name)>(#name)

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  NEXT(pwrite);
  return plain_write("pwrite", next, fd, buf, n, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  NEXT(pwrite64);
  return plain_write("pwrite64", next, fd, buf, n, offset);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  NEXT(pwritev);
  return vector_write("pwritev", next, fd, iov, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  NEXT(pwritev64);
  return vector_write("pwritev64", next, fd, iov, count, offset);
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  NEXT(pwritev2);
  return vector_write("pwritev2", next, fd, iov, count, offset, flags);
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  NEXT(pwritev64v2);
  return vector_write("pwritev64v2", next, fd, iov, count, offset, flags);
}
int fsync(int fd) {
  NEXT(fsync);
  return injected("fsync", fd, kSync) > 0 ? -1 : next(fd);
}
int fdatasync(int fd) {
  NEXT(fdatasync);
  return injected("fdatasync", fd, kSync) > 0 ? -1 : next(fd);
}
int sync_file_range(int fd, off64_t offset, off64_t n, unsigned int flags) {
  NEXT(sync_file_range);
  return injected("sync_file_range", fd, kSync) > 0 ? -1 : next(fd, offset, n, flags);
}
int ftruncate(int fd, off_t length) {
  NEXT(ftruncate);
  return injected("ftruncate", fd, kResize) > 0 ? -1 : next(fd, length);
}
int ftruncate64(int fd, off64_t length) {
  NEXT(ftruncate64);
  return injected("ftruncate64", fd, kResize) > 0 ? -1 : next(fd, length);
}
int fallocate(int fd, int mode, off_t offset, off_t length) {
  NEXT(fallocate);
  return injected("fallocate", fd, kResize) > 0 ? -1 : next(fd, mode, offset, length);
}

int close(int fd) {
  forget(fd);
  return real_close()(fd);
}
int dup2(int from, int to) {
  NEXT(dup2);
  forget(to);
  return next(from, to);
}
int dup3(int from, int to, int flags) {
  NEXT(dup3);
  forget(to);
  return next(from, to, flags);
}

#undef NEXT

}  // extern "C"
