// The control service over loopback on a kernel-picked port: the commands,
// their replies and what they change, malformed requests, slow clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher.h"
#include "lnchlog.h"
#include "logcapture.h"
#include "lstat.h"
#include "mstatsoc.h"
#include "sockfix.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watchfix.h"

namespace {

using vesptest::ReadAll;
using vesptest::Silent;
using vesptest::WaitFor;

// Appends the value in network byte order, so 5 becomes the bytes 00 00 00 05. Numbers in the
// requests built here go through this or its 16-bit sibling.
void Put32(std::string& out, uint32_t value) {
  uint32_t net = htonl(value);
  out.append(reinterpret_cast<const char*>(&net), 4);
}
void Put16(std::string& out, uint16_t value) {
  uint16_t net = htons(value);
  out.append(reinterpret_cast<const char*>(&net), 2);
}
using vesptest::Get16;
using vesptest::Get32;

std::string Word(uint32_t value) {
  std::string out;
  Put32(out, value);
  return out;
}

// One adapter-trace record as a client sends it.
std::string TraceRecord(uint32_t watch, uint8_t mode, uint8_t flag, const std::string& name, bool terminated = true) {
  // A record is 268 bytes: the watch (4), the mode, the flag and a text field of 262. Names are
  // cut at 261 so that a NUL remains, while the unterminated form fills the field with 'x' to its
  // last byte.
  std::string out;
  Put32(out, watch);
  out.push_back(static_cast<char>(mode));
  out.push_back(static_cast<char>(flag));
  std::string text(262, '\0');
  if (terminated)
    memcpy(text.data(), name.data(), std::min<size_t>(name.size(), 261));
  else
    text.assign(262, 'x');
  return out + text;
}

// Command 5 with L computed from its records, or as given.
std::string SetTrace(const std::vector<std::string>& records, uint32_t count, int64_t length = -1) {
  std::string body;
  Put32(body, count);
  for (const std::string& r : records) body += r;
  std::string out = Word(5);
  // L covers the command word and itself as well as the body, hence the 8. Two records give 8 + 4
  // + 2 * 268 = 548. A length of -1 asks for this sum; the parameter is 64 bits wide so that any
  // 32-bit L can still be passed.
  Put32(out, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(8 + body.size()));
  return out + body;
}

// True once the peer closed the connection (within about waitMs).
bool Closed(int fd, int waitMs = 3000) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, waitMs) <= 0) return false;
  char c;
  // A readable socket that yields 0 bytes has been closed by the peer. A leftover reply byte makes
  // this false and is consumed, so replies must be read first.
  return recv(fd, &c, 1, 0) == 0;
}

int AdminThreads() { return __atomic_load_n(&gnAdminThreadNo, __ATOMIC_ACQUIRE); }

// Counts the entries in use under the table's own lock. Removed clients leave -1 behind, so
// numCtrlSocks alone would count too many, and the table may not exist yet.
uint32_t ControlClients() {
  ezrCriticalSectionEnter(&csCtrlSock);
  uint32_t n = 0;
  for (uint32_t i = 0; pctrlSocks != nullptr && i < numCtrlSocks; ++i)
    if (pctrlSocks[i] != -1) ++n;
  ezrCriticalSectionLeave(&csCtrlSock);
  return n;
}

// The control service with three watches loaded and the numbered log open.
class Control : public vesptest::VespTest {
 protected:
  void SetUp() override {
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    gnPauseLauncher = 0;
    tidMain = pthread_self();
    for (uint32_t w = 0; w < 3; ++w) {
      // Stale settings must be in place before the thread starts; otherwise the tests could not
      // tell a reset from a table that was empty all along.
      ttr[w].trace.bMode = ADAPTER_TRACE_FILE;  // what the listener's start resets
      snprintf(ttr[w].trace.szText, sizeof ttr[w].trace.szText, "%s", "/stale.trc");
    }
    log_ = std::make_unique<vesptest::LogCapture>(env);
    ASSERT_EQ(1, InitSocketStuff());
    portnoCtrl = 0;
    // The wait below takes any value from 0 up as a listening socket, so one left from an earlier
    // test has to be cleared before the thread starts.
    sockCtrl = -1;
    ASSERT_EQ(0, StartServiceThread("VespControlProcThread", VespControlProcThread, nullptr, 0, &tidVespControlThread));
    ASSERT_TRUE(WaitFor([] { return __atomic_load_n(&sockCtrl, __ATOMIC_ACQUIRE) >= 0; }));
    sockaddr_in6 a{};
    socklen_t length = sizeof a;
    // Port 0 lets the kernel choose, so the real number has to be read back from the bound socket.
    ASSERT_EQ(0, getsockname(sockCtrl, reinterpret_cast<sockaddr*>(&a), &length));
    port_ = ntohs(a.sin6_port);
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    ReleaseListeningSocket(&sockCtrl);  // the listener wakes, closes it and ends
    // All service threads must be gone before the tables they use are released and the log is
    // closed, so the order of these steps matters.
    EXPECT_TRUE(WaitFor([] { return AdminThreads() == 0; }, 15000)) << AdminThreads() << " service threads left";
    VespStatTerminate();
    gbEventLogFreed = 0;
    gnStopLauncher = gnPauseLauncher = 0;
    // Put back because one test shortens it, and the variable outlives the fixture.
    gnControlFieldTimeoutMs = 5000;
    log_.reset();
  }
  // A control client registered in the table.
  int Client() {
    // Counted before connecting, since the listener may register the client at any moment
    // afterwards. The wait is for exactly one more, so clients must be made one at a time with no
    // other leaving meanwhile.
    uint32_t before = ControlClients();
    int fd = vesptest::ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    EXPECT_TRUE(WaitFor([&] { return ControlClients() == before + 1; }));
    return fd;
  }
  static void Send(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that would end
    // the test program.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  static std::string Read(int fd, size_t n) {
    std::string out(n, '\0');
    if (!ReadAll(fd, out.data(), n)) return "(short)";
    return out;
  }
  static uint32_t ReadWord(int fd) {
    uint8_t w[4] = {0xff, 0xff, 0xff, 0xff};
    // The marker for a missing reply differs from 0, which is what the service answers to a
    // refused request.
    return ReadAll(fd, w, 4) ? Get32(w) : 0xdeadbeef;
  }
  // Command 6's reply.
  static std::vector<uint8_t> Settings(int fd) {
    Send(fd, Word(6));
    // Three header words and one 268-byte record for each of the three watches: 12 + 804 = 816
    // bytes, the length the reply also states. Changing the number of watches in the fixture means
    // changing this too.
    std::vector<uint8_t> reply(12 + 3 * 268);
    EXPECT_TRUE(ReadAll(fd, reply.data(), reply.size()));
    return reply;
  }
  static std::string Text(uint32_t w) { return ttr[w].trace.szText; }

  vesptest::WatchTable watches_{{{"/maps/a.vmc", {}, {{"o"}}}, {"/maps/b.vmc", {}, {{"o"}}}, {"/maps/c.vmc", {}, {{"o"}}}}};
  std::unique_ptr<vesptest::LogCapture> log_;
  uint16_t port_ = 0;
  std::vector<int> clients_;
};

TEST_F(Control, FlagCommandsEchoAndSetTheFlags) {
  int fd = Client();
  struct Case {
    uint32_t command;
    int pause, stop;
  };
  // The second pause comes right before command 1, so the last case also shows that stopping
  // clears a pause.
  for (const Case& c : {Case{2, 1, 0}, Case{3, 0, 0}, Case{2, 1, 0}, Case{1, 0, 1}}) {
    SCOPED_TRACE(c.command);
    Send(fd, Word(c.command));
    EXPECT_EQ(c.command, ReadWord(fd));
    // The flags are polled because the echo may reach the client before the change is visible
    // here.
    EXPECT_TRUE(WaitFor([&] { return gnPauseLauncher == c.pause && gnStopLauncher == c.stop; }));
  }
  // The state word is read as it stands.
  vespStat.dwWord[STAT_WORD_STATE] = STAT_STATE_PAUSED;
  Send(fd, Word(4));
  EXPECT_EQ(STAT_STATE_PAUSED, ReadWord(fd));
  // Unknown commands get nothing and the connection goes on.
  Send(fd, Word(9) + Word(10) + Word(77) + Word(4));
  // Command 4 answers with the bare state word and no echo. Had one of the three unknown commands
  // produced bytes, they would be read here in its place.
  EXPECT_EQ(STAT_STATE_PAUSED, ReadWord(fd));
  EXPECT_TRUE(Silent(fd, 50));
  vespStat.dwWord[STAT_WORD_STATE] = 0;
}

TEST_F(Control, AdapterTraceSettingsRoundTrip) {
  int fd = Client();
  // The listener's start reset every watch.
  std::vector<uint8_t> reply = Settings(fd);
  EXPECT_EQ(6u, Get32(reply.data()));
  EXPECT_EQ(816u, Get32(reply.data() + 4));
  EXPECT_EQ(3u, Get32(reply.data() + 8));
  for (uint32_t w = 0; w < 3; ++w) {
    // Records follow the 12-byte header in watch order, so watch 1 starts at 280 and its mode is
    // at 284.
    const uint8_t* r = reply.data() + 12 + w * 268;
    EXPECT_EQ(w, Get32(r));
    EXPECT_EQ(ADAPTER_TRACE_OWN, r[4]);
    EXPECT_EQ(1, r[5]);
    EXPECT_EQ(0, r[6]);
  }
  // The records come out of order and leave out watch 1: the number inside a record picks the
  // watch, not its position. Blanks around a name are trimmed, and a name of blanks alone becomes
  // empty.
  Send(fd, SetTrace({TraceRecord(2, 3, 2, "  \t/traces/run.trc \r\n"), TraceRecord(0, 3, 1, " \t ")}, 2));
  EXPECT_EQ(5u, ReadWord(fd));
  EXPECT_EQ("/traces/run.trc", Text(2));
  EXPECT_EQ(2u, ttr[2].trace.dwWatch);  // host order
  EXPECT_EQ("", Text(0));
  reply = Settings(fd);
  const uint8_t* r2 = reply.data() + 12 + 2 * 268;
  EXPECT_EQ(2u, Get32(r2));
  EXPECT_EQ(3, r2[4]);
  EXPECT_EQ(2, r2[5]);
  EXPECT_STREQ("/traces/run.trc", reinterpret_cast<const char*>(r2 + 6));
  EXPECT_EQ(ADAPTER_TRACE_OWN, reply[12 + 268 + 4]);  // watch 1 untouched
}

TEST_F(Control, MalformedTraceSettingsAreRefused) {
  int fd = Client();
  const std::string good = TraceRecord(1, 3, 1, "/traces/ok.trc");
  struct Case {
    const char* name;
    std::string request;
    bool open;  // the connection goes on
  };
  // With N = 0x40000000 the product N * 268 wraps to 0 in 32 bits and would seem to fit in L. In
  // the third case a good record precedes the bad one and must not take effect. A bad request with
  // a usable L can be skipped and the connection kept; L = 4, less than the 8 bytes already sent,
  // or L past the cap gives no end to skip to.
  const std::vector<Case> cases = {
      {"N beyond L", SetTrace({good}, 2), true},
      {"N that overflows", SetTrace({good}, 0x40000000), true},
      {"watch out of range", SetTrace({good, TraceRecord(3, 3, 1, "/x.trc")}, 2), true},
      {"name without its end", SetTrace({TraceRecord(0, 3, 1, "", false)}, 1), true},
      {"name with ..", SetTrace({TraceRecord(0, 3, 1, " /traces/../etc/x ")}, 1), true},
      {"relative ..", SetTrace({TraceRecord(0, 3, 1, "..")}, 1), true},
      {"L below the header", Word(5) + Word(10) + "ab", true},
      {"L below its own word", Word(5) + Word(4), false},
      {"L beyond the cap", Word(5) + Word(0x7fffffff), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fd < 0) fd = Client();
    Send(fd, c.request);
    // 0 in place of the echoed 5 is the refusal; the settings of watches 0 and 1 must then be as
    // the start left them.
    EXPECT_EQ(0u, ReadWord(fd));
    EXPECT_EQ(ADAPTER_TRACE_OWN, ttr[0].trace.bMode);
    EXPECT_EQ(ADAPTER_TRACE_OWN, ttr[1].trace.bMode);
    EXPECT_EQ("", Text(1));
    if (c.open) {
      // Nothing of the request was left to be read as a command.
      Send(fd, Word(4));
      // A correct state word proves the stream is still in step: leftover bytes of the refused
      // request would have been taken for commands first.
      EXPECT_EQ(vespStat.dwWord[STAT_WORD_STATE], ReadWord(fd));
      EXPECT_TRUE(Silent(fd, 30));
    } else {
      EXPECT_TRUE(Closed(fd));
      // Marks that the next case needs a new connection. The descriptor itself stays in clients_
      // and is closed by TearDown.
      fd = -1;
    }
  }
  // A name with two dots that is no ".." component is a name like any other.
  if (fd < 0) fd = Client();
  Send(fd, SetTrace({TraceRecord(1, 3, 1, "/traces/a..b.trc")}, 1));
  EXPECT_EQ(5u, ReadWord(fd));
  EXPECT_EQ("/traces/a..b.trc", Text(1));
}

TEST_F(Control, LoggingFlags) {
  int fd = Client();
  // Three different values, so that swapped fields in the reply would show.
  SetLoggingFlags({LOG_INFO | LOG_ERROR, 0, LOG_DEBUG});
  Send(fd, Word(8));
  std::string reply = Read(fd, 20);
  const auto* r = reinterpret_cast<const uint8_t*>(reply.data());
  EXPECT_EQ(8u, Get32(r));
  EXPECT_EQ(20u, Get32(r + 4));
  EXPECT_EQ(LOG_INFO | LOG_ERROR, Get16(r + 8));
  EXPECT_EQ(0, Get16(r + 10));
  EXPECT_EQ(LOG_DEBUG, Get16(r + 12));
  // The six bytes after the three 16-bit flags are sent as zeros and bring the reply to 20.
  EXPECT_EQ(std::string(6, '\0'), reply.substr(14));

  // The warning flag switched on: one 3101 after the change; off: one 3102
  // before it. The reserved bytes of the request are ignored.
  auto set = [&](uint16_t launcher) {
    std::string request = Word(7) + Word(20);
    Put16(request, launcher);
    Put16(request, 0);
    Put16(request, 0);
    request += "zzzzzz";
    Send(fd, request);
    EXPECT_EQ(7u, ReadWord(fd));
  };
  // Taken first, so messages logged before this point do not matter.
  const int on = log_->count(3101), off = log_->count(3102);
  set(LOG_INFO | LOG_WARNING);
  EXPECT_TRUE(WaitFor([] { return GetLoggingFlags().wLauncher == (LOG_INFO | LOG_WARNING); }));
  EXPECT_TRUE(WaitFor([&] { return log_->count(3101) == on + 1; }));
  EXPECT_EQ(off, log_->count(3102));
  set(LOG_INFO);
  EXPECT_TRUE(WaitFor([] { return GetLoggingFlags().wLauncher == LOG_INFO; }));
  EXPECT_TRUE(WaitFor([&] { return log_->count(3102) == off + 1; }));
  EXPECT_EQ(on + 1, log_->count(3101));
  EXPECT_EQ(0, GetLoggingFlags().wConnections);

  // A wrong length: 0, the flags kept, and the 16 bytes it declares are
  // skipped, not run as four commands (a 1 among them would stop the launcher).
  SetLoggingFlags({LOG_INFO | LOG_ERROR, 0, 0});
  // L = 24 less the 8 bytes already read leaves 16 to skip, which are the four words 1, 2, 1, 2.
  // The final 4 is then the next command, and its reply shows the skip ended in the right place.
  Send(fd, Word(7) + Word(24) + Word(1) + Word(2) + Word(1) + Word(2) + Word(4));
  EXPECT_EQ(0u, ReadWord(fd));
  EXPECT_EQ(vespStat.dwWord[STAT_WORD_STATE], ReadWord(fd));
  EXPECT_EQ(0, gnStopLauncher);
  EXPECT_EQ(0, gnPauseLauncher);
  EXPECT_EQ(LOG_INFO | LOG_ERROR, GetLoggingFlags().wLauncher);
  EXPECT_EQ(1, log_->count(4124, "24 vs 20"));
}

TEST_F(Control, ClientSendingAByteAtATimeIsServed) {
  int fd = Client();
  // Command 8 follows with no gap, so the service must stop reading at L = 8 + 4 + 268 = 280 and
  // leave the rest for the next request.
  std::string request = SetTrace({TraceRecord(1, 3, 2, "/slow.trc")}, 1) + Word(8);
  for (size_t i = 0; i < request.size(); ++i) {
    Send(fd, request.substr(i, 1));
    // Twenty bytes cover the command, L, the count and the start of the record, so reads in the
    // middle of a field are exercised without slowing the whole request.
    if (i < 20) usleep(2000);  // the first fields arrive slowly
  }
  EXPECT_EQ(5u, ReadWord(fd));
  EXPECT_EQ(8u, ReadWord(fd));
  EXPECT_EQ(20u, ReadWord(fd));
  // Drops the rest of the 20-byte reply, whose first 8 bytes were read above, so that the check
  // for a close below finds no data waiting.
  Read(fd, 12);
  EXPECT_EQ("/slow.trc", Text(1));
  // A request whose rest never comes ends the connection after the bound.
  gnControlFieldTimeoutMs = 200;
  // Half of the length word; the explicit size is needed because the literal would otherwise end
  // at its first NUL.
  Send(fd, Word(7) + std::string("\0\0", 2));
  EXPECT_TRUE(Closed(fd));
  EXPECT_TRUE(WaitFor([] { return ControlClients() == 0; }));
}

TEST_F(Control, SocketTableAndUpdates) {
  std::vector<int> sockets;
  for (int i = 0; i < 12; ++i) {
    int pair[2];
    // One end goes into the table and the other plays the client, so updates can be read without
    // the listener taking part.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    clients_.push_back(pair[1]);
    sockets.push_back(pair[0]);
    ASSERT_EQ(1, AddControlSocket(pair[0]));
  }
  EXPECT_EQ(20u, nmaxCtrlSocks);
  EXPECT_EQ(12u, numCtrlSocks);
  EXPECT_EQ(1, RemoveControlSocket(sockets[3]));
  EXPECT_NE(-1, fcntl(sockets[3], F_GETFD));  // not closed
  EXPECT_EQ(1, AddControlSocket(sockets[3]));
  EXPECT_EQ(sockets[3], pctrlSocks[3]);
  // Neither the removal nor the return changed this count: it is the extent of the table, free
  // entries included, and the socket went back into freed slot 3.
  EXPECT_EQ(12u, numCtrlSocks);
  // The first argument is the socket to leave out, so client 5 hears nothing. The -1 used further
  // down leaves out none.
  EXPECT_EQ(1, SendControlUpdate(sockets[5], "hi", 2));
  for (int i = 0; i < 12; ++i) {
    if (i == 5)
      EXPECT_TRUE(Silent(clients_[i], 20));
    else
      EXPECT_EQ("hi", Read(clients_[i], 2)) << i;
  }
  gnStopLauncher = gnStopSocThreadsNow = 1;
  EXPECT_EQ(0, AddControlSocket(sockets[0]));
  EXPECT_EQ(0, RemoveControlSocket(sockets[0]));
  EXPECT_EQ(0, SendControlUpdate(-1, "x", 1));
  // Cleared before the clean-up, because with both flags set RemoveControlSocket refuses and the
  // table would keep descriptors that are about to be closed.
  gnStopLauncher = gnStopSocThreadsNow = 0;
  for (int s : sockets) {
    // Removed before closing: the system may hand a closed number to a new descriptor, which the
    // table would then take for a client.
    RemoveControlSocket(s);
    close(s);
  }
}

TEST(ControlHelpers, RemoveStartEndSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                          {"abc", "abc"},
                                          {"a b", "a b"},
                                          {"  abc", "abc"},
                                          {"abc \t", "abc"},
                                          {" \t\n\v\f\ra b\r\n", "a b"},
                                          {"   ", ""},
                                          {"x", "x"},
                                          {" x", "x"}}) {
    char text[32];
    snprintf(text, sizeof text, "%s", c.in);
    removeStartEndSpaces(text);
    EXPECT_STREQ(c.out, text) << "'" << c.in << "'";
  }
  // A null pointer must be accepted; there is no result to compare, so returning at all is the
  // check.
  removeStartEndSpaces(nullptr);
}

TEST(ControlHelpers, InitMapAdapterTraceFlagsFollowsTheSetting) {
  vesptest::WatchTable watches{{{"/maps/a.vmc", {}, {{"o"}}}, {"/maps/b.vmc", {}, {{"o"}}}}};
  for (uint32_t off : {0u, 1u}) {
    bMapAdapterTraceOff = off;
    // An old watch number and name must be overwritten whichever way the setting stands; the
    // setting changes the mode alone.
    ttr[1].trace.dwWatch = 9;
    snprintf(ttr[1].trace.szText, sizeof ttr[1].trace.szText, "%s", "/old.trc");
    InitMapAdapterTraceFlags();
    for (uint32_t w = 0; w < 2; ++w) {
      EXPECT_EQ(w, ttr[w].trace.dwWatch);
      EXPECT_EQ(off ? ADAPTER_TRACE_OFF : ADAPTER_TRACE_OWN, ttr[w].trace.bMode);
      EXPECT_EQ(1, ttr[w].trace.bFlag);
      EXPECT_STREQ("", ttr[w].trace.szText);
    }
  }
  // The setting is global, and the fixture's tests expect a listener start to give
  // ADAPTER_TRACE_OWN.
  bMapAdapterTraceOff = 0;
}

}  // namespace
