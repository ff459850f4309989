// The status service over loopback with a kernel-picked port: request
// framing, the status record, the lists, threshold registrations and the
// pushes to connected clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "launcher.h"
#include "logcapture.h"
#include "lstat.h"
#include "mstatsoc.h"
#include "mstatsoc_stat.h"
#include "platform/adpt.h"
#include "platform/rmclient.h"
#include "../../platform/rm/rmtest.h"
#include "sockfix.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watchfix.h"

namespace {

using vesptest::ReadAll;
using vesptest::Silent;
using vesptest::WaitFor;

using vesptest::Get32;
using vesptest::ReadPacket;
using vesptest::StatusRequest;
using vesptest::Words;

// Sends the bytes in one call and expects the kernel to take them all. MSG_NOSIGNAL turns a write
// to a closed connection into a failed check instead of a SIGPIPE that would end the test program.
// The assertion returns from this helper only, so the calling test goes on.
void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

int AdminThreads() { return __atomic_load_n(&gnAdminThreadNo, __ATOMIC_ACQUIRE); }

// Counts the entries that still hold a socket. nNumPTIs alone would not do, since an entry stays
// inside that range after its client has left.
uint32_t LiveClients() {
  pthread_mutex_lock(&gmtPTI);
  uint32_t n = 0;
  for (uint32_t i = 0; i < nNumPTIs; ++i)
    if (pti[i].nSocket != -1) ++n;
  pthread_mutex_unlock(&gmtPTI);
  return n;
}

// Under gmtPTI: a copy of entry i.
StatusClientEntry Entry(uint32_t i) {
  // The index is not checked, so the entry must already exist. Returning a copy lets the caller
  // compare several fields of one moment after the lock is released.
  pthread_mutex_lock(&gmtPTI);
  StatusClientEntry e = pti[i];
  pthread_mutex_unlock(&gmtPTI);
  return e;
}

// The status service on a kernel-picked port, with one watch loaded.
class Status : public vesptest::VespTest {
 protected:
  // Flags are cleared before the service thread starts, because the thread could otherwise see a
  // stop or ready value left by an earlier test.
  void SetUp() override {
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    gbVespStatProcIsReady = 0;
    ASSERT_EQ(1, InitSocketStuff());
    DoStat(STAT_RESET, 0, nullptr);
    // Must follow InitSocketStuff, which sets portno itself. Port 0 makes the kernel choose a free
    // one.
    portno = 0;
    ASSERT_EQ(0, StartServiceThread("VespStatProcThread", VespStatProcThread, nullptr, 0, &tidVespStatProcThread));
    // gSock is read only after the ready flag is up; before that the thread may not have bound its
    // socket.
    ASSERT_TRUE(WaitFor([] { return __atomic_load_n(&gbVespStatProcIsReady, __ATOMIC_ACQUIRE) != 0; }));
    ASSERT_GE(gSock, 0);
    sockaddr_in6 a{};
    socklen_t length = sizeof a;
    // Asks the bound socket for the port the kernel chose, since portno does not tell the clients
    // where to connect.
    ASSERT_EQ(0, getsockname(gSock, reinterpret_cast<sockaddr*>(&a), &length));
    port_ = ntohs(a.sin6_port);
  }
  // The order matters: closing the clients lets their threads end, shutting down the listening
  // socket wakes its accept, and the tables are released only once the thread count has reached
  // zero. Releasing them earlier would pull them from under a running thread.
  void TearDown() override {
    for (int fd : clients_) close(fd);
    if (gSock >= 0) shutdown(gSock, SHUT_RDWR);
    EXPECT_TRUE(WaitFor([] { return AdminThreads() == 0; }, 15000)) << AdminThreads() << " service threads left";
    VespStatTerminate();
    // These globals outlive the fixture, so the next test must find them at zero.
    gbEventLogFreed = 0;
    nInitPendingHigh = nInitPendingLow = 0;
    bInitPendingMet = 0;
  }
  // A client registered in the status-client table.
  int Client() {
    // The count is taken before connecting, because connect can return before the service has
    // entered the client in its table. The wait for one more entry closes that gap. A client that
    // is still leaving would upset the count, so tests wait for it to be gone before they call
    // this again.
    uint32_t before = LiveClients();
    int fd = vesptest::ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    EXPECT_TRUE(WaitFor([&] { return LiveClients() == before + 1; }));
    return fd;
  }
  void Close(int fd) {
    close(fd);
    // Without this, TearDown would close the number a second time, and by then it may belong to
    // another descriptor.
    std::erase(clients_, fd);
  }
  // A threshold registration and its "OK".
  void Register(int fd, uint32_t type, uint32_t notify, uint32_t low, uint32_t high) {
    // Waiting for the reply means the marks are stored before the caller produces any figures. The
    // reply is 18 bytes: a 16-byte header, with all ones where a list carries its code and the
    // registration code 109 after it, then the two letters.
    Send(fd, StatusRequest(STATUS_CODE_REGISTER, {type, notify, low, high}));
    std::vector<uint8_t> reply = ReadPacket(fd);
    ASSERT_EQ(18u, reply.size());
    EXPECT_EQ(0xFFFFFFFFu, Get32(reply.data() + 4));
    EXPECT_EQ(109u, Get32(reply.data() + 8));
    EXPECT_EQ(0u, Get32(reply.data() + 12));
    EXPECT_EQ("OK", std::string(reinterpret_cast<const char*>(reply.data() + 16), 2));
  }
  // A list reply of the code: its header checked, the whole packet returned.
  std::vector<uint8_t> List(int fd, uint32_t code, uint32_t count) {
    Send(fd, StatusRequest(code));
    std::vector<uint8_t> reply = ReadPacket(fd);
    EXPECT_GE(reply.size(), 16u);
    // ASSERT macros cannot be used in a function that returns a value, so a short packet is handed
    // back here before its header words are read.
    if (reply.size() < 16) return reply;
    EXPECT_EQ(code, Get32(reply.data() + 4));
    EXPECT_EQ(count, Get32(reply.data() + 8));
    return reply;
  }

  // Built with the fixture, so the watch is in place before SetUp starts the service.
  vesptest::WatchTable watches_{{{"/maps/a.vmc", {{"in1", 0, true}}, {{"out"}}}}};
  uint16_t port_ = 0;
  std::vector<int> clients_;
};

TEST_F(Status, RequestsAreFramedByTheirLength) {
  int fd = Client();
  struct Case {
    const char* name;
    std::string before;  // sent ahead of a request for the map failures
  };
  // The length word counts itself: 4 leaves no room for a code, and 6 leaves two bytes where a
  // code needs four. The 600 is sent without a body, so a service that waited for the other 596
  // bytes would swallow the request that follows.
  const std::vector<Case> cases = {
      {"length 4 is ignored", Words({4})},
      {"length 3 is skipped", Words({3})},
      {"length 600 is skipped", Words({600})},
      {"a body shorter than a code is refused", Words({6}) + "ab"},
      {"codes without a reply", StatusRequest(16) + StatusRequest(100) + StatusRequest(108) + StatusRequest(110)},
      {"a short registration is refused", StatusRequest(109, {1, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(fd, c.before);
    // A correct answer to this request shows that the service found the next message boundary
    // after the odd bytes. The silence afterwards shows that those bytes brought no late reply of
    // their own.
    std::vector<uint8_t> reply = List(fd, STATUS_CODE_FAILURES, 0);
    EXPECT_EQ(16u, reply.size());
    EXPECT_TRUE(Silent(fd, 50));
  }
  // One request written a byte at a time.
  const std::string request = StatusRequest(STATUS_CODE_FAILURES);
  // The pauses make it likely that the service reads the request in pieces and has to gather the
  // length and the code over several reads.
  for (char byte : request) {
    Send(fd, std::string(1, byte));
    usleep(2000);
  }
  std::vector<uint8_t> reply = ReadPacket(fd);
  ASSERT_EQ(16u, reply.size());
  EXPECT_EQ(2u, Get32(reply.data() + 4));
}

TEST_F(Status, StatusRecordCarriesTheUpTime) {
  int fd = Client();
  pthread_mutex_lock(&gmtStatus);
  // Moving the start 100 seconds back gives a known up time. The checks below accept 100 to 102,
  // because the clock may tick between this line and the reply.
  vespStat.dwWord[STAT_WORD_START_TIME] = static_cast<uint32_t>(time(nullptr)) - 100;
  pthread_mutex_unlock(&gmtStatus);
  Send(fd, StatusRequest(STATUS_CODE_RECORD));
  uint8_t record[124];
  ASSERT_TRUE(ReadAll(fd, record, sizeof record));
  EXPECT_EQ(124u, Get32(record));
  EXPECT_EQ(1u, Get32(record + 8));
  EXPECT_GE(Get32(record + 12), 100u);
  EXPECT_LE(Get32(record + 12), 102u);
  EXPECT_TRUE(Silent(fd, 50));
}

TEST_F(Status, RegistrationsAndClientEntries) {
  int fd = Client();
  EXPECT_EQ(1u, Entry(0).dwClient);
  EXPECT_EQ(1u, Entry(0).bStateChanges);
  EXPECT_EQ(1u, Entry(0).bMapFailures);

  Register(fd, 5, 4, 1, 2);  // answered, stores nothing
  for (uint32_t t = 0; t < STATUS_THRESHOLD_TYPES; ++t) {
    EXPECT_EQ(0u, Entry(0).thresholds[t].dwLow);
    EXPECT_EQ(0u, Entry(0).thresholds[t].dwHigh);
  }
  Register(fd, 1, 4, 5, 10);
  // Type 1 is kept at index 0 of both arrays. The figure 3 is at or below the low mark 5, so its
  // flag is set. The notice is read off the socket at once, or the next Register would take it for
  // its own reply.
  SendThresholdInfo(1, 3);  // low met
  ASSERT_EQ(16u, ReadPacket(fd).size());
  EXPECT_EQ(1u, Entry(0).met[0].bLowMet);
  Register(fd, 1, 2, 7, 20);  // replaces the marks, clears the met flags
  StatusClientEntry e = Entry(0);
  EXPECT_EQ(7u, e.thresholds[0].dwLow);
  EXPECT_EQ(20u, e.thresholds[0].dwHigh);
  EXPECT_EQ(2u, e.thresholds[0].dwNotify);
  EXPECT_EQ(0u, e.met[0].bLowMet);
  EXPECT_EQ(0u, e.met[0].bHighMet);

  // A client connected after the first one left takes its entry and number.
  Close(fd);
  // Waits for the client number to be cleared and not only for the socket to go, since the entry
  // keeps its number while its thread still runs. Connecting sooner could give the new client a
  // second entry.
  ASSERT_TRUE(WaitFor([] { return Entry(0).dwClient == static_cast<uint32_t>(-1); }));
  Client();
  EXPECT_EQ(1u, Entry(0).dwClient);
  EXPECT_EQ(0u, Entry(0).thresholds[0].dwLow);
  // Still one entry after two connections, so the first was used again and the table did not grow.
  EXPECT_EQ(1u, nNumPTIs);
}

TEST_F(Status, WatchListLayout) {
  EVENT_TRIGGER& et = watches_.watch(0);
  snprintf(et.szComponent, sizeof et.szComponent, "%s", "comp");
  et.timeTrigger.wIntervalCount = 5;
  et.timeTrigger.wIntervalUnit = 2;
  et.pInputs[0].bTrigger = 0x101;  // the low byte goes out
  snprintf(et.pInputs[0].szName, sizeof et.pInputs[0].szName, "%s", "-DBNAME db -PW secret");
  // 300 characters exceed the 260-byte name field of the record, which covers the cut at the
  // field's end.
  memset(et.pOutputs[0].szName, 'x', 300);
  et.pOutputs[0].szName[300] = '\0';
  snprintf(ttr[0].szSystem, sizeof ttr[0].szSystem, "%s", "sys");
  snprintf(ttr[0].szSystemFile, sizeof ttr[0].szSystemFile, "%s", "/systems/s.vsl");
  int fd = Client();
  std::vector<uint8_t> r = List(fd, STATUS_CODE_WATCHES, 1);
  // A 16-byte header, 616 bytes for the watch and 276 for its input and its output each: 1184
  // bytes in all.
  ASSERT_EQ(16u + 616 + 2 * 276, r.size());
  const uint8_t* w = r.data() + 16;
  EXPECT_EQ(0u, Get32(w));
  EXPECT_STREQ("sys", reinterpret_cast<const char*>(w + 4));
  EXPECT_STREQ("comp", reinterpret_cast<const char*>(w + 38));
  EXPECT_STREQ("/maps/a.vmc", reinterpret_cast<const char*>(w + 72));
  EXPECT_STREQ("/systems/s.vsl", reinterpret_cast<const char*>(w + 336));
  EXPECT_EQ(5u, Get32(w + 600));
  EXPECT_EQ(2u, Get32(w + 604));
  EXPECT_EQ(1u, Get32(w + 608));
  EXPECT_EQ(1u, Get32(w + 612));
  // The expected name comes from the adapter table itself, so the test does not depend on its
  // text. Ten characters and a NUL fill the 11-byte field between offsets 1 and 12.
  char adapter[11] = "";
  GetAdptString(adapter, 0, ADPT_FIELD_SHORT_NAME, 10);
  const uint8_t* in = w + 616;
  EXPECT_EQ(1, in[0]);
  EXPECT_STREQ(adapter, reinterpret_cast<const char*>(in + 1));
  // Only the value after -PW is masked, and always with eight asterisks here, so the six letters
  // of the real value do not show in the length.
  EXPECT_STREQ("-DBNAME db -PW ********", reinterpret_cast<const char*>(in + 12));
  EXPECT_EQ(0u, Get32(in + 272));
  const uint8_t* out = in + 276;
  EXPECT_EQ(0, out[0]);
  // The comparison is given its length because the full field has no terminator; a string compare
  // would run on into the words behind it.
  EXPECT_EQ(std::string(260, 'x'), std::string(reinterpret_cast<const char*>(out + 12), 260));  // no NUL
  EXPECT_EQ(0u, Get32(out + 272));
}

TEST_F(Status, RunningMapAndPendingListLayouts) {
  int fd = Client();
  // With nothing running or queued, each list is its 16-byte header alone.
  EXPECT_EQ(16u, List(fd, STATUS_CODE_RUNNING, 0).size());
  EXPECT_EQ(16u, List(fd, STATUS_CODE_PENDING, 0).size());

  std::vector<THREADIO> io(4);
  memset(io.data(), 0, io.size() * sizeof(THREADIO));
  auto card = [&](size_t i, const char* name, uint32_t arrived) {
    snprintf(io[i].szName, sizeof io[i].szName, "%s", name);
    io[i].bArrived = arrived;
  };
  card(0, "/in/a.txt", 1);
  card(1, "/out/a.txt", 0);
  card(2, "/in/b.txt", 0);
  card(3, "/out/b.txt", 0);
  THREADPARAM runs[3];
  memset(runs, 0, sizeof runs);
  MAPSTORUN mapRun;
  memset(&mapRun, 0, sizeof mapRun);
  mapRun.dwRunState = 3;
  mapRun.nCardsFinished = 1;
  snprintf(mapRun.szCardName, sizeof mapRun.szCardName, "%s", "a.txt");
  snprintf(mapRun.szAuditFile, sizeof mapRun.szAuditFile, "%s", "/audit/a.log");
  for (uint32_t i = 0; i < 3; ++i) {
    runs[i].dwInstance = 7 + i;
    runs[i].wInputs = 1;
    runs[i].wOutputs = 1;
    // Runs 0 and 2 share the first pair of cards and run 1 takes the second: i = 0, 1, 2 gives
    // io[0], io[2], io[0].
    runs[i].pIO = &io[(i % 2) * 2];
  }
  // A run in the running-map table between a slot taken without a run.
  runs[0].pMapRun = &mapRun;
  pthread_mutex_lock(&gmtRunMap);
  // This slot is counted but has no run, so the list must step over it: the reply below reports
  // one run, not two.
  prunmapi[0] = {nullptr, 1, 0};
  prunmapCnt = 1;
  pthread_mutex_unlock(&gmtRunMap);
  DoStat(STAT_MAP_STARTED, 1, &runs[0]);
  std::vector<uint8_t> r = List(fd, STATUS_CODE_RUNNING, 1);
  ASSERT_EQ(16u + 320 + 2 * 276, r.size());
  const uint8_t* m = r.data() + 16;
  EXPECT_EQ(0u, Get32(m));
  EXPECT_EQ(7u, Get32(m + 4));
  EXPECT_EQ(3u, Get32(m + 8));
  EXPECT_EQ(2u, Get32(m + 12));
  EXPECT_EQ(1u, Get32(m + 16));
  EXPECT_EQ(1u, Get32(m + 20));
  EXPECT_STREQ("a.txt", reinterpret_cast<const char*>(m + 24));
  EXPECT_STREQ("/audit/a.log", reinterpret_cast<const char*>(m + 58));
  EXPECT_EQ(0, m[320]);  // no input flag outside lists 1 and 7
  EXPECT_STREQ("/in/a.txt", reinterpret_cast<const char*>(m + 320 + 12));
  EXPECT_STREQ("/out/a.txt", reinterpret_cast<const char*>(m + 320 + 276 + 12));
  // Takes the run out of the table again, because runs and mapRun are locals that the service must
  // not reach after the test.
  DoStat(STAT_MAP_ENDED, 0, &runs[0]);

  // Two queued runs of a watch in arrival order.
  pthread_mutex_lock(&ttr[0].pendingLock);
  ttr[0].bArrivalOrder = 1;
  // The chain goes from run 2 to run 1, so the reply must give instance 9 (7 + 2) before instance
  // 8. Following the array order would turn them round.
  ttr[0].pArrivalHead = &runs[2];
  runs[2].pArrivalNext = &runs[1];
  ttr[0].pArrivalTail = &runs[1];
  ttr[0].dwPending = 2;
  pthread_mutex_unlock(&ttr[0].pendingLock);
  r = List(fd, STATUS_CODE_PENDING, 2);
  // A queued run has a shorter head than a running one, 24 bytes against 320, followed by the same
  // 276-byte cards. Two entries of 576 bytes and the header make 1168.
  constexpr size_t kEntry = 24 + 2 * 276;
  ASSERT_EQ(16u + 2 * kEntry, r.size());
  const uint8_t* p = r.data() + 16;
  EXPECT_EQ(9u, Get32(p + 4));
  EXPECT_EQ(1u, Get32(p + 8));
  EXPECT_EQ(1u, Get32(p + 12));
  EXPECT_EQ(0u, Get32(p + 16));
  EXPECT_EQ(0u, Get32(p + 20));
  EXPECT_EQ(0, p[24]);  // its input arrived
  EXPECT_STREQ("/in/a.txt", reinterpret_cast<const char*>(p + 24 + 12));
  // The output card has not arrived either, yet its flag stays 0: only inputs report that they are
  // waited for.
  EXPECT_EQ(0, p[24 + 276]);
  EXPECT_EQ(8u, Get32(p + kEntry + 4));
  EXPECT_EQ(1, p[kEntry + 24]);  // not yet arrived
  EXPECT_STREQ("/in/b.txt", reinterpret_cast<const char*>(p + kEntry + 24 + 12));
  pthread_mutex_lock(&ttr[0].pendingLock);
  // Unlinks the local runs under the lock before they go out of scope.
  ttr[0].pArrivalHead = ttr[0].pArrivalTail = nullptr;
  ttr[0].dwPending = 0;
  pthread_mutex_unlock(&ttr[0].pendingLock);
}

TEST_F(Status, ConfigurationRecord) {
  // TearDown resets the pending marks but not these two limits, so the test puts them back itself.
  const uint32_t saved[] = {gnMaxThreads, gnWatchMaxThreads};
  gnMaxThreads = 80;
  gnWatchMaxThreads = 12;
  nInitPendingHigh = 100;
  nInitPendingLow = 50;
  int fd = Client();
  std::vector<uint8_t> r = List(fd, STATUS_CODE_CONFIG, 1);
  ASSERT_EQ(32u, r.size());
  EXPECT_EQ(32u, Get32(r.data()));
  EXPECT_EQ(80u, Get32(r.data() + 16));
  EXPECT_EQ(12u, Get32(r.data() + 20));
  EXPECT_EQ(100u, Get32(r.data() + 24));
  EXPECT_EQ(50u, Get32(r.data() + 28));
  gnMaxThreads = saved[0];
  gnWatchMaxThreads = saved[1];
}

TEST_F(Status, ThresholdNoticesFollowTheRules) {
  struct Case {
    const char* name;
    uint32_t type, low, high, notify;
    std::vector<uint32_t> values, notices;
  };
  // Notify 1 reports reaching the high mark, 2 that and falling back, 3 reaching either mark, 4
  // every change, and 9 nothing. In "high and back" 12 reaches the mark and 9 drops below it,
  // while 4, 6 and 11 stay silent. With low 5 and high 2, the 5 meets the low mark and the 3,
  // still low, then counts as high. In the jump case the first 20 reports leaving the low mark and
  // the second reaching the high one.
  const std::vector<Case> cases = {
      {"every crossing", 1, 5, 10, 4, {4, 6, 10, 9}, {4, 6, 10, 9}},
      {"high only, again after falling back", 1, 5, 10, 1, {4, 6, 10, 9, 10}, {10, 10}},
      {"high and back", 1, 5, 10, 2, {12, 4, 6, 11, 9}, {12, 9}},
      {"low and high", 1, 5, 10, 3, {4, 6, 10, 9}, {4, 10}},
      {"a low already met lets the high rule apply", 1, 5, 2, 4, {5, 3}, {5, 3}},
      {"a jump over both marks only leaves the low first", 1, 5, 10, 4, {4, 20, 20}, {4, 20, 20}},
      {"marks without notices", 1, 5, 10, 9, {4, 6, 10, 9}, {}},
      {"a figure of the resource manager", 3, 0, 7, 1, {6, 7, 8}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case starts with clear met flags, so no case inherits a mark from the
    // one before.
    int fd = Client();
    Register(fd, c.type, c.notify, c.low, c.high);
    for (uint32_t v : c.values) {
      if (c.type == 1)
        SendThresholdInfo(1, v);
      else
        SNMPThreshChangedEx(static_cast<uint16_t>(c.type), v);
    }
    SNMPThreshChangedEx(0, 1);  // types 0 and 5 are never evaluated
    SNMPThreshChangedEx(5, 1);
    std::vector<uint32_t> seen;
    // Reads until the line has been quiet for 100 ms instead of reading the expected number, so
    // surplus notices are caught as well as absent ones.
    while (!Silent(fd, 100)) {
      std::vector<uint8_t> push = ReadPacket(fd);
      ASSERT_EQ(16u, push.size());
      EXPECT_EQ(110u, Get32(push.data() + 4));
      EXPECT_EQ(c.type, Get32(push.data() + 8));
      seen.push_back(Get32(push.data() + 12));
    }
    EXPECT_EQ(c.notices, seen);
    Close(fd);
    // The next case counts clients from zero, so this one must have left the table first.
    ASSERT_TRUE(WaitFor([] { return LiveClients() == 0; }));
  }
}

TEST_F(Status, PendingMarksPauseAndContinueAllTriggers) {
  vesptest::LogCapture log(env);
  struct Case {
    const char* name;
    uint32_t high, low;
    uint32_t pauses, continues;
  };
  for (const Case& c : {Case{"high 100, low 50", 100, 50, 1, 1}, Case{"high 0 is off", 0, 50, 0, 0}}) {
    SCOPED_TRACE(c.name);
    nInitPendingHigh = c.high;
    nInitPendingLow = c.low;
    DoStat(STAT_RESET, 0, nullptr);
    // The two counters run on across calls, so the checks compare differences.
    const uint32_t pausesBefore = RMTestPauseAllCalls(), continuesBefore = RMTestContinueAllCalls();
    for (int i = 0; i < 99; ++i) DoStat(STAT_PENDING_STARTS, 1, nullptr);
    EXPECT_EQ(pausesBefore, RMTestPauseAllCalls());
    DoStat(STAT_PENDING_STARTS, 1, nullptr);  // the 100th
    EXPECT_EQ(pausesBefore + c.pauses, RMTestPauseAllCalls());
    EXPECT_EQ(c.pauses, __atomic_load_n(&bInitPendingMet, __ATOMIC_ACQUIRE));
    // Adding the largest 32-bit value wraps round to a subtraction of one. From 100, 49 of these
    // leave 51, still above the low mark; one up and one down then returns to 51, and the next
    // reaches 50, where the triggers continue.
    for (int i = 0; i < 49; ++i) DoStat(STAT_PENDING_STARTS, static_cast<uint32_t>(-1), nullptr);  // to 51
    DoStat(STAT_PENDING_STARTS, 1, nullptr);
    DoStat(STAT_PENDING_STARTS, static_cast<uint32_t>(-1), nullptr);
    EXPECT_EQ(continuesBefore, RMTestContinueAllCalls());
    DoStat(STAT_PENDING_STARTS, static_cast<uint32_t>(-1), nullptr);  // 50
    EXPECT_EQ(continuesBefore + c.continues, RMTestContinueAllCalls());
    EXPECT_EQ(pausesBefore + c.pauses, RMTestPauseAllCalls());
    EXPECT_EQ(0u, __atomic_load_n(&bInitPendingMet, __ATOMIC_ACQUIRE));
  }
  // One message for each direction over both cases: with a high mark of 0 nothing is paused, so
  // there is nothing to continue.
  EXPECT_EQ(1, log.count(2137));
  EXPECT_EQ(1, log.count(2138));
}

TEST_F(Status, PushesSkipUnreachableAndUnsubscribedClients) {
  vesptest::LogCapture log(env);
  int reader = Client();
  int dead = Client();
  // The service's side of the second connection can no longer send.
  shutdown(Entry(1).nSocket, SHUT_WR);
  SendStateChange(4);
  std::vector<uint8_t> push = ReadPacket(reader);
  ASSERT_EQ(12u, push.size());
  EXPECT_EQ(111u, Get32(push.data() + 4));
  EXPECT_EQ(4u, Get32(push.data() + 8));
  // The failed push takes the socket out of further pushes, but the client number stays until the
  // thread ends, so the entry cannot be given away early.
  EXPECT_EQ(-1, Entry(1).nSocket);
  EXPECT_EQ(2u, Entry(1).dwClient);  // its thread still serves it

  THREADPARAM run;
  memset(&run, 0, sizeof run);
  MAPSTORUN mapRun;
  memset(&mapRun, 0, sizeof mapRun);
  run.dwWatch = 0;
  run.dwInstance = 31;
  run.tStart = 1700000000;
  run.wReturnCode = 12;
  run.pMapRun = &mapRun;
  mapRun.nCardsFinished = 2;
  mapRun.dwRunState = static_cast<uint32_t>(-4);
  SendMapFailure(&run);
  push = ReadPacket(reader);
  ASSERT_EQ(36u, push.size());
  EXPECT_EQ(113u, Get32(push.data() + 4));
  EXPECT_EQ(1u, Get32(push.data() + 8));
  EXPECT_EQ(0u, Get32(push.data() + 12));
  EXPECT_EQ(0u, Get32(push.data() + 16));
  EXPECT_EQ(31u, Get32(push.data() + 20));
  EXPECT_EQ(1700000000u, Get32(push.data() + 24));
  // One word carries both figures: return code 12 in the upper half and 2 finished cards in the
  // lower.
  EXPECT_EQ((12u << 16) | 2u, Get32(push.data() + 28));
  EXPECT_EQ(static_cast<uint32_t>(-4), Get32(push.data() + 32));

  // Subscriptions hold back state changes and map failures only.
  pthread_mutex_lock(&gmtPTI);
  // Cleared directly in the table, under its lock because the service's threads share it.
  pti[0].bStateChanges = 0;
  pti[0].bMapFailures = 0;
  pthread_mutex_unlock(&gmtPTI);
  SendStateChange(5);
  SendMapFailure(&run);
  // A complete 16-byte packet whose first word is its own length. It goes out unchanged, and as it
  // is the first packet the reader gets, the state change and the failure before it were held
  // back.
  const std::string details = Words({16, 8, 0}) + "abcd";
  SNMPSendDetailsEx(const_cast<char*>(details.data()), 0, static_cast<uint32_t>(details.size()));
  push = ReadPacket(reader);
  EXPECT_EQ(details, std::string(push.begin(), push.end()));
  EXPECT_TRUE(Silent(reader, 50));

  // The unreachable client's thread closes its connection when it ends.
  Close(dead);
  EXPECT_TRUE(WaitFor([] { return Entry(1).dwClient == static_cast<uint32_t>(-1); }));
  EXPECT_EQ(1, log.count(2131, "not-closed"));
}

TEST_F(Status, DetailsOfTheResourceManager) {
  void* manager = RMInit(nullptr, nullptr, 1, 0, 0);
  ASSERT_NE(nullptr, manager);
  void* saved = hrm;
  // The service answers detail requests from this global, so it has to point at the test's manager
  // before a request is sent.
  hrm = manager;
  int fd = Client();
  // Gives the manager something to report.
  uint64_t pending = RMAddPendingEntry(manager, 0, 0, "/in/a.txt", 0, 0, static_cast<uint32_t>(gpidNo));
  ASSERT_NE(static_cast<uint64_t>(-1), pending);
  for (uint32_t code : {8u, 5u}) {
    SCOPED_TRACE(code);
    uint32_t expected = 0;
    // The size is asked for directly first, by the call that fits the code, and the service's
    // packet must be just as long. The buffer is freed by the matching call, as the two kinds have
    // separate free functions.
    void* buffer = code == 8 ? RM_RMGetDetails(manager, static_cast<uint32_t>(gpidNo), 8, 0, &expected, 0)
                             : RMGetDetails(nullptr, code, 0, &expected, 0);
    ASSERT_NE(nullptr, buffer);
    code == 8 ? RM_RMFreeDetails(buffer) : RMFreeDetails(buffer);
    Send(fd, StatusRequest(code));
    std::vector<uint8_t> reply = ReadPacket(fd);
    ASSERT_EQ(expected, reply.size());
    EXPECT_EQ(code, Get32(reply.data() + 4));
  }
  RMRemovePendingEntry(manager, pending, static_cast<uint32_t>(gpidNo));
  Close(fd);
  // The client's thread may still use the manager, so the old handle is restored and the manager
  // destroyed only after it has gone.
  EXPECT_TRUE(WaitFor([] { return LiveClients() == 0; }));
  hrm = saved;
  RMDestroy(manager, static_cast<uint32_t>(gpidNo));
}

}  // namespace
