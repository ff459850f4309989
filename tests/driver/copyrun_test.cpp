// Whole copy maps through the RUN entry: the demo's streaming copy map and a
// map that reads its input whole give byte-identical outputs at the sizes
// around the engine's 64 KiB pieces, and two threads can run the same map at
// once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mapdir.h"

namespace {

const char kReadAllMap[] =
    "VSPEXEC.MAP 1\ninput  in  0 \"in.txt\"\noutput out 0 \"out.txt\"\nscript\n"
    "open in card 1\nopen out card 2\nread in all\nwrite out data\n"
    "endcard in auto\nendcard out auto\nclose in\nclose out\nendburst 0\n";

int RunCommand(const std::string& command) { return mapdir::RunCommand(command).code; }

// Bytes that do not repeat within a 64 KiB piece, so a piece out of place
// shows.
bool WriteData(const std::string& path, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  uint32_t x = 12345;
  std::vector<char> piece(1 << 20);
  size_t left = size;
  while (left > 0) {
    for (char& c : piece) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    size_t n = left < piece.size() ? left : piece.size();
    if (fwrite(piece.data(), 1, n, f) != n) break;
    left -= n;
  }
  return fclose(f) == 0 && left == 0;
}

// Whether two files hold the same bytes, compared in pieces.
bool SameBytes(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> pa(1 << 20), pb(1 << 20);
  while (same) {
    size_t na = fread(pa.data(), 1, pa.size(), fa), nb = fread(pb.data(), 1, pb.size(), fb);
    same = na == nb && memcmp(pa.data(), pb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

class CopyRun : public mapdir::MapDirTest {
protected:
  void SetUp() override {
    MapDirTest::SetUp();
    ASSERT_TRUE(vesptest::writeFile(Path("copy.vmc"), vesptest::readFile(VESP_SOURCE_DIR "/demo/maps/copy.vmc")));
    ASSERT_TRUE(vesptest::writeFile(Path("whole.vmc"), kReadAllMap));
  }
};

struct SizeCase {
  const char* map;
  size_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.map << " " << c.size; }

class CopyRunSizes : public CopyRun, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(CopyRunSizes, OutputIsByteIdentical) {
  const SizeCase& c = GetParam();
  ASSERT_TRUE(WriteData(Path("in.txt"), c.size));
  ASSERT_EQ(RunCommand(Path(c.map)), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("out.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
  EXPECT_TRUE(SameBytes(Path("in.txt"), Path("out.txt")));
  // Only the input, the output and the maps are left: the shadow went.
  EXPECT_EQ(vesptest::dirEntries(dir_), (std::vector<std::string>{"copy.vmc", "in.txt", "out.txt", "whole.vmc"}));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CopyRunSizes,
    ::testing::Values(SizeCase{"copy.vmc", 0}, SizeCase{"copy.vmc", 1}, SizeCase{"copy.vmc", 65535},
                      SizeCase{"copy.vmc", 65536}, SizeCase{"copy.vmc", 65537}, SizeCase{"copy.vmc", 100000000},
                      SizeCase{"whole.vmc", 0}, SizeCase{"whole.vmc", 1}, SizeCase{"whole.vmc", 65535},
                      SizeCase{"whole.vmc", 65536}, SizeCase{"whole.vmc", 65537},
                      SizeCase{"whole.vmc", 100000000}),
    [](const auto& info) {
      return std::string(info.param.map[0] == 'c' ? "Streaming" : "ReadAll") + std::to_string(info.param.size);
    });

TEST_F(CopyRun, TwoThreadsRunTheSameMapAtOnce) {
  ASSERT_TRUE(WriteData(Path("in.txt"), 200000));
  constexpr int kRuns = 20;
  int failures[2] = {0, 0};
  auto body = [&](int t) {
    const std::string out = Path("out" + std::to_string(t) + ".txt");
    for (int i = 0; i < kRuns; ++i)
      if (RunCommand(Path("copy.vmc") + " -OF1 " + out) != 0 || !SameBytes(Path("in.txt"), out)) ++failures[t];
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
}

}  // namespace
