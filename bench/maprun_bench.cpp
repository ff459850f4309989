// A copy map run through the RUN entry against the minimal copy of the same
// data (open, read, write, close, rename), side by side in one process, for
// 1 KB, 1 MB and 100 MB. Prints the time per run of both, their ratio, and
// the peak memory each run adds to the process. The streaming copy map is
// the demo's (demo/maps/copy.vmc); a map that reads its input whole is
// measured beside it for memory.
//
//   ./build/<dir>/bench/maprun_bench [rounds-scale [largest-size]]
//
// rounds-scale (default 1) multiplies the number of alternating rounds;
// largest-size (bytes) leaves out the larger cases. The settings are the
// environment's: VRN_FILE_LOCKING=T measures the runs with file-access grants.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maprun.h"
#include "benchfix.h"
#include "runvespex.h"

#ifndef VESP_SOURCE_DIR
#define VESP_SOURCE_DIR "."
#endif

namespace {

std::string gRoot;

void removeRoot() { bench::removeTree(gRoot); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeData(const std::string& path, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<char> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  size_t left = size;
  while (left > 0) {
    size_t n = std::min(left, piece.size());
    if (std::fwrite(piece.data(), 1, n, f) != n) break;
    left -= n;
  }
  return std::fclose(f) == 0 && left == 0;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool minimalCopy(const std::string& from, const std::string& to) { return bench::minimalCopy(from, to, to + ".tmp"); }

bool runMap(const std::string& command) {
  RunParmBlock block;
  std::memset(&block, 0, sizeof block);
  block.dwSize = sizeof block;
  std::vector<char> text(command.begin(), command.end());
  text.push_back('\0');
  block.pInput = text.data();
  block.dwInputLen = static_cast<uint32_t>(text.size());
  int code = RunMap(&block);
  std::free(block.pOutput);
  return code == 0;
}

// Memory of the process in KiB: the resident size now, and its peak since
// the last reset.
long statusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The peak memory one call adds, in KiB (-1 when the system cannot tell).
template <typename F>
long peakOf(F&& call) {
  if (!resetPeak()) return -1;
  long before = statusField("VmRSS:");
  call();
  long peak = statusField("VmHWM:");
  return before < 0 || peak < 0 ? -1 : std::max(0L, peak - before);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Case {
  const char* label;
  size_t size;
  int rounds;
};

std::string human(double s) {
  char text[32];
  if (s < 1e-3)
    std::snprintf(text, sizeof text, "%.1f us", s * 1e6);
  else if (s < 1)
    std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
  else
    std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const size_t largest = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : SIZE_MAX;
  char dir[] = "/tmp/maprunbench.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  gRoot = dir;
  // Registered before the run interface's own exit handler, so it runs after it.
  std::atexit(removeRoot);
  const std::string tmp = gRoot + "/tmp", home = gRoot + "/home";
  ::mkdir(tmp.c_str(), 0700);
  ::mkdir(home.c_str(), 0700);
  ::setenv("VRN_TMP_DIR", tmp.c_str(), 1);
  ::setenv("VRN_HOME_DIR", home.c_str(), 1);
  ::unsetenv("VRN_DEBUG");

  const std::string streaming = readText(VESP_SOURCE_DIR "/demo/maps/copy.vmc");
  if (streaming.empty()) {
    std::fprintf(stderr, "cannot read demo/maps/copy.vmc\n");
    return 1;
  }
  const std::string whole =
      "VSPEXEC.MAP 1\ninput  in  0 \"in.txt\"\noutput out 0 \"out.txt\"\nscript\n"
      "open in card 1\nopen out card 2\nread in all\nwrite out data\n"
      "endcard in auto\nendcard out auto\nclose in\nclose out\nendburst 0\n";

  const Case cases[] = {{"1 KB", 1000, 2000}, {"1 MB", 1000000, 200}, {"100 MB", 100000000, 5}};
  std::printf("%-7s %12s %12s %7s | peak memory added (KiB): %s\n", "size", "minimal", "copy map", "ratio",
              "minimal / streaming map / read-all map");
  bool allOk = true;
  for (const Case& c : cases) {
    if (c.size > largest) continue;
    const std::string at = gRoot + "/" + std::to_string(c.size);
    ::mkdir(at.c_str(), 0700);
    std::ofstream(at + "/copy.vmc", std::ios::binary) << streaming;
    std::ofstream(at + "/whole.vmc", std::ios::binary) << whole;
    if (!writeData(at + "/in.txt", c.size)) return 1;
    const std::string in = at + "/in.txt", base = at + "/base.txt", out = at + "/out.txt";
    const std::string command = at + "/copy.vmc";

    // Warm both roads (page cache, first set-up of the run interface, the
    // map cache), then alternate them.
    bool ok = minimalCopy(in, base) && runMap(command);
    std::vector<double> baseTimes, mapTimes;
    for (int r = 0; ok && r < c.rounds * scale; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      ok = minimalCopy(in, base);
      auto t1 = std::chrono::steady_clock::now();
      ok = ok && runMap(command);
      auto t2 = std::chrono::steady_clock::now();
      baseTimes.push_back(seconds(t1 - t0));
      mapTimes.push_back(seconds(t2 - t1));
    }
    ok = ok && fileSize(out) == static_cast<off_t>(c.size);
    long peakBase = peakOf([&] { minimalCopy(in, base); });
    long peakMap = peakOf([&] { ok = runMap(command) && ok; });
    long peakWhole = peakOf([&] { ok = runMap(at + "/whole.vmc") && ok; });
    if (!ok) {
      std::printf("%-7s the copy failed\n", c.label);
      allOk = false;
      continue;
    }
    const double b = median(baseTimes), m = median(mapTimes);
    std::printf("%-7s %12s %12s %6.2fx | %ld / %ld / %ld\n", c.label, human(b).c_str(), human(m).c_str(),
                b > 0 ? m / b : 0.0, peakBase, peakMap, peakWhole);
    std::fflush(stdout);
    ::unlink(in.c_str());
    ::unlink(base.c_str());
    ::unlink(out.c_str());
  }
  return allOk ? 0 : 1;
}
