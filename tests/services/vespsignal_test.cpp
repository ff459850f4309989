// Fault signals and crash reports: children that take a real SIGSEGV write
// the abort report (compared byte for byte), the crash log and the crash
// hook's output, and die by the signal; a second fault during the report
// ends with status 1; a crash directory whose name holds shell text runs
// nothing; the installers' flags and vespProgramName.
#include "vespsignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cardinfo.h"
#include "cardrunstate.h"
#include "threadparam.h"
#include "vespmutx.h"
#include "vesptest.h"
#include "vespthr.h"
#include "vesputil.h"
#include "watch.h"

// The launcher's loaded watches, which the report reads the component from.
SYSTEM_EVENTS se;

namespace {

// Gives the uname system name, such as "Linux", or an empty string if uname fails. The hook
// script's name and the lines of the crash log begin with it, so the expected texts are built from
// it instead of being fixed to one platform.
std::string SysName() {
  struct utsname u;
  return uname(&u) == 0 ? u.sysname : "";
}

// A page nobody may touch: writing to it is a real fault.
void* Forbidden() {
  // PROT_NONE maps the page without read or write access, so a load faults as well as a store.
  // Nothing unmaps it: the callers are children that end soon after.
  return mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// The store is volatile so that the compiler must keep it although nobody reads the result. When a
// handler returns, the same store runs again, which is how the child comes to die by the signal.
[[noreturn]] void Fault() {
  *static_cast<volatile int*>(Forbidden()) = 1;
  _exit(99);  // not reached: the fault recurs under the default action
}

class FaultTest : public vesptest::VespTest {
protected:
  // Runs in the parent, so the directories and the hook exist before a child is started. The hook
  // echoes its two arguments, and a log line such as "hook 4321 launcher" then proves that it ran
  // and what it was given.
  void SetUp() override {
    work = env.tmpPath("work");
    hooks = env.tmpPath("bin");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(hooks.c_str(), 0700), 0);
    const std::string hook = hooks + "/" + SysName() + "_abort.sh";
    ASSERT_TRUE(vesptest::writeFile(hook, "#!/bin/sh\necho \"hook $1 $2\"\n"));
    // Without the execute bit the hook would not run, and the log would get the "permission
    // denied" line that a later test provokes on purpose.
    ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  }

  // In the child: the process state the launcher sets up, the handlers,
  // and the child's pid and API reference for the parent.
  void Prepare(const std::string& tmp, const std::string& home, bool threadData) {
    // These children die by SIGSEGV on purpose; a core limit of zero keeps them from leaving core
    // files behind.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Each failing step has its own exit status, 90 to 93, which tells it apart from death by the
    // signal. _exit skips the exit handlers and buffered output inherited from the test process.
    if (chdir(work.c_str()) != 0) _exit(90);
    gpidNo = getpid();
    snprintf(gszVespTmpDir, sizeof gszVespTmpDir, "%s", tmp.c_str());
    snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", home.c_str());
    // The hook is looked up through PATH, so its directory comes first. A test that wants another
    // search path must set it after Prepare, or this line overwrites it.
    setenv("PATH", (hooks + ":/usr/bin:/bin").c_str(), 1);
    // Static, because gpszProgramName is used after Prepare has returned and may point into this
    // text.
    static char program[] = "/opt/server/bin/launcher";
    gpszProgramName = vespProgramName(program);
    uint32_t* block = nullptr;
    // With threadData false the && skips both calls, so the thread has neither a key nor a
    // reference number, and vespCurrentApiRef gives 0 below. The key must exist before a test
    // calls genTsdAlloc.
    if (threadData && (genTsdKeyCreate() != 0 || initThreadSpecificData(&block) != 0)) _exit(91);
    if (vespSignal2(SIGSEGV, sigSegvHandler) != 0) _exit(92);
    // A child killed by a signal can't return values, so it leaves them in a file before the
    // fault, as "pid reference", for example "4321 1".
    std::string facts = std::to_string(getpid()) + " " + std::to_string(vespCurrentApiRef());
    if (!vesptest::writeFile(env.tmpPath("child.txt"), facts)) _exit(93);
  }
  // Both values stay -1 if the file is missing or can't be parsed, so a check that pid is above 0
  // catches a child that failed in Prepare.
  void Facts(int* pid, int* ref) {
    *pid = *ref = -1;
    sscanf(vesptest::readFile(env.tmpPath("child.txt")).c_str(), "%d %d", pid, ref);
  }
  std::string CrashLog(int pid) { return vesptest::readFile(env.tmpPath("launcher_" + std::to_string(pid) + "/crash.log")); }

  std::string work, hooks;
};

// The records of a run of watch 0 ("ORDERS") with a running map of three
// cards, the second active; optionally a RUN sub-map of one card.
struct RunRecords {
  // Clears the records first and links them afterwards, since a later memset would wipe the
  // pointers. The members and the global se point into this object: it must not be copied, and it
  // must live until the report has been written.
  RunRecords() {
    memset(&watch, 0, sizeof watch);
    snprintf(watch.szComponent, sizeof watch.szComponent, "ORDERS");
    watches = &watch;
    se.ppet = &watches;
    // Only index 0 is a loaded watch. The zeroed tp.dwWatch selects it and gives "ORDERS"; an
    // index of 5 lies outside the table and gives an empty component.
    se.dwCount = 1;
    memset(&tp, 0, sizeof tp);
    memset(&run, 0, sizeof run);
    memset(&sub, 0, sizeof sub);
    memset(cards, 0, sizeof cards);
    memset(states, 0, sizeof states);
    snprintf(run.szMapPath, sizeof run.szMapPath, "/maps/orders.vmc");
    const char* names[] = {"OrdersIn", "Accepted", "Rejected", "SubIn"};
    // Cards 0 to 2 belong to the main map, card 3 to the sub-map.
    for (int i = 0; i < 4; ++i) snprintf(cards[i].szCardName, sizeof cards[i].szCardName, "%s", names[i]);
    cards[0].bFlags = CARD_FLAG_INPUT;
    cards[1].wAdapterType = 104;
    cards[3].bFlags = CARD_FLAG_INPUT;
    cards[3].wAdapterType = 5;
    // This flag is what turns the second card's line from INACTIVE into ACTIVE->.
    states[1].bInCall = 1;
    run.opts.pCardInfo = cards;
    run.opts.dwCardCount = 3;
    run.pCardState = states;
    run.nInputCards = 1;
    run.wExitCall = 7;
    run.dwCleanup = 2;
    snprintf(sub.szMapPath, sizeof sub.szMapPath, "/maps/sub.vmc");
    // The sub-map's list starts at the fourth card, so its numbering begins again at 1. Its
    // pCardState stays null from the memset, and the expected report still lists the card, as
    // INACTIVE.
    sub.opts.pCardInfo = &cards[3];
    sub.opts.dwCardCount = 1;
    sub.wExitCall = 3;
    sub.dwCleanup = 4;
    tp.pMapRun = &run;
  }
  EVENT_TRIGGER watch;
  EVENT_TRIGGER* watches;
  THREADPARAM tp;
  MAPSTORUN run, sub;
  CARDINFO cards[4];
  CardRunState states[4];
};

const char kHead[] = "\n -- ABORT report - \n -- Program Name: launcher\n\n -- Thread Reference: @REF@ - \n";
const char kEnd[] = "\n -- end of ABORT report\n";
// Input and output cards are counted apart, so the second card of the map is Output Card 1. The
// adapter types end in the same column: the shorter word "Input" is made up for by one more space
// before the number.
const char kCards[] =
    "\n INACTIVE Input Card 1:    0 OrdersIn"
    "\n ACTIVE-> Output Card 1: 104 Accepted"
    "\n INACTIVE Output Card 2:   0 Rejected";

// Each case runs in its own child, because the thread key, the handler and se belong to the
// process and the fault ends it. The parent then reads the files the child left and compares them
// with texts built from the child's pid and reference.
TEST_F(FaultTest, ReportOfEachKindOfThreadByteForByte) {
  enum Setup { kNoThreadBlock, kNoRun, kRunWithoutMap, kRunningMap, kRunSubMapOfUnknownWatch };
  const struct {
    Setup setup;
    std::string body;  // after the head; @REF@ the thread reference
  } cases[] = {
      {kNoThreadBlock, "\nSignal Received: SIGSEGV\n\n -- end of ABORT report\n"},
      {kNoRun, "Signal Received: SIGSEGV\n\nNo Pallamer QZ Map Information Available\n" + std::string(kEnd)},
      {kRunWithoutMap, "Signal Received: SIGSEGV\n\nSection: /in/orders.txt\nNo information available\n" + std::string(kEnd)},
      {kRunningMap, "Signal Received: SIGSEGV\n\nComponent: ORDERS\nMap:       /maps/orders.vmc\n" + std::string(kCards) +
                        "\n\nEXIT type: 7\nCleanup: 2\n\nRUN map: <none>\n" + kEnd},
      {kRunSubMapOfUnknownWatch,
       "Signal Received: SIGSEGV\n\nComponent: \nMap:       /maps/orders.vmc\n" + std::string(kCards) +
           "\n\nEXIT type: 7\nCleanup: 0\n\nRUN map: /maps/sub.vmc\n\n INACTIVE Input Card 1:    5 SubIn"
           "\n\nRUN EXIT type: 3\nCleanup: 4\n" + kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    vesptest::ChildResult r = vesptest::runChild([&]() -> int {
      Prepare(env.tmpDir(), env.homeDir(), c.setup != kNoThreadBlock);
      RunRecords records;
      if (c.setup == kRunWithoutMap) {
        // Without a run the report falls back on the file the thread waits for and prints it as
        // the section.
        records.tp.pMapRun = nullptr;
        records.tp.pszWaitFile = const_cast<char*>("/in/orders.txt");
      }
      if (c.setup == kRunSubMapOfUnknownWatch) {
        // The sub-map pointer adds the RUN part of the report. Watch 5 is beyond the one loaded
        // watch, so the component line stays empty.
        records.tp.pSubMapRun = &records.sub;
        records.tp.dwWatch = 5;
      }
      if (c.setup == kRunningMap) {
        // A fault while the thread holds the debug lock still reports: the
        // handler only tries the lock.
        gnVespDoDebug = 1;
        ghVespDebugInfo = open(env.tmpPath("debug.log").c_str(), O_RDWR | O_CREAT, 0600);
        // The faulting thread itself holds the lock, so a handler that waited for it would never
        // go on.
        pthread_mutex_lock(&gmtDebug);
      }
      if (c.setup != kNoThreadBlock && !genTsdAlloc(&records.tp)) return 94;
      GenTsdBlock* block = nullptr;
      // genTsdAlloc refuses a null parameter, so the block is made with a valid one and emptied
      // afterwards.
      if (c.setup == kNoRun && getGenTsd(&block)) block->threadParam = nullptr;  // a block without a run
      Fault();
    });
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGSEGV);
    int pid, ref;
    Facts(&pid, &ref);
    ASSERT_GT(pid, 0);
    std::string expected = kHead + c.body;
    // The number isn't known until the child has run, so the five characters of the mark are
    // replaced by what the child recorded.
    expected.replace(expected.find("@REF@"), 5, std::to_string(ref));
    EXPECT_EQ(vesptest::readFile(env.homePath("ABORT-" + std::to_string(pid) + ".txt")), expected);
    if (c.setup == kNoThreadBlock) {
      EXPECT_EQ(ref, 0);
    }
    // The crash log: system lines, the signal, the frames, then the hook.
    const std::string log = CrashLog(pid), sys = SysName();
    // rfind with position 0 can match only at the start, so this checks how the log begins. The 11
    // is the number of SIGSEGV.
    EXPECT_EQ(log.rfind(sys + " -> inside stack trace\nReceived signal: 11\n", 0), 0u) << log;
    EXPECT_NE(log.find(sys + " -> stack trace end\nhook " + std::to_string(pid) + " launcher\n"), std::string::npos)
        << log;
    // Frames differ from build to build, so only their presence is checked. The start, signal, end
    // and hook lines make four; more than five lines means at least two further ones.
    EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 5);
  }
}

// The home directory named here was never created. Prepare has changed to the work directory, so
// that is where the report has to appear.
TEST_F(FaultTest, WithoutAHomeDirectoryTheReportGoesToTheCurrentDirectory) {
  vesptest::ChildResult r = vesptest::runChild([&]() -> int {
    Prepare(env.tmpDir(), env.tmpPath("no-such-home"), false);
    Fault();
  });
  EXPECT_EQ(r.signal, SIGSEGV);
  int pid, ref;
  Facts(&pid, &ref);
  EXPECT_NE(vesptest::readFile(work + "/ABORT-" + std::to_string(pid) + ".txt").find("Signal Received: SIGSEGV"),
            std::string::npos);
}

TEST_F(FaultTest, ACrashDirectoryNamedWithShellTextRunsNothing) {
  // The quote would end a single-quoted shell word, and the name holds both forms of command
  // substitution. If a shell read it as code, touch would create a file called INJECTED.
  const std::string odd = env.tmpPath("it's $(touch INJECTED) `touch INJECTED`");
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  vesptest::ChildResult r = vesptest::runChild([&]() -> int {
    Prepare(odd, env.homeDir(), false);
    Fault();
  });
  EXPECT_EQ(r.signal, SIGSEGV);
  int pid, ref;
  Facts(&pid, &ref);
  const std::string log = vesptest::readFile(odd + "/launcher_" + std::to_string(pid) + "/crash.log");
  // The log and the hook must still work in this directory; otherwise the absence of INJECTED
  // would prove little.
  EXPECT_NE(log.find("hook " + std::to_string(pid) + " launcher\n"), std::string::npos) << log;
  // The whole test root is searched, since the file would land in whatever directory a shell ran
  // in. File names are compared as a whole, so the odd directory, which merely contains the word,
  // doesn't match.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env.root()))
    EXPECT_NE(entry.path().filename(), "INJECTED") << entry.path();
}

TEST_F(FaultTest, AHookThatCannotRunIsNamedInTheCrashLog) {
  // The hook is missing from the search path, or there but not executable.
  const std::string unrunnable = env.tmpPath("unrunnable");
  ASSERT_EQ(mkdir(unrunnable.c_str(), 0700), 0);
  ASSERT_TRUE(vesptest::writeFile(unrunnable + "/" + SysName() + "_abort.sh", "#!/bin/sh\nexit 0\n"));
  // Mode 0600 grants execution to nobody, so running the script is refused even for root.
  ASSERT_EQ(chmod((unrunnable + "/" + SysName() + "_abort.sh").c_str(), 0600), 0);
  const struct {
    std::string path, reason;
  } cases[] = {{"/nonexistent", "not found"}, {unrunnable, "permission denied"}};
  for (const auto& c : cases) {
    vesptest::ChildResult r = vesptest::runChild([&]() -> int {
      Prepare(env.tmpDir(), env.homeDir(), false);
      // Set after Prepare, which puts the working hook's directory into PATH.
      setenv("PATH", c.path.c_str(), 1);
      Fault();
    });
    EXPECT_EQ(r.signal, SIGSEGV) << c.reason;
    int pid, ref;
    Facts(&pid, &ref);
    EXPECT_NE(CrashLog(pid).find(SysName() + "_abort.sh: crash hook not run: " + c.reason + "\n"), std::string::npos)
        << c.reason << ": " << CrashLog(pid);
  }
}

// The child must exit by itself with status 1 rather than die by the signal, which shows that the
// second fault neither loops nor starts another report.
TEST_F(FaultTest, ASecondFaultDuringTheReportEndsWithStatus1) {
  vesptest::ChildResult r = vesptest::runChild([&]() -> int {
    Prepare(env.tmpDir(), env.homeDir(), true);
    static RunRecords records;
    // The pointer isn't null, so the report follows it as a map run and faults on the first read.
    // Thread data is switched on above because without a block the report never gets to the map.
    records.tp.pMapRun = static_cast<MAPSTORUN*>(Forbidden());  // the report faults reading it
    if (!genTsdAlloc(&records.tp)) return 94;
    Fault();
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1);
}

// Calls the handler function directly instead of faulting, so the child lives on and can look at
// the result. Opening a directory for writing fails even for root, so the report can't be opened.
TEST_F(FaultTest, AReportThatCannotBeOpenedWritesNoCrashLog) {
  vesptest::ChildResult r = vesptest::runChild([&]() -> int {
    Prepare(env.tmpDir(), env.homeDir(), false);
    // A directory where the report should be.
    if (mkdir(env.homePath("ABORT-" + std::to_string(getpid()) + ".txt").c_str(), 0700) != 0) return 2;
    if (vespExceptHandler("SIGSEGV", SIGSEGV, nullptr, nullptr) != 0) return 3;
    // Not even the directory for the crash log may exist. The return values 2, 3 and 4 tell which
    // step went wrong.
    return vesptest::fileExists(env.tmpPath("launcher_" + std::to_string(getpid()))) ? 4 : 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
}

TEST_F(FaultTest, StackTraceWithoutASignalCanBeCalledAgainAndChangesNothing) {
  vesptest::ChildResult r = vesptest::runChild([&]() -> int {
    Prepare(env.tmpDir(), env.homeDir(), false);
    // Signal 0 stands for a call without a fault: the log then has "VespStackTrace is called" in
    // place of the "Received signal" line.
    vespStackTrace(0, nullptr, nullptr);
    vespStackTrace(0, nullptr, nullptr);
    struct sigaction now;
    // With a null new action, sigaction only reads the installed one.
    sigaction(SIGSEGV, nullptr, &now);
    char cwd[512];
    // getcwd gives a path without symbolic links, so this comparison needs a work path that has
    // none.
    if (!getcwd(cwd, sizeof cwd) || work != cwd) return 2;
    if (numCall != 0 || now.sa_sigaction != sigSegvHandler) return 3;
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  int pid, ref;
  Facts(&pid, &ref);
  const std::string log = CrashLog(pid);
  const std::string once = SysName() + " -> inside stack trace\nVespStackTrace is called\n";
  ASSERT_NE(log.find(once), std::string::npos);
  // The search starts one character past the first match, so a hit is a second entry: the second
  // call added to the log instead of replacing it.
  EXPECT_NE(log.find(once, log.find(once) + 1), std::string::npos);
  EXPECT_NE(log.find("hook " + std::to_string(pid) + " launcher\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(env.tmpPath("launcher_" + std::to_string(pid)).c_str(), &st), 0);
  // The mask drops the file type bits. Under a umask of 022 a plain mkdir would leave 0755,
  // without the group's write bit.
  EXPECT_EQ(st.st_mode & 0777, 0775u);
}

// Each case installs a handler, reads the action back and restores the old one, so later tests in
// this process keep their signal handling.
TEST(SignalInstallers, FlagsOfEachInstaller) {
  const struct {
    int signal;
    bool three;
    // SIGALRM is the one without SA_RESTART, so an alarm interrupts a blocking call instead of
    // letting it resume.
    int flags;
  } cases[] = {{SIGUSR1, false, SA_RESTART}, {SIGALRM, false, 0}, {SIGUSR2, true, SA_RESTART | SA_SIGINFO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    struct sigaction old;
    sigaction(c.signal, nullptr, &old);
    EXPECT_EQ(c.three ? vespSignal2(c.signal, sigSegvHandler) : vespSignal(c.signal, sigPipeHandler), 0);
    struct sigaction now;
    sigaction(c.signal, nullptr, &now);
    // Only these two bits are compared; the system may set others.
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO), c.flags);
    sigset_t empty;
    sigemptyset(&empty);
    for (int s = 1; s < 32; ++s) EXPECT_FALSE(sigismember(&now.sa_mask, s)) << s;
    sigaction(c.signal, &old, nullptr);
  }
  // No signal has the number -1, so the installer has to report failure.
  EXPECT_EQ(vespSignal(-1, sigPipeHandler), -1);
}

// A slash in the first position doesn't count: "/x" and "/" come back whole. A slash further on
// does, even at the end, so "dir/" gives an empty name.
TEST(SignalInstallers, ProgramNameIsThePartAfterTheLastSlash) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/opt/server/bin/launcher", "launcher"}, {"bin/launcher", "launcher"}, {"launcher", "launcher"},
               {"/x", "/x"}, {"/", "/"}, {"", ""}, {"dir/", ""}};
  for (const auto& c : cases) {
    std::string text = c.path;
    // The function takes a writable char pointer, so it gets a copy of the literal.
    EXPECT_STREQ(vespProgramName(text.data()), c.name) << c.path;
  }
}

}  // namespace
