// The crash log and the crash hook. vespStackTrace appends to "crash.log" in
// the crash directory "<tmp>/launcher_<pid>" the system lines, the signal
// line and the backtrace, then runs the installation's crash hook
// "<sysname>_abort.sh <pid> launcher", found through the search path, with
// its output and errors appended to the same log. The hook is started
// without a shell: no name of a directory can become a command.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vespsignal.h"
#include "vespsignal_int.h"
#include "vesputil.h"

extern "C" {
int numCall = 0;
}

namespace {

const char kTag[] = "vesp_str";
constexpr size_t kPath = VESP_MAX_PATH + 64;
// How long the hook may run (in hundredths of a second) before it is stopped,
// so a hook that hangs cannot keep the process from ending by its signal.
constexpr int kHookTicks = 12000;

// path quoted for a shell, for the record of the command line only.
void Quote(char* out, size_t size, const char* path) {
  size_t n = 0;
  auto add = [&](char c) {
    if (n + 1 < size) out[n++] = c;
  };
  add('\'');
  for (const char* p = path; *p; ++p) {
    if (*p == '\'') {
      for (const char* q = "'\\''"; *q; ++q) add(*q);
    } else {
      add(*p);
    }
  }
  add('\'');
  out[n] = '\0';
}

// Runs the hook with its output appended to log; a hook that cannot be
// started leaves a line saying so in the log.
void RunHook(const char* sysname, const char* log) {
  char script[sizeof(utsname::sysname) + 16];
  snprintf(script, sizeof script, "%s_abort.sh", sysname);
  char pid[16];
  snprintf(pid, sizeof pid, "%d", static_cast<int>(gpidNo ? gpidNo : getpid()));
  char quoted[4 * kPath];
  Quote(quoted, sizeof quoted, log);
  vespsignal::debug(kTag, __LINE__, 0, "system command : >%s %s launcher >> %s 2>&1<", script, pid, quoted);

  pid_t child = fork();
  if (child < 0) {
    vespsignal::debug(kTag, __LINE__, errno, "Could not execute system command : errno=%d", errno);
    return;
  }
  if (child == 0) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    char launcher[] = "launcher";
    char* argv[] = {script, pid, launcher, nullptr};
    execvp(script, argv);
    // The child of a process whose other threads may hold any lock: only
    // plain writes from here on (no formatting, no message catalogue).
    const int error = errno;
    vespsignal::put(STDERR_FILENO, script);
    vespsignal::put(STDERR_FILENO, ": crash hook not run: ");
    if (error == ENOENT) {
      vespsignal::put(STDERR_FILENO, "not found");
    } else if (error == EACCES) {
      vespsignal::put(STDERR_FILENO, "permission denied");
    } else {
      char digits[12];
      char* p = digits + sizeof digits;
      *--p = '\0';
      unsigned value = static_cast<unsigned>(error);
      do *--p = static_cast<char>('0' + value % 10); while ((value /= 10) != 0 && p > digits);
      vespsignal::put(STDERR_FILENO, "errno ");
      vespsignal::put(STDERR_FILENO, p);
    }
    vespsignal::put(STDERR_FILENO, "\n");
    _exit(127);
  }
  for (int tick = 0;; ++tick) {
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return;
    if (tick >= kHookTicks) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

extern "C" void vespStackTrace(int signal, siginfo_t* /*info*/, void* context) {
  if (signal != 0) {
    const int count = __atomic_add_fetch(&numCall, 1, __ATOMIC_SEQ_CST);
    if (count != 1) {
      vespsignal::debug(kTag, __LINE__, 0, "Info: vespStackTrace(): called more then once : sig=%d cnt=%d", signal,
                        count);
      vespsignal::sleepAndExit();
    }
  }
  vespsignal::debug(kTag, __LINE__, 0, "In vespStackTrace");

  struct utsname system;
  char dir[kPath] = ".";
  bool haveDir = false;
  if (uname(&system) != 0) {
    vespsignal::debug(kTag, __LINE__, errno, "Warning: vespStackTrace(): uname failed - errno=%d", errno);
  } else {
    const char* tmp = gpszVespTmpDir && gpszVespTmpDir[0] ? gpszVespTmpDir : "/tmp";
    snprintf(dir, sizeof dir, "%s/%s_%d", tmp, "launcher", static_cast<int>(gpidNo ? gpidNo : getpid()));
    if (mkdir(dir, 0775) == 0) {
      chmod(dir, 0775);  // whatever the umask
    } else if (errno != EEXIST) {
      vespsignal::debug(kTag, __LINE__, errno, "Warning: vespStackTrace(): Could not create dir = %s errno = %d", dir,
                        errno);
      snprintf(dir, sizeof dir, ".");
    }
    char log[kPath + 16];
    snprintf(log, sizeof log, "%s/crash.log", dir);
    int fd = open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) fchmod(fd, 0666);
    }
    if (fd < 0) {
      vespsignal::debug(kTag, __LINE__, errno, "Could not open file errno=%d", errno);
    } else {
      vespsignal::putf(fd, "%s -> inside stack trace\n", system.sysname);
      if (signal != 0)
        vespsignal::putf(fd, "Received signal: %d\n", signal);
      else
        vespsignal::put(fd, "VespStackTrace is called\n");
      vespsignal::writeBacktrace(fd, context);
      vespsignal::putf(fd, "%s -> stack trace end\n", system.sysname);
      close(fd);
      RunHook(system.sysname, log);
      haveDir = true;
    }
  }
  if (signal == 0) return;
  // A core dump lands in the crash directory.
  if (haveDir && chdir(dir) != 0)
    vespsignal::debug(kTag, __LINE__, errno, "Warning - vespStackTrace(): Could not chdir dir = %s errno = %d", dir,
                      errno);
  vespsignal::restoreDefault(signal);
}
