// Test fixtures shared by every test program of the project.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vesptest {

// A private temporary directory and home directory for one test, published
// as VRN_TMP_DIR and VRN_HOME_DIR while the object lives. On destruction it
// removes the System V semaphore sets and shared-memory segments keyed by the
// temporary directory, the segments made by this process or by children
// started through runChild, and then the whole directory tree.
class TempEnv {
public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& root() const { return root_; }
  const std::string& tmpDir() const { return tmp_; }
  const std::string& homeDir() const { return home_; }
  // Path of a file in the temporary or home directory.
  std::string tmpPath(const std::string& name) const { return tmp_ + "/" + name; }
  std::string homePath(const std::string& name) const { return home_ + "/" + name; }

  // Removes the IPC objects now (also done by the destructor).
  void removeIpc() const;

private:
  std::string root_, tmp_, home_;
  std::string oldTmp_, oldHome_;
  bool hadTmp_ = false, hadHome_ = false;
};

// The gtest fixture most tests derive from.
class VespTest : public ::testing::Test {
protected:
  TempEnv env;
};

// How a child process ended.
struct ChildResult {
  bool exited = false;   // ended through exit/_exit
  int code = -1;         // its exit status when exited
  bool signaled = false; // killed by a signal
  int signal = 0;
  bool timedOut = false; // still running at the limit; it was SIGKILLed
};

// Forks; the child runs body and _exits with its result (an exception in the
// child exits with 125). The parent waits at most timeoutSeconds.
// The process must have no other thread then: a child that runs on after
// the fork could start with a lock one of them held (the sanitizers'
// allocator has such a lock) and stop for ever. With other threads no child
// is started and std::runtime_error, naming them, ends the test: fork before
// the threads start, or start a program (startProgram).
ChildResult runChild(const std::function<int()>& body, int timeoutSeconds = 30);

// A started child that the test ends itself.
pid_t startChild(const std::function<int()>& body);
ChildResult waitChild(pid_t pid, int timeoutSeconds = 30);

// Starts the program args[0] with the arguments args (args[0] included) and
// this process's environment; a child that cannot exec exits with 127. The
// child runs nothing but the exec, so other threads of the test may run.
pid_t startProgram(const std::vector<std::string>& args);

// Pids of the children started through this harness (for IPC clean-up).
const std::vector<pid_t>& childPids();

// Whole contents of a file ("" when missing), and writing one.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// How often `what` occurs in text (occurrences may overlap).
std::size_t countOf(const std::string& text, const std::string& what);
// Names in a directory, sorted, never "." and ".."; names beginning with "."
// only with `withHidden`. Empty when the directory cannot be read.
std::vector<std::string> dirEntries(const std::string& path, bool withHidden = true);

// Byte layout of a record: its size and the offset of each listed field.
struct FieldOffset {
  const char* name;
  std::size_t actual;
  std::size_t expected;
};
void expectLayout(const char* record, std::size_t actualSize, std::size_t expectedSize,
                  const std::vector<FieldOffset>& fields);

} // namespace vesptest

// VESP_FIELD(T, member, offset) makes one row of a layout table.
#define VESP_FIELD(T, member, offset) \
  ::vesptest::FieldOffset { #member, offsetof(T, member), (offset) }
// VESP_EXPECT_LAYOUT(T, size, {rows...})
#define VESP_EXPECT_LAYOUT(T, size, ...) \
  ::vesptest::expectLayout(#T, sizeof(T), (size), __VA_ARGS__)
