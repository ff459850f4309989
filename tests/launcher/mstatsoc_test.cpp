// The listeners, the socket helpers and the monitor service, over loopback
// with ports the kernel picks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cardinfo.h"
#include "launcher.h"
#include "lstat.h"
#include "mstatsoc.h"
#include "sockfix.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watchfix.h"

namespace {

using vesptest::Get16;
using vesptest::Get32;

using vesptest::ReadAll;
using vesptest::Silent;
using vesptest::WaitFor;

// A TCP client of the loopback address of the family.
int Connect(int family, uint16_t port, int receiveBuffer = 0) {
  int fd = socket(family, SOCK_STREAM, 0);
  // Set before connecting, because the receive window is agreed during the handshake.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The descriptor is closed here, so a caller that gets -1 has nothing to release.
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint32_t MonitorClients() {
  pthread_mutex_lock(&gmtMiscMonitor);
  uint32_t n = 0;
  // The table pointer is null once the service's tables are released, and the count is then 0.
  // Entries of -1 are free places left by clients that have gone.
  for (uint32_t i = 0; pmonSock != nullptr && i < nNumMonSockets; ++i)
    if (pmonSock[i] != -1) ++n;
  pthread_mutex_unlock(&gmtMiscMonitor);
  return n;
}

int MonitorListenSocket() { return __atomic_load_n(&gSockMon, __ATOMIC_ACQUIRE); }

int AdminThreads() { return __atomic_load_n(&gnAdminThreadNo, __ATOMIC_ACQUIRE); }

// The stop flags as the service threads read them.
void SetStop(int launcher, int sockets) {
  __atomic_store_n(&gnStopLauncher, launcher, __ATOMIC_RELEASE);
  __atomic_store_n(&gnStopSocThreadsNow, sockets, __ATOMIC_RELEASE);
}

// The monitor service on a kernel-picked port, with two watches loaded.
class Monitor : public vesptest::VespTest {
 protected:
  // The component name is set before InitStartBuf, since it is part of the start text clients ask
  // for. The run count is zeroed so that global run numbers can be checked exactly.
  void SetUp() override {
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    gbVespMonProcIsReady = 0;
    dwMapCount = 0;
    dwstarttime = 123456;
    snprintf(watches_.watch(0).szComponent, sizeof(watches_.watch(0).szComponent), "%s", "compA");
    ASSERT_EQ(1, InitSocketStuff());
    ASSERT_EQ(1, InitStartBuf());
    // Must follow InitSocketStuff, which would overwrite it with a port of its own.
    portnoMon = 0;
    // The listener test shortens this global, so the normal delay is put back.
    gMonitorListener.dwBindRetryMs = LISTENER_BIND_RETRY_MS;
    ASSERT_EQ(0, StartServiceThread("VespMonProcThread", VespMonProcThread, nullptr, 0, &tidVespMonProcThread));
    ASSERT_EQ(1, WaitForMonitorReady());
    // Needed besides the wait above, which also returns 1 when the listener has given up without a
    // socket.
    ASSERT_GE(MonitorListenSocket(), 0);
    sockaddr_in6 a{};
    socklen_t length = sizeof a;
    ASSERT_EQ(0, getsockname(MonitorListenSocket(), reinterpret_cast<sockaddr*>(&a), &length));
    port_ = ntohs(a.sin6_port);
  }
  // Clients first, then the listener, then the wait for every service thread; only after that are
  // the tables they share released.
  void TearDown() override {
    for (int fd : clients_) close(fd);
    ReleaseListeningSocket(&gSockMon);  // shut down: the listener's accept fails and it ends
    EXPECT_TRUE(WaitFor([] { return AdminThreads() == 0; }, 15000)) << AdminThreads() << " service threads left";
    VespStatTerminate();
    gbEventLogFreed = 0;
  }
  // A monitor client registered in the table.
  int Client(int family = AF_INET6, int receiveBuffer = 0) {
    // Counted before connecting, so the wait below can tell when the service has entered this
    // client. A broadcast sent earlier would miss it.
    uint32_t before = MonitorClients();
    int fd = Connect(family, port_, receiveBuffer);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    EXPECT_TRUE(WaitFor([&] { return MonitorClients() == before + 1; }));
    return fd;
  }

  vesptest::WatchTable watches_{{{"/maps/a.vmc", {{"in1"}, {"in2"}}, {{"out"}}}, {"/maps/b.vmc", {}, {{"o"}}}}};
  uint16_t port_ = 0;
  std::vector<int> clients_;
};

TEST_F(Monitor, StartInformationOnRequest) {
  // The fields are parted by the bell character: the number of watches, then map, component and
  // card count for each. The first watch has 3 cards, two inputs and one output. The second has no
  // component, which leaves two separators side by side.
  const std::string text = "2\a/maps/a.vmc\acompA\a3\a/maps/b.vmc\a\a1";
  struct Case {
    const char* name;
    int family;
    std::string request;
    bool answered;
  };
  for (const Case& c : std::vector<Case>{{"one character", AF_INET6, "1", true},
                                          {"four bytes", AF_INET6, std::string("1\0\0\0", 4), true},
                                          {"other data", AF_INET6, "2abc", false},
                                          {"IPv4 client", AF_INET, "1", true}}) {
    SCOPED_TRACE(c.name);
    int fd = Client(c.family);
    ASSERT_EQ(static_cast<ssize_t>(c.request.size()), send(fd, c.request.data(), c.request.size(), 0));
    if (!c.answered) {
      EXPECT_TRUE(Silent(fd, 300));
      continue;
    }
    uint8_t header[14];
    ASSERT_TRUE(ReadAll(fd, header, sizeof header));
    EXPECT_EQ(3, header[0]);
    EXPECT_EQ(0, header[1]);
    EXPECT_EQ(123456u, Get32(header + 2));
    // The length in the header includes the terminating NUL, hence one more than the text.
    ASSERT_EQ(text.size() + 1, Get32(header + 6));
    // Filled with a letter so that the final NUL can only have come from the socket.
    std::string body(text.size() + 1, 'x');
    ASSERT_TRUE(ReadAll(fd, body.data(), body.size()));
    EXPECT_EQ(text + '\0', body);
    EXPECT_TRUE(Silent(fd, 50));  // exactly one message
  }
}

TEST_F(Monitor, RunStartAndEndAreBroadcast) {
  int fd = Client();
  THREADPARAM run;
  memset(&run, 0, sizeof run);
  MAPSTORUN mapRun;
  memset(&mapRun, 0, sizeof mapRun);
  // Ten more cards than an end message carries, to reach its limit of 50.
  std::vector<CARDINFO> cards(60);
  memset(cards.data(), 0, cards.size() * sizeof(CARDINFO));
  for (size_t i = 0; i < cards.size(); ++i) {
    cards[i].wCardNumber = static_cast<uint16_t>(i);
    cards[i].wAdapterType = 7;
    // A different time on each card shows up a record that is shifted or repeated.
    cards[i].esi.stat.dwTime = 1000 + static_cast<uint32_t>(i);
    cards[i].esi.stat.dwSize = 2000;
  }
  snprintf(cards[1].szCommand, sizeof cards[1].szCommand, "%s", "-DBNAME db -PW secret -US me");
  mapRun.opts.pCardInfo = cards.data();
  mapRun.opts.dwCardCount = 60;
  run.pMapRun = &mapRun;
  run.dwWatch = 1;
  run.dwInstance = 42;
  run.dwWarningMask = 0x10004;
  run.tStart = 1700000000;
  run.wReturnCode = 14;
  ttr[1].dwRunNumber = 6;

  struct AuditCase {
    uint32_t on;
    const char* path;
  };
  // The audit path is set in both rounds but is sent only when auditing is on; otherwise the field
  // is empty.
  for (const AuditCase& audit : {AuditCase{0, ""}, AuditCase{1, "/audit/run.log"}}) {
    mapRun.exeOpts.bAuditOn = audit.on;
    snprintf(mapRun.szAuditFile, sizeof mapRun.szAuditFile, "%s", "/audit/run.log");
    DoMonitor(&run, 1);
    uint8_t start[10 + 288];
    ASSERT_TRUE(ReadAll(fd, start, sizeof start));
    EXPECT_EQ(1, start[0]);
    EXPECT_EQ(0u, Get32(start + 2));
    EXPECT_EQ(288u, Get32(start + 6));
    const uint8_t* info = start + 10;
    EXPECT_EQ(1700000000u, Get32(info));
    EXPECT_EQ(1u, Get32(info + 4));
    // The run numbers and the start tick are filled in by DoMonitor, so the message is compared
    // with the run after the call.
    EXPECT_EQ(run.dwWatchRun, Get32(info + 8));
    EXPECT_EQ(42u, Get32(info + 12));
    EXPECT_EQ(run.dwGlobalRun, Get32(info + 16));
    EXPECT_EQ(run.dwStartTick, Get32(info + 20));
    EXPECT_EQ(0x10004u, Get32(info + 24));
    EXPECT_STREQ(audit.path, reinterpret_cast<const char*>(info + 28));
    EXPECT_EQ(0u, run.dwEndTick);
  }
  // Each start raises both numbers by one: the global one from 0 to 2, and the watch's from 6 to
  // 8.
  EXPECT_EQ(2u, run.dwGlobalRun);
  EXPECT_EQ(8u, run.dwWatchRun);

  DoMonitor(&run, 0);
  uint8_t header[10];
  ASSERT_TRUE(ReadAll(fd, header, sizeof header));
  EXPECT_EQ(2, header[0]);
  ASSERT_EQ(50u, Get32(header + 2));  // at most 50 cards
  ASSERT_EQ(50u * 8072, Get32(header + 6));
  std::vector<uint8_t> records(50 * 8072);
  ASSERT_TRUE(ReadAll(fd, records.data(), records.size()));
  for (uint32_t i = 0; i < 50; ++i) {
    const uint8_t* r = records.data() + i * 8072;
    EXPECT_EQ(i, Get16(r));
    EXPECT_EQ(7u, Get16(r + 2));
    // The records are packed and this offset is odd, so the value is fetched from bytes and not
    // through a pointer to a word.
    EXPECT_EQ(1000 + i, Get32(r + 2089));
    EXPECT_EQ(2000u, Get32(r + 2093));
  }
  // The figures of the run itself are looked for in the first record only.
  EXPECT_EQ(42u, Get32(records.data() + 2097));
  EXPECT_EQ(run.dwEndTick, Get32(records.data() + 2101));
  EXPECT_EQ(1u, Get16(records.data() + 2105));
  EXPECT_EQ(14u, Get16(records.data() + 2107));
  EXPECT_STREQ("-DBNAME db -PW ******** -US me", reinterpret_cast<const char*>(records.data() + 8072 + 38));
  EXPECT_TRUE(Silent(fd, 50));
}

TEST_F(Monitor, StalledClientIsDroppedAndTheOtherServed) {
  gnMonitorSendTimeoutMs = 300;
  // A small receive buffer that is never read fills quickly, so sends to this client soon stall.
  int stalled = Client(AF_INET6, 4096);
  int reader = Client();
  std::vector<CARDINFO> cards(50);
  memset(cards.data(), 0, cards.size() * sizeof(CARDINFO));
  constexpr size_t kMessage = 10 + 50 * 8072;
  std::atomic<int> received{0};
  std::atomic<bool> whole{true};
  // Reading goes on in its own thread so that this client keeps up while the main thread sends. A
  // message is counted only when all 403610 bytes have arrived.
  std::thread drain([&] {
    std::vector<uint8_t> message(kMessage);
    for (int i = 0; i < 40 && ReadAll(reader, message.data(), kMessage); ++i) {
      if (message[0] != 2 || Get32(message.data() + 2) != 50) whole = false;
      ++received;
    }
  });
  int sent = 0;
  // Sends until the stalled client has been dropped, with 40 messages as the limit.
  while (sent < 40 && MonitorClients() == 2) {
    ASSERT_EQ(1, SendMonitorInfo(2, 50, cards.data()));
    ++sent;
  }
  EXPECT_EQ(1u, MonitorClients());  // the stalled client left the table
  // Two more messages after the drop show that the remaining client is still served.
  for (int i = 0; i < 2; ++i, ++sent) SendMonitorInfo(2, 50, cards.data());
  EXPECT_TRUE(WaitFor([&] { return received.load() == sent; }));
  // Comes after the wait for the last message, or that one could be cut short. It ends the read in
  // progress so that the thread can be joined.
  shutdown(reader, SHUT_RDWR);
  drain.join();
  EXPECT_TRUE(whole.load());
  EXPECT_EQ(sent, received.load());
  // The dropped client sees its connection end once it reads.
  std::vector<uint8_t> sink(1 << 16);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ssize_t r = recv(stalled, sink.data(), sink.size(), 0);
    ended = r <= 0;
  }
  EXPECT_TRUE(ended);
}

TEST_F(Monitor, TablesReleasedUnderAConnectedClient) {
  int fd = Client();
  // The stop flag is raised before the tables go, while the client's thread is still running. Both
  // a broadcast and a request must then do nothing.
  SetStop(1, 0);
  VespStatTerminate();
  EXPECT_EQ(0, SendMonitorInfo(1, 0, "x"));
  ASSERT_EQ(1, send(fd, "1", 1, 0));
  EXPECT_TRUE(Silent(fd, 200));
  close(fd);
  // The descriptor is already closed, so the fixture must not close it again.
  clients_.clear();
  EXPECT_TRUE(WaitFor([] { return AdminThreads() == 0; }, 15000));
  SetStop(0, 0);
  ASSERT_EQ(1, InitSocketStuff());  // for the fixture's own release
}

TEST_F(Monitor, SocketTableGrowsAndReusesEntries) {
  std::vector<int> sockets;
  for (int i = 0; i < 12; ++i) {
    sockets.push_back(socket(AF_INET6, SOCK_STREAM, 0));
    ASSERT_EQ(1, AddMonitorSocket(sockets.back()));
  }
  // The table has room for 20 after twelve additions, while nNumMonSockets counts the places used
  // so far.
  EXPECT_EQ(20u, nMaxNumSocks);
  EXPECT_EQ(12u, nNumMonSockets);
  EXPECT_EQ(1, RemoveMonitorSocket(sockets[3]));
  EXPECT_EQ(-1, fcntl(sockets[3], F_GETFD));  // closed
  int again = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_EQ(1, AddMonitorSocket(again));
  // The new socket takes the freed place 3, which is why the count stays at 12.
  EXPECT_EQ(again, pmonSock[3]);
  EXPECT_EQ(12u, nNumMonSockets);
  EXPECT_NE(0, fcntl(again, F_GETFL) & O_NONBLOCK);
  // With both flags up, the three table calls return 0 and leave the table alone.
  SetStop(1, 1);
  EXPECT_EQ(0, AddMonitorSocket(again));
  EXPECT_EQ(0, RemoveMonitorSocket(again));
  EXPECT_EQ(0, SendMonitorInfo(1, 0, sockets.data()));
  // Lowered again before the clean-up, as the removals below would otherwise be refused and the
  // sockets left open.
  SetStop(0, 0);
  for (int i = 0; i < 12; ++i) {
    // Number 3 was closed above, and the system may have given the same number to the later
    // socket, which is removed separately.
    if (i != 3) RemoveMonitorSocket(sockets[i]);
  }
  RemoveMonitorSocket(again);
}

// A listening socket on every address that holds a kernel-picked port.
int Blocker(uint16_t* port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  // Holds the port for IPv4 as well as IPv6, so a bind in either family finds it taken.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = a.sin6_port;  // network order
  return fd;
}

TEST(Listener, PortInUseGivesElevenBindsAndReleasesMain) {
  vesptest::TempEnv env;
  gnStopLauncher = 0;
  uint16_t busy = 0;
  int blocker = Blocker(&busy);
  ASSERT_GE(blocker, 0);
  // Both values are in network order, so no conversion is needed.
  portnoMon = busy;
  gSockMon = -1;
  gbVespMonProcIsReady = 0;
  // Eleven attempts have ten waits between them, about 100 ms in all at this setting.
  gMonitorListener.dwBindRetryMs = 10;
  ASSERT_EQ(0, StartServiceThread("VespMonProcThread", VespMonProcThread, nullptr, 0, &tidVespMonProcThread));
  EXPECT_EQ(1, WaitForMonitorReady());
  // The attempts are counted by the listener's thread, so they are read after it has ended.
  EXPECT_TRUE(WaitFor([] { return AdminThreads() == 0; }));  // the listener ended
  EXPECT_EQ(11u, gMonitorListener.dwBindAttempts);
  EXPECT_EQ(-1, MonitorListenSocket());
  close(blocker);
}

TEST(SocketHelpers, SlowNetTimeout) {
  struct Case {
    const char* text;
    uint32_t seconds;
  };
  // Whole numbers from 30 to 300 are accepted. Anything else gives 5 seconds, be it absent, out of
  // range, negative, followed by other characters or too large for the type.
  for (const Case& c : std::vector<Case>{{nullptr, 5}, {"", 5}, {"10", 5}, {"29", 5}, {"30", 30}, {"120", 120},
                                          {"300", 300}, {"301", 5}, {"12x", 5}, {"-60", 5}, {"99999999999", 5}})
    EXPECT_EQ(c.seconds, SlowNetTimeout(c.text)) << (c.text != nullptr ? c.text : "(none)");
  // The process reads its variable once, on first use.
  vesptest::ChildResult child = vesptest::runChild([] {
    setenv("TIMEOUT_SLOWNET", "120", 1);
    uint32_t first = SendPacketTimeout();
    setenv("TIMEOUT_SLOWNET", "10", 1);
    return first == 120 && SendPacketTimeout() == 120 ? 0 : 1;
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(0, child.code);
}

TEST(SocketHelpers, SendPacketSendsTheWholeRecord) {
  uint16_t port = 0;
  int listener = Blocker(&port);
  ASSERT_GE(listener, 0);
  int writer = Connect(AF_INET6, ntohs(port), 0);
  ASSERT_GE(writer, 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  SetSocketOptions(writer);  // non-blocking: sends come back short
  // 8 MiB is meant to be more than the socket takes at once, so the sender has to carry on from
  // where a short send stopped.
  std::vector<uint8_t> record(8 << 20);
  // The pattern runs through all 256 byte values before it repeats, so a lost or doubled piece
  // shows up as a mismatch.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got(record.size());
  bool read = false;
  // The peer has to read at the same time, or the buffers would fill and the sender could not
  // finish.
  std::thread reader([&] { read = ReadAll(peer, got.data(), got.size(), 20000); });
  EXPECT_EQ(0, Send_Packet(writer, record.data(), static_cast<uint32_t>(record.size()), 0, __LINE__));
  reader.join();
  EXPECT_TRUE(read);
  // A plain comparison, so that a failure does not print millions of bytes.
  EXPECT_TRUE(record == got);
  close(writer);
  close(peer);
  close(listener);
}

TEST(SocketHelpers, ServiceLookUp) {
  struct servent* entry = nullptr;
  EXPECT_EQ(-1, vespGetServiceByName("no-such-service-here", "tcp", &entry));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(-1, vespGetServiceByName("", "tcp", &entry));
  if (vespGetServiceByName("ftp", "tcp", &entry) == 0) {  // when the services database lists it
    EXPECT_EQ(21, ntohs(static_cast<uint16_t>(entry->s_port)));
    EXPECT_STREQ("ftp", entry->s_name);
    // The call refuses a pointer that is not null. A copy is passed so that entry still holds the
    // result, which the caller has to free.
    struct servent* held = entry;
    EXPECT_EQ(-1, vespGetServiceByName("ftp", "tcp", &held));  // a result already there
    free(entry);
  }
}

TEST(SocketHelpers, PortsFromTheCommandLine) {
  vesptest::TempEnv env;
  struct Case {
    uint16_t status, monitor, control;
    uint16_t wantStatus, wantMonitor, wantControl;
  };
  // A port of 0 stands for the default: 2225 for status, 2226 for the monitor and 2224 for
  // control. Each is chosen separately, so {3000, 0, 4000} keeps its two given ports and fills in
  // only 2226.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 2225, 2226, 2224}, {3000, 0, 4000, 3000, 2226, 4000},
                                          {0, 3001, 2224, 2225, 3001, 2224}}) {
    portnoMP = c.status;
    portnoMonMP = c.monitor;
    portnoCtrlMP = c.control;
    ASSERT_EQ(1, InitSocketStuff());
    EXPECT_EQ(c.wantStatus, ntohs(portno));
    EXPECT_EQ(c.wantMonitor, ntohs(portnoMon));
    EXPECT_EQ(c.wantControl, ntohs(portnoCtrl));
    VespStatTerminate();
    gbEventLogFreed = 0;
  }
  // Puts the globals back for later tests, whose fixtures call InitSocketStuff too.
  portnoMP = portnoMonMP = 0;
  portnoCtrlMP = LAUNCHER_DEFAULT_CONTROL_PORT;
}

}  // namespace
