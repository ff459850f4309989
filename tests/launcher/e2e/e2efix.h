// The launcher executable on a private home, driven only from outside: its
// home laid out (configuration, maps, system-definition files, folders),
// the process started with ports of its own, its numbered message log and
// its status and control services read over loopback, signals sent, and the
// process stopped in order or killed. Every wait is bounded in time.
//
// A test makes one Launcher per home (the TempEnv's), writes the home, calls
// Start and WaitRunning, drives it, and ends it with Stop (an orderly stop,
// which always lasts about 8 seconds while a status or control client or
// the signal thread is counted) or Kill (SIGKILL, immediate). The destructor
// kills a launcher still running. Start may be called again after an end, on
// the same home: the restart sees what the last process left.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../sockfix.h"
#include "vesptest.h"
#include "vslwrite.h"

namespace e2e {

// ---- Wire helpers of the status and control services ----

using vesptest::Get32;
using vesptest::ReadPacket;
using vesptest::StatusRequest;
using vesptest::Words;

inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The status record: 31 words in host order.
constexpr unsigned kStatusWords = 31;
using StatusWords = std::array<uint32_t, kStatusWords>;
// Words of the record a test usually reads.
constexpr unsigned kWordMapsStarted = 4;
constexpr unsigned kWordMapsRunning = 5;
constexpr unsigned kWordMapsFailed = 6;
constexpr unsigned kWordPendingStarts = 10;
constexpr unsigned kWordWatches = 12;
constexpr unsigned kWordState = 16;
// Launcher states (word 16, and the answer of control command 4).
constexpr uint32_t kStateStopping = 1;
constexpr uint32_t kStatePausing = 2;
constexpr uint32_t kStatePaused = 3;
constexpr uint32_t kStateRunning = 4;
// Control commands.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlResume = 3;
constexpr uint32_t kControlState = 4;

// Asks for the status record on an open status connection, skipping the
// pushes (their second word is all ones) that may come first.
inline bool ReadStatus(int fd, StatusWords* words, int timeoutMs = 5000) {
  if (!SendAll(fd, StatusRequest(0))) return false;
  for (int packets = 0; packets < 64; ++packets) {
    const std::vector<uint8_t> p = ReadPacket(fd, timeoutMs);
    if (p.size() < 8) return false;
    if (Get32(p.data() + 4) == 0xFFFFFFFFu) continue;  // a push
    if (p.size() != kStatusWords * 4) return false;
    for (unsigned i = 0; i < kStatusWords; ++i) (*words)[i] = Get32(p.data() + 4 * i);
    return true;
  }
  return false;
}

using vesptest::FreePort;

// Polls the condition every stepMs, at most timeoutMs.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return condition();
}

// How often text occurs in a file's lines (each line counted once).
inline int CountLines(const std::string& data, const std::string& text) {
  std::istringstream in(data);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// ---- The launcher process ----

class Launcher {
 public:
  explicit Launcher(const vesptest::TempEnv& env) : env_(env) {}
  ~Launcher() {
    if (pid_ > 0) Kill();
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  const std::string& home() const { return env_.homeDir(); }
  std::string homePath(const std::string& name) const { return env_.homePath(name); }
  // The numbered message log (in the temporary directory; it grows across
  // restarts on the same home).
  std::string messagesPath() const { return env_.tmpPath("messages.log"); }

  // ---- The home ----

  // Folders under the home (parents first); false when one cannot be made.
  bool MakeDirs(std::initializer_list<std::string> dirs) const {
    for (const std::string& d : dirs)
      if (mkdir(homePath(d).c_str(), 0755) != 0 && errno != EEXIST) return false;
    return true;
  }
  // config/vrn.ini: the given text (whole sections) after a [Launcher]
  // section of the logging flags every test needs; more settings of that
  // section go in launcherKeys.
  bool WriteConfig(const std::string& launcherKeys, const std::string& moreSections = "") const {
    return MakeDirs({"config"}) &&
           vesptest::writeFile(homePath("config/vrn.ini"),
                               "[Launcher]\nLogInfo = 1\nLogWarning = 1\nLogError = 1\nLogFatal = 1\n" +
                                   launcherKeys + "\n" + moreSections);
  }
  // maps/<name>: the map's text.
  bool WriteMap(const std::string& name, const std::string& text) const {
    return MakeDirs({"maps"}) && vesptest::writeFile(homePath("maps/" + name), text);
  }
  // systems/<name>: the system-definition file of the description
  // (tests/harness/vslwrite.h).
  bool WriteSystem(const std::string& name, const std::string& description, std::string* error) const {
    return MakeDirs({"systems"}) && vslwrite::WriteFile(description, homePath("systems/" + name), error);
  }
  // An environment variable of the launcher's process (from the next Start).
  void SetEnv(const std::string& name, const std::string& value) { env_vars_.emplace_back(name, value); }

  // ---- The process ----

  // Starts the launcher with three ports of its own and the numbered
  // message log in the temporary directory; the arguments follow.
  bool Start(const std::vector<std::string>& arguments = {}) {
    if (pid_ > 0) return false;
    statusPort_ = FreePort();
    monitorPort_ = FreePort();
    controlPort_ = FreePort();
    if (statusPort_ == 0 || monitorPort_ == 0 || controlPort_ == 0) return false;
    std::vector<std::string> words = {VESP_LAUNCHER_PROGRAM, "-D=" + messagesPath().substr(1),
                                      "-S" + std::to_string(statusPort_) + "," + std::to_string(monitorPort_) +
                                          "," + std::to_string(controlPort_)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const auto vars = env_vars_;
    pid_ = vesptest::startChild([words, vars] {
      for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(nullptr);
      execv(VESP_LAUNCHER_PROGRAM, argv.data());
      return 127;
    });
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  uint16_t statusPort() const { return statusPort_; }
  uint16_t monitorPort() const { return monitorPort_; }
  uint16_t controlPort() const { return controlPort_; }

  // The status record, asked for on a connection of its own.
  bool Status(StatusWords* words, int timeoutMs = 5000) const {
    const int fd = vesptest::ConnectLoopback(statusPort_);
    if (fd < 0) return false;
    const bool ok = ReadStatus(fd, words, timeoutMs);
    close(fd);
    return ok;
  }
  // One status word; `fallback` when the service does not answer.
  uint32_t StatusWord(unsigned word, uint32_t fallback = 0xFFFFFFFFu) const {
    StatusWords w;
    return Status(&w) ? w[word] : fallback;
  }
  // Waits until the status service answers with the state (4 running).
  bool WaitState(uint32_t state, int timeoutMs = 20000) const {
    return WaitUntil([&] { return StatusWord(kWordState) == state; }, timeoutMs, 20);
  }
  bool WaitRunning(int timeoutMs = 20000) const { return WaitState(kStateRunning, timeoutMs); }

  // A control command on a connection of its own; *reply gets the 4-byte
  // answer (the command echoed, or the state for command 4).
  bool Control(uint32_t command, uint32_t* reply = nullptr) const {
    const int fd = vesptest::ConnectLoopback(controlPort_);
    if (fd < 0) return false;
    uint8_t answer[4];
    const bool ok = SendAll(fd, Words({command})) && vesptest::ReadAll(fd, answer, 4);
    close(fd);
    if (ok && reply != nullptr) *reply = Get32(answer);
    return ok;
  }

  // The numbered message log, and the lines holding text.
  std::string Messages() const { return vesptest::readFile(messagesPath()); }
  int CountLog(const std::string& text) const { return CountLines(Messages(), text); }
  // Waits until at least count lines hold text.
  bool WaitForLog(const std::string& text, int count = 1, int timeoutMs = 20000) const {
    return WaitUntil([&] { return CountLog(text) >= count; }, timeoutMs, 20);
  }

  // Sends a signal to the running launcher.
  bool Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }
  // Waits for the launcher to end by itself (after a stop command).
  vesptest::ChildResult Wait(int timeoutSeconds = 30) {
    vesptest::ChildResult r = vesptest::waitChild(pid_, timeoutSeconds);
    pid_ = -1;
    return r;
  }
  // The orderly stop: SIGUSR1, then the wait for the end. Only after
  // WaitRunning: before the launcher blocks SIGUSR1 (early in its start-up)
  // the signal ends it at once.
  vesptest::ChildResult Stop(int timeoutSeconds = 30) {
    Signal(SIGUSR1);
    return Wait(timeoutSeconds);
  }
  // SIGKILL, and the dead process reaped.
  vesptest::ChildResult Kill() {
    Signal(SIGKILL);
    return Wait(10);
  }

 private:
  const vesptest::TempEnv& env_;
  std::vector<std::pair<std::string, std::string>> env_vars_;
  pid_t pid_ = -1;
  uint16_t statusPort_ = 0, monitorPort_ = 0, controlPort_ = 0;
};

// ---- Maps ----

// A map that copies its one input card to its one output card: `beforeWrite`
// runs between the read (the input in the buffer `data`) and the write, and
// `end` ends the script (a return code makes the map fail after it wrote).
inline std::string CopyMap(const std::string& beforeWrite = "", const std::string& end = "endburst 0\n") {
  return "VSPEXEC.MAP 1\n"
         "input  in  0 \"in.txt\"\n"
         "output out 0 \"out.txt\"\n"
         "script\n"
         "open in card 1\n"
         "open out card 2\n"
         "read in all\n" +
         beforeWrite +
         "write out data\n"
         "endcard in auto\n"
         "endcard out auto\n"
         "close in\n"
         "close out\n" +
         end;
}

// ---- Folders of inputs and outputs ----

// The names in a folder that do not begin with "." (hidden ones only with
// `withHidden`).
inline std::vector<std::string> Names(const std::string& dir, bool withHidden = false) {
  return vesptest::dirEntries(dir, withHidden);
}

// Writes a file the way an outside producer delivers one: under a hidden
// temporary name in the same folder, then renamed into place, so that a
// watch never sees it half-written.
inline bool Deliver(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string temporary = dir + "/.deliver." + name;
  return vesptest::writeFile(temporary, data) && rename(temporary.c_str(), (dir + "/" + name).c_str()) == 0;
}

}  // namespace e2e
