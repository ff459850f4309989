// The engine's cache of parsed maps: an unchanged map file is read once for
// its card information and its loads; a changed one is read afresh; every
// caller still gets an array and a handle of its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/engine.h"
#include "testvector.h"
#include "vesptest.h"

using enginetest::Recorder;

namespace {

// A map with one input card whose command text is `command`.
std::string MapText(const std::string& command) {
  return "VSPEXEC.MAP 1\ninput in 0 \"" + command + "\"\noutput out 0 \"out.txt\"\nscript\n"
         "open in card 1\nopen out card 2\nread in all\nwrite out data\n";
}

class MapCache : public vesptest::VespTest {
protected:
  void SetUp() override { path_ = env.tmpPath("map.vmc"); }

  // Writes the map file and what the recording vector serves under its name.
  void WriteMap(const std::string& text) {
    ASSERT_TRUE(vesptest::writeFile(path_, text));
    r_.files[path_] = text;
  }
  size_t MapOpens() const {
    size_t n = 0;
    for (const std::string& c : r_.calls) n += c == "open " + path_ + " 1 0";
    return n;
  }
  // The command text of card 1 as GetCardInfo reads it.
  std::string FirstCommand() {
    uint16_t count = 0, error = 99;
    CARDINFO* cards = GetCardInfo(path_.c_str(), &count, &r_.vector, nullptr, &error);
    EXPECT_EQ(error, 0);
    if (!cards) return "<none>";
    std::string command = cards[0].szCommand;
    free(cards);
    return command;
  }
  timespec Modified() const {
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_mtim;
  }
  void SetModified(timespec when) {
    timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  Recorder r_;
  std::string path_;
};

TEST_F(MapCache, AnUnchangedMapIsReadOnceAndEveryCallerGetsItsOwnCopy) {
  WriteMap(MapText("first"));
  uint16_t count = 0, error = 0;
  CARDINFO* a = GetCardInfo(path_.c_str(), &count, &r_.vector, nullptr, &error);
  CARDINFO* b = GetCardInfo(path_.c_str(), &count, &r_.vector, nullptr, &error);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a[0].szCommand[0] = 'X';  // a caller's array is its own
  EXPECT_STREQ(b[0].szCommand, "first");
  free(a);
  free(b);

  void* one = LoadVespMap(path_.c_str(), nullptr, nullptr, &r_.vector, nullptr, &error);
  void* two = LoadVespMap(path_.c_str(), nullptr, nullptr, &r_.vector, nullptr, &error);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  EXPECT_EQ(MapOpens(), 1u);
  // Unloading one handle leaves the other whole.
  EXPECT_EQ(UnLoadVespMap(one, &r_.vector), 0);
  r_.files["first"] = "data";
  char* failure[2] = {};
  EXPECT_EQ(RunVespMap(two, nullptr, 0, nullptr, -1, &r_.vector, failure, nullptr), 0);
  EXPECT_EQ(r_.files["out.txt"], "data");
  EXPECT_EQ(UnLoadVespMap(two, &r_.vector), 0);
}

struct Change {
  const char* name;
  const char* command;  // card 1's command text after the change
  bool sameTime;        // the modification time is put back to the old one
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class MapCacheChange : public MapCache, public ::testing::WithParamInterface<Change> {};

TEST_P(MapCacheChange, IsReadAfresh) {
  const Change& c = GetParam();
  WriteMap(MapText("first"));
  const timespec old = Modified();
  ASSERT_EQ(FirstCommand(), "first");
  WriteMap(MapText(c.command));
  if (c.sameTime) {
    SetModified(old);
  } else {
    timespec later = old;
    later.tv_sec += 10;
    SetModified(later);
  }
  EXPECT_EQ(FirstCommand(), c.command);
  EXPECT_EQ(MapOpens(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Changes, MapCacheChange,
                         ::testing::Values(Change{"SameSizeNewTime", "other", false},
                                           Change{"SameTimeNewSize", "longer one", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapCache, AMapThatCannotBeParsedIsNotKept) {
  WriteMap("VSPEXEC.MAP 1\nscript\n");
  uint16_t count = 0, error = 0;
  EXPECT_EQ(GetCardInfo(path_.c_str(), &count, &r_.vector, nullptr, &error), nullptr);
  EXPECT_EQ(error, ENGINE_ERR_BAD_MAP);
  EXPECT_EQ(GetCardInfo(path_.c_str(), &count, &r_.vector, nullptr, &error), nullptr);
  EXPECT_EQ(MapOpens(), 2u);
}

TEST_F(MapCache, AnotherReaderOfTheSameNameIsNotServedTheFilesParse) {
  WriteMap(MapText("first"));
  ASSERT_EQ(FirstCommand(), "first");
  // A vector with callbacks of its own serves a memory image under the name.
  static std::string image;
  image = MapText("image");
  EngineIoVector v = r_.vector;
  v.vespOpen = [](EngineIoContext*, const char*, uint16_t, uint16_t) -> int32_t { return 2; };
  v.vespRead = [](EngineIoContext*, int32_t, void* buffer, uint32_t count) -> int32_t {
    static size_t at = 0;
    size_t n = std::min<size_t>(count, image.size() - at);
    memcpy(buffer, image.data() + at, n);
    at = n == 0 ? 0 : at + n;
    return static_cast<int32_t>(n);
  };
  uint16_t count = 0, error = 0;
  CARDINFO* cards = GetCardInfo(path_.c_str(), &count, &v, nullptr, &error);
  ASSERT_NE(cards, nullptr);
  EXPECT_STREQ(cards[0].szCommand, "image");
  free(cards);
}

}  // namespace
