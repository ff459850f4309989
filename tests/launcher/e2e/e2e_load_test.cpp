// The launcher under load, driven only from outside: 64 status clients keep
// polling (the status record, the running maps, the pending starts) while
// thousands of files arrive in three equal phases. Every answer comes within a
// generous bound, every input is consumed with its output committed, and the
// launcher's descriptors and memory (from /proc) do not grow from one phase
// to the next; under the sanitizers the orderly stop shows leaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2efix.h"

namespace {

using e2e::Launcher;

constexpr int kClients = 64;
constexpr int kFilesPerPhase = 1500;
constexpr int kPhases = 3;
// A status answer that takes longer means the launcher is not responsive
// (the sanitizers slow everything several times; the bound allows that).
constexpr int kAnswerBoundMs = 5000;
// Resident memory that a later phase may add (KiB; about 1.4 KB per run):
// allocator caches settle in the first phase. A leak grows every phase; a
// phase whose backlog peaks above the earlier ones (a busy machine) raises
// the resident high-water mark once, so the smaller growth of the two later
// phases is held to the bound. The sanitizers hold freed memory back in
// quarantine, so there only the leak check at exit counts.
constexpr long kRssGrowthBoundKiB = 2048;
// Descriptors the later phases may leave open beyond the first.
constexpr int kFdSlack = 2;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Content(int i) {
  std::string text = "load file " + std::to_string(i) + "\n";
  text.resize(200 + i % 800, static_cast<char>('a' + i % 26));
  return text;
}

std::string Name(int i) { return "f" + std::to_string(i) + ".dat"; }

// Open descriptors and resident memory (KiB) of a process.
int FdCount(pid_t pid) { return static_cast<int>(vesptest::dirEntries("/proc/" + std::to_string(pid) + "/fd").size()); }

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One status client: its own connection, kept open, asking in turn for the
// status record, the running maps and the pending starts until told to stop.
struct Client {
  std::thread thread;
  int answers = 0;
  int slowest = 0;
  std::string failure;
};

// Asks for code on fd and reads its answer (pushes skipped); false with why.
bool Ask(int fd, uint32_t code, std::string* why) {
  if (code == 0) {
    e2e::StatusWords words;
    if (!e2e::ReadStatus(fd, &words, kAnswerBoundMs)) {
      *why = "no status record";
      return false;
    }
    return true;
  }
  if (!e2e::SendAll(fd, e2e::StatusRequest(code))) {
    *why = "request " + std::to_string(code) + " not sent";
    return false;
  }
  for (int packets = 0; packets < 64; ++packets) {
    const std::vector<uint8_t> p = e2e::ReadPacket(fd, kAnswerBoundMs);
    if (p.size() < 16) break;
    if (e2e::Get32(p.data() + 4) == 0xFFFFFFFFu) continue;  // a push
    if (e2e::Get32(p.data() + 4) == code) return true;
    break;
  }
  *why = "no answer to request " + std::to_string(code);
  return false;
}

void Poll(uint16_t port, const std::atomic<bool>& stop, Client& c) {
  const int fd = vesptest::ConnectLoopback(port);
  if (fd < 0) {
    c.failure = "cannot connect";
    return;
  }
  static const uint32_t kCodes[] = {0, 3, 7};
  for (unsigned k = 0; !stop.load(); ++k) {
    const auto begun = std::chrono::steady_clock::now();
    if (!Ask(fd, kCodes[k % 3], &c.failure)) break;
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
    c.slowest = std::max(c.slowest, ms);
    ++c.answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(fd);
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(l.MakeDirs({"input", "output"}));
    ASSERT_TRUE(l.WriteConfig("MaxThreads = 8\nWatchMaxThreads = 8\nInitPendingIdleMS = 0\n"));
    ASSERT_TRUE(l.WriteMap("copy.vmc", e2e::CopyMap()));
    std::string error;
    ASSERT_TRUE(l.WriteSystem("load.vsl",
                              "section 25 \"Load\"\nwatch\n  component \"Copy\"\n  map maps/copy.vmc\n"
                              "input\n  type 0\n  name ../input/*\n  trigger 1\n  action 1\n  scope 1\n"
                              "output\n  type 0\n  name ../output/*\n  scope 1\n",
                              &error))
        << error;
  }

  // Delivers the files [first, first + count) and waits until every input
  // is consumed and every output committed.
  bool Phase(int first, int count) {
    for (int i = first; i < first + count; ++i)
      if (!e2e::Deliver(l.homePath("input"), Name(i), Content(i))) return false;
    const int expected = first + count;
    return e2e::WaitUntil(
        [&] {
          return e2e::Names(l.homePath("input"), true).empty() &&
                 e2e::Names(l.homePath("output")).size() == static_cast<size_t>(expected);
        },
        120000, 50);
  }

  vesptest::TempEnv env;
  Launcher l{env};
};

TEST_F(Load, StatusClientsAreAnsweredWhileThousandsOfFilesArriveAndNothingIsLostOrLeaked) {
  // One allocator arena: resident memory then follows what the launcher
  // holds, not how the arenas of its 80 threads warm up.
  l.SetEnv("MALLOC_ARENA_MAX", "1");
  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.WaitRunning());
  const pid_t pid = l.pid();

  std::atomic<bool> stop{false};
  std::vector<Client> clients(kClients);
  for (Client& c : clients) c.thread = std::thread(Poll, l.statusPort(), std::cref(stop), std::ref(c));
  // Every client connected and answered once before the files come.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const Client& c) { return c.answers > 0 || !c.failure.empty(); });
      },
      30000));

  bool delivered = true;
  int fds[kPhases] = {};
  long rss[kPhases] = {};
  for (int phase = 0; phase < kPhases && delivered; ++phase) {
    delivered = Phase(phase * kFilesPerPhase, kFilesPerPhase);
    fds[phase] = FdCount(pid);
    rss[phase] = RssKiB(pid);
  }

  stop = true;
  for (Client& c : clients) c.thread.join();
  EXPECT_TRUE(delivered) << e2e::Names(l.homePath("input"), true).size() << " inputs left, "
                               << e2e::Names(l.homePath("output")).size() << " outputs";

  int slowest = 0;
  for (size_t k = 0; k < clients.size(); ++k) {
    EXPECT_EQ("", clients[k].failure) << "client " << k;
    EXPECT_GT(clients[k].answers, 3) << "client " << k;
    slowest = std::max(slowest, clients[k].slowest);
  }
  EXPECT_LE(slowest, kAnswerBoundMs);

  // Every output committed whole with its input's content, nothing else
  // (no shadow, no temporary file) left beside the outputs.
  const int total = kPhases * kFilesPerPhase;
  EXPECT_EQ(static_cast<size_t>(total), e2e::Names(l.homePath("output"), true).size());
  int wrong = 0;
  for (int i = 0; i < total; ++i) wrong += vesptest::readFile(l.homePath("output/" + Name(i))) != Content(i);
  EXPECT_EQ(0, wrong);

  // The status record counts every run, none failed, none left running.
  e2e::StatusWords words;
  ASSERT_TRUE(l.Status(&words));
  EXPECT_EQ(static_cast<uint32_t>(total), words[e2e::kWordMapsStarted]);
  EXPECT_EQ(0u, words[e2e::kWordMapsFailed]);
  EXPECT_EQ(0u, words[e2e::kWordMapsRunning]);
  EXPECT_EQ(0u, words[e2e::kWordPendingStarts]);

  // The 64 connections were open at every count; the later phases opened
  // nothing that stayed open.
  EXPECT_GT(fds[0], kClients);
  EXPECT_LE(fds[kPhases - 1], fds[0] + kFdSlack);
  if (!kSanitized) {
    ASSERT_GT(rss[0], 0);
    EXPECT_LE(std::min(rss[1] - rss[0], rss[2] - rss[1]), kRssGrowthBoundKiB)
        << "resident " << rss[0] << ", " << rss[1] << ", " << rss[2] << " KiB after the three phases";
  }

  // The orderly stop ends with code 0: under the sanitizers a leak found at
  // exit makes it fail.
  const vesptest::ChildResult end = l.Stop();
  EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.signal << (end.timedOut ? " timed out" : "");
}

}  // namespace
