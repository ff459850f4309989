// Hostile maps and command lines through the RUN entry: a write on an echo
// input, a lock the map never gives back, echo entries of the wrong
// direction, more maps than a list can count, and a read of 4 GiB. Each
// must end with a code and the caller's data intact; the sanitizer build
// checks that nothing is freed twice or left behind.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mapdir.h"
#include "vespio.h"

namespace {

using mapdir::Result;
using mapdir::RunCommand;

class Hostile : public mapdir::MapDirTest {
protected:
  std::string Map(const std::string& cards, const std::string& script) {
    const std::string path = Path("m.vmc");
    EXPECT_TRUE(vesptest::writeFile(path, "VSPEXEC.MAP 1\n" + cards + "script\n" + script));
    return path;
  }
};

struct Case {
  const char* name;
  const char* cards;
  const char* script;
  const char* options;  // after the map path
  int code;
  const char* output;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileRuns : public Hostile, public ::testing::WithParamInterface<Case> {};

TEST_P(HostileRuns, EndWithTheirCodeAndOutput) {
  const Case& c = GetParam();
  const std::string map = Map(c.cards, c.script);
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "0123456789"));
  Result r = RunCommand(map + " " + c.options);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.output, c.output);
}

const char kInOut[] = "input in 0 \"in.txt\"\noutput out 0 \"out.txt\"\n";

const Case kCases[] = {
    // A write on an echo input whose data lies in the caller's text (longer
    // and shorter than the data), and on one whose data an entry owns.
    {"WriteOnEchoInputInTheCallersText", kInOut, "open in card 1\nwrite in \"zz\"\n", "-IE1 x -OE1", 16, "16"},
    {"ShortWriteOnEchoInput", kInOut, "open in card 1\nwrite in \"z\"\n", "-IE1 xyz -OE1", 16, "16"},
    {"WriteOnSizedEchoInput", kInOut, "open in card 1\nwrite in \"zz\"\n", "-IE1S1 x -OE1", 16, "16"},
    {"WriteOnEchoInputThenCopy", kInOut,
     "open in card 1\nopen out card 2\nwrite in \"zz\" or continue\nread in all\nwrite out data\n"
     "close in\nclose out\n",
     "-IE1 x -OE1", 0, "x"},
    // An echo output's data belongs to its entry once the card is closed.
    {"WriteOnClosedEchoOutput", kInOut,
     "open in card 1\nopen out card 2\nwrite out \"a\"\nclose out\nwrite out \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\" or continue\n"
     "close in\n",
     "-OE1", 0, "a"},
    // An echo entry for a card the map does not have takes no card of the
    // other direction; the output card still returns its data.
    // An input entry left over takes no output echo card of the map. Cards
    // are bound in the order they are opened: the first one opened is the
    // input, so the map's write to it is refused.
    {"SpareInputEntryIsNotTakenByTheOutput", "input in 0 \"in.txt\"\noutput out 4 \"\"\n",
     "open in card 1\nopen out card 2\nread in all\nwrite out data\nclose in\nclose out\n", "-IE2 two", 9, "9"},
    {"CardsOpenedOutOfOrder", kInOut,
     "open out card 2\nopen in card 1\nread in all\nwrite out data\nclose in\nclose out\n", "-IE1 abcdefg -OE1", 11,
     "11"},
    // One read of 4 GiB reads what the card holds.
    {"HugeReadReadsWhatTheCardHolds", kInOut,
     "open in card 1\nopen out card 2\nread in 4294967295\nwrite out data\nclose in\nclose out\n", "-OE1", 0,
     "0123456789"},
    {"HugeReadOfAnEchoInput", kInOut,
     "open in card 1\nopen out card 2\nread in 4294967295\nwrite out data\nclose in\nclose out\n", "-IE1 abc -OE1",
     0, "abc"},
};

INSTANTIATE_TEST_SUITE_P(Maps, HostileRuns, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A map that takes the I/O lock and ends without giving it back: the run's
// end releases it, so the next run (and any other taker) gets it.
TEST_F(Hostile, ALockTheMapKeepsIsReleasedAtItsEnd) {
  const std::string map = Map(kInOut, "lock\nreturn 0\n");
  vesptest::ChildResult child = vesptest::runChild(
      [&] {
        for (int i = 0; i < 3; ++i)
          if (RunCommand(map).code != 0) return 1;
        if (pthread_mutex_trylock(&gmtThreadIO) != 0) return 2;
        pthread_mutex_unlock(&gmtThreadIO);
        return 0;
      },
      20);
  EXPECT_FALSE(child.timedOut);
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 0);
}

// An unlock the map never locked gives another holder's lock away: refused.
TEST_F(Hostile, AnUnlockWithoutALockIsRefused) {
  const std::string map = Map(kInOut, "lock\nunlock\nunlock or 44\n");
  EXPECT_EQ(RunCommand(map).code, 44);
  ASSERT_EQ(pthread_mutex_trylock(&gmtThreadIO), 0);
  pthread_mutex_unlock(&gmtThreadIO);
}

// A list of more maps than its 16-bit count holds is refused whole.
TEST_F(Hostile, MoreThan65535MapsAreRefused) {
  std::string many;
  many.reserve(65536 * 6);
  for (int i = 0; i < 65536; ++i) many += Path("x") + " ";
  Result r = RunCommand(many);
  EXPECT_EQ(r.code, 56);
  // The same list from an "@" file.
  ASSERT_TRUE(vesptest::writeFile(Path("many.cmd"), many));
  r = RunCommand("@" + Path("many.cmd"));
  EXPECT_EQ(r.code, 105);
}

}  // namespace
