// The status FIFO service: requests on data/LSTATUS_FIFO under a private
// home, replies on the clients' own FIFOs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "debugcapture.h"
#include "launcher.h"
#include "lstat.h"
#include "sockfix.h"
#include "vesptest.h"

namespace {

constexpr const char kMaximum[] = "Info - VespStatPipeProc(): Reached Maximun # Of Status Monitors.";
constexpr const char kInvalidName[] = "Errror - VespStatPipeProc(): Recevied Invalid FIFO Name: ";
constexpr const char kOpenFailed[] = "Error - VespStatPipeProc(): Unable To Open Client Pipe; [";

class StatusFifo : public vesptest::VespTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // the launcher's handler does nothing either
    gnStopLauncher = 0;
    gnAdminThreadNo = 1;  // the service's own count, as its starter would raise it
    for (unsigned w = 0; w < STAT_WORDS; ++w) vespStat.dwWord[w] = 3 * w + 1;
    service_ = std::thread(VespStatPipeProc, nullptr);
    const std::string fifo = env.homePath("data/LSTATUS_FIFO");
    ASSERT_TRUE(vesptest::WaitFor([&] { return (requests_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  }
  void TearDown() override {
    __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
    Request("wake", 0);  // a service still waiting for its first request sees the stop at once
    service_.join();
    EXPECT_EQ(0, gnAdminThreadNo);
    EXPECT_EQ(nullptr, pszFifoDir);
    if (requests_ >= 0) close(requests_);
    for (int fd : clients_) close(fd);
    gnStopLauncher = 0;
    memset(&vespStat, 0, sizeof vespStat);
  }

  void Request(const char* name, uint32_t command, size_t nameBytes = 0) {
    StatusFifoRequest request;
    memset(&request, 0, sizeof request);
    memcpy(request.szFifo, name, nameBytes != 0 ? nameBytes : strlen(name));
    request.dwCommand = command;
    ASSERT_EQ(static_cast<ssize_t>(sizeof request), write(requests_, &request, sizeof request));
  }

  // A client FIFO in the data directory (or at path), open for reading.
  int Client(const std::string& path) {
    EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    clients_.push_back(fd);
    return fd;
  }
  int Client(const char* name) { return Client(env.homePath(std::string("data/") + name)); }

  // The status record arrives whole on fd.
  bool Receives(int fd) {
    LauncherStatusRecord record;
    size_t got = 0;
    for (int rounds = 0; got < sizeof record && rounds < 500; ++rounds) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10) <= 0 || !(entry.revents & POLLIN)) continue;
      ssize_t n = read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
      if (n > 0) got += static_cast<size_t>(n);
    }
    return got == sizeof record && memcmp(&record, &vespStat, sizeof record) == 0;
  }
  static bool Nothing(int fd) {
    char byte;
    return read(fd, &byte, 1) <= 0;
  }

  // Waits until the service wrote one more record holding text.
  void Handled(const std::string& text, int before) {
    EXPECT_TRUE(vesptest::WaitFor([&] { return debug.count(text) > before; })) << text;
  }

  vesptest::DebugCapture debug{env};
  std::thread service_;
  int requests_ = -1;
  std::vector<int> clients_;
};

TEST_F(StatusFifo, ServesTwoClientsAndRefusesAThirdUntilASlotIsFree) {
  const int a = Client("a"), b = Client("b"), c = Client("c"), d = Client("d");
  Request("a", STATUS_FIFO_SEND);
  EXPECT_TRUE(Receives(a));
  Request("b", STATUS_FIFO_SEND);
  EXPECT_TRUE(Receives(b));
  Request("a", STATUS_FIFO_SEND);  // a served client asks again
  EXPECT_TRUE(Receives(a));
  Request("c", STATUS_FIFO_SEND);
  Handled(kMaximum, 0);
  EXPECT_TRUE(Nothing(c));
  Request("a", STATUS_FIFO_LEAVE);
  Request("c", STATUS_FIFO_SEND);
  EXPECT_TRUE(Receives(c));
  // A client whose FIFO is gone frees its slot.
  ASSERT_EQ(0, unlink(env.homePath("data/b").c_str()));
  Request("d", STATUS_FIFO_SEND);
  EXPECT_TRUE(Receives(d));
  EXPECT_EQ(1, debug.count(kMaximum));
}

TEST_F(StatusFifo, LeavingUnderAnUnknownName) {
  const int a = Client("a"), b = Client("b");
  Client("x");
  Request("x", STATUS_FIFO_LEAVE);  // no client yet
  Handled(kInvalidName, 0);
  Request("a", STATUS_FIFO_SEND);
  Request("b", STATUS_FIFO_SEND);
  EXPECT_TRUE(Receives(a));
  EXPECT_TRUE(Receives(b));
  // Both slots taken: the unknown name goes on as a request and is refused.
  Request("x", STATUS_FIFO_LEAVE);
  Handled(kMaximum, 0);
  EXPECT_TRUE(debug.has("Fifo1 Name Mismatch: a"));
  EXPECT_TRUE(debug.has("Fifo2 Name Mismatch: b"));
  const char* const kInvalidCommand = "Error - VespStatPipeProc() - Invalid Client For Exiting Command.";
  Request("x", 9);
  Handled(kInvalidCommand, 0);
  Request("", 9);  // an unknown command is refused as such, whatever the name
  Handled(kInvalidCommand, 1);
}

TEST_F(StatusFifo, NamesOutsideTheDataDirectoryOrOfOtherFilesAreRefused) {
  const int outside = Client(env.homePath("victim"));  // a FIFO with a reader, beside data
  ASSERT_TRUE(vesptest::writeFile(env.homePath("data/plain"), "kept"));
  ASSERT_EQ(0, symlink(env.homePath("victim").c_str(), env.homePath("data/link").c_str()));
  struct Case {
    const char* name;
    size_t bytes;  // 0: the name and its NUL
    const char* text;
  } cases[] = {
      {"../victim", 0, kInvalidName},
      {"aaaaaaaaaaaaaaaaaaaa", 20, kInvalidName},  // no NUL within the field
      {"", 0, kInvalidName},
      {"..", 0, kInvalidName},
      {"plain", 0, kOpenFailed},
      {"link", 0, kOpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = debug.count(c.text);
    Request(c.name, STATUS_FIFO_SEND, c.bytes);
    Handled(c.text, before);
  }
  EXPECT_TRUE(Nothing(outside));
  EXPECT_EQ("kept", vesptest::readFile(env.homePath("data/plain")));
  // The refusals took no slot.
  const int a = Client("a"), b = Client("b");
  Request("a", STATUS_FIFO_SEND);
  Request("b", STATUS_FIFO_SEND);
  EXPECT_TRUE(Receives(a));
  EXPECT_TRUE(Receives(b));
}

TEST(StatusFifoStart, AStatusFifoThatIsAPlainFileEndsTheService) {
  vesptest::TempEnv env;
  vesptest::DebugCapture debug{env};
  ASSERT_EQ(0, mkdir(env.homePath("data").c_str(), 0755));
  ASSERT_TRUE(vesptest::writeFile(env.homePath("data/LSTATUS_FIFO"), "kept"));
  gnAdminThreadNo = 1;
  EXPECT_EQ(nullptr, VespStatPipeProc(nullptr));
  EXPECT_TRUE(debug.has("info: [Error - VespStatPipeProc(): Unable to open Status Pipe.]"));
  EXPECT_EQ(0, gnAdminThreadNo);
  EXPECT_EQ(nullptr, pszFifoDir);
  EXPECT_EQ("kept", vesptest::readFile(env.homePath("data/LSTATUS_FIFO")));
}

TEST(MakeFifo, CreatesTheFifoInTheDataDirectory) {
  vesptest::TempEnv env;
  vesptest::DebugCapture debug{env};
  char* path = nullptr;
  ASSERT_EQ(0, makeFifo("status", &path, 0600, 1));
  const std::string expected = env.homePath("data/status") + std::to_string(gpidNo);
  EXPECT_EQ(expected, path);
  struct stat status;
  ASSERT_EQ(0, stat(path, &status));
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(env.homePath("data"), pszFifoDir);
  free(path);
  EXPECT_EQ(0, makeFifo("status", &path, 0600, 1));  // already there
  free(path);
  // A "data" that is no directory.
  free(pszFifoDir);
  pszFifoDir = nullptr;
  ASSERT_EQ(0, system(("rm -r " + env.homePath("data")).c_str()));
  ASSERT_TRUE(vesptest::writeFile(env.homePath("data"), ""));
  EXPECT_EQ(-1, makeFifo("status", &path, 0600, 0));
  EXPECT_EQ(nullptr, path);
  EXPECT_EQ(nullptr, pszFifoDir);
  EXPECT_TRUE(debug.has("info: [Error - makeFifo():  Unable To Create FIFO.]"));
}

}  // namespace
