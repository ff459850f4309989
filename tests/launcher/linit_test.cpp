// The launcher's settings: the configuration file, then the command line
// over it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher.h"
#include "launchsvc.h"
#include "platform/ini.h"
#include "runmapcache.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// What one reading gives, for the settings the table looks at.
struct Settings {
  // The initial values below are what an empty configuration file and an empty command line give,
  // apart from iniFile and runMapCache, which Defaults fills in.
  int result = 0;  // loadSettingsFromConfig
  std::string iniFile;
  uint32_t maxThreads = 80, watchMaxThreads = 80, disableMaxThreads = 0;
  uint32_t triggerTime = 1, pauseTimeout = 5000;
  // In the order of the -S option's list: -s1,2,3 gives 1, 2 and 3.
  uint16_t ports[3] = {0, 0, 2224};
  std::vector<std::string> vsls;
  std::string alias, debugFile, llogOptions;
  uint32_t debugFlags = 0;  // bit n-1 for gbDebug<n>
  uint32_t globalRM = 0, rmDebug = 0, idleMs = 1, runMapCache = 0;
  uint64_t permissions = 0666;

  // Compares all members, so a setting added here is checked by each row of the table; it must
  // then also be filled in Read and printed in PrintTo.
  bool operator==(const Settings&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it in failure messages,
// where it would otherwise print raw bytes. Permissions appear in octal, and the stream goes back
// to decimal afterwards.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{result " << s.result << ", ini " << s.iniFile << ", max " << s.maxThreads << ", watch "
      << s.watchMaxThreads << ", disable " << s.disableMaxThreads << ", trigger " << s.triggerTime << ", pause "
      << s.pauseTimeout << ", ports " << s.ports[0] << "/" << s.ports[1] << "/" << s.ports[2] << ", vsl [";
  for (const std::string& v : s.vsls) *os << "<" << v << ">";
  *os << "], alias " << s.alias << ", debug file " << s.debugFile << ", llog " << s.llogOptions << ", flags "
      << s.debugFlags << ", global " << s.globalRM << ", rm debug " << s.rmDebug << ", idle " << s.idleMs
      << ", cache " << s.runMapCache << ", permissions 0" << std::oct << s.permissions << std::dec << "}";
}

class Configuration : public vesptest::VespTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(env.homePath("config").c_str(), 0755));
    iniPath_ = env.homePath("config/vrn.ini");
  }

  // Reads the settings as start-up does; ini null: no configuration file.
  Settings Read(const std::optional<std::string>& ini, const std::string& commandLine) {
    // A row without a file must not find the one written for the row before it.
    unlink(iniPath_.c_str());
    if (ini) {
      EXPECT_TRUE(vesptest::writeFile(iniPath_, *ini));
    }
    // The order matters: the path has to be known before the file is read, and the command line
    // comes last so that it wins. The watch limit is derived in between, which is why
    // MaxThreads=10 with -m20 gives a maximum of 20 but a watch limit of 10.
    GetINIfile(commandLine.c_str(), szINIfile);
    Settings s;
    s.result = loadSettingsFromConfig();
    EXPECT_EQ(1, GetCommandLineFlags(commandLine.c_str()));
    // Closed and set to null so that the next reading starts without this file's handle; it can be
    // null already when no file was opened.
    if (ghProf != nullptr) {
      myClosePrivateProfile(ghProf);
      ghProf = nullptr;
    }
    s.iniFile = szINIfile;
    s.maxThreads = gnMaxThreads;
    s.watchMaxThreads = gnWatchMaxThreads;
    s.disableMaxThreads = gnDisableMaxThreads;
    s.triggerTime = gnTriggerTime;
    s.pauseTimeout = gdwPauseTimeout;
    s.ports[0] = portnoMP;
    s.ports[1] = portnoMonMP;
    s.ports[2] = portnoCtrlMP;
    for (uint32_t i = 0; i < nNumVSLs; ++i) s.vsls.push_back(pszVSL[i]);
    s.alias = szResNameCfgFile;
    s.debugFile = gszYarlDebugFile;
    s.llogOptions = gszLLogOptions;
    uint32_t* flags[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
    // gbDebug1 goes to bit 0, so -D13 sets bits 0 and 2, which makes 5.
    for (int i = 0; i < 6; ++i)
      if (*flags[i]) s.debugFlags |= 1u << i;
    s.globalRM = bglobalRM;
    s.rmDebug = bdebugResmgrConmgr;
    s.idleMs = dwInitPendingIdleMS;
    s.runMapCache = gbUseRunMapCache;
    s.permissions = logFilePermissions;
    return s;
  }

  // The expectation of a row: the defaults of a present, empty file.
  Settings Defaults() {
    // A row without a configuration file starts from these values too, so it has to set the result
    // to -1 and the cache back to 0 itself.
    Settings s;
    s.iniFile = iniPath_;
    s.runMapCache = 1;
    return s;
  }

  std::string iniPath_;
};

struct Row {
  const char* name;
  std::optional<std::string> ini;  // none: no configuration file
  std::string commandLine;
  // Changes just the settings the row is about; whatever it leaves alone must come out at its
  // default.
  std::function<void(Settings&)> expect;
};

// Numbers have a digit limit, and what follows it is read as a file name. -M12345 takes 1234 and
// leaves "5". -S1234567 takes 123456, which is above 65535 and refused, so the port stays 0 and
// "7" becomes a file. Any -S also clears the ports it does not give, so -S2300 turns the control
// port from 2224 to 0. For -D the digits 1 to 6 count and others are skipped: -d7a69 leaves 6,
// which is bit 5, or 32.
TEST_F(Configuration, FileAndCommandLineGiveTheSettings) {
  // Too long for the settings it is tried on. A refused value leaves the earlier one in place, so
  // /etc/a.cfg survives the long -C, and reading goes on with the next key or word.
  const std::string longName(300, 'n');
  const std::string home = env.homeDir();
  const std::vector<Row> rows = {
      {"empty file, no words", "", "", [](Settings&) {}},
      {"status port only", "", "-S2300 ", [](Settings& e) { e.ports[0] = 2300, e.ports[2] = 0; }},
      {"control port only", "", "-S,,2500 ", [](Settings& e) { e.ports[2] = 2500; }},
      {"all three ports", "", "-s1,2,3 ", [](Settings& e) { e.ports[0] = 1, e.ports[1] = 2, e.ports[2] = 3; }},
      {"-S alone zeroes the ports", "", "-S ", [](Settings& e) { e.ports[2] = 0; }},
      {"port above 65535 refused", "", "-S70000,2301 ",
       [](Settings& e) { e.ports[1] = 2301, e.ports[2] = 0; }},
      {"seventh port digit starts a file", "", "-S1234567 ",
       [](Settings& e) { e.ports[0] = 0, e.ports[2] = 0, e.vsls = {"7"}; }},
      {"-T clamps to 60", "", "-T75 ", [](Settings& e) { e.triggerTime = 60; }},
      {"file trigger time is not clamped", "[Launcher]\nTriggerTime=75\n", "",
       [](Settings& e) { e.triggerTime = 75; }},
      {"-T without digits still clamps", "[Launcher]\nTriggerTime=75\n", "-T ",
       [](Settings& e) { e.triggerTime = 60; }},
      {"-M takes four digits, the fifth names a file", "", "-M12345 ",
       [](Settings& e) { e.maxThreads = 1234, e.vsls = {"5"}; }},
      {"-P takes four digits", "", "-p123456 ", [](Settings& e) { e.pauseTimeout = 1234, e.vsls = {"56"}; }},
      {"-M without digits takes nothing", "", "-Mx ", [](Settings& e) { e.vsls = {"x"}; }},
      {"watch limit takes the file's maximum before -M", "[Launcher]\nMaxThreads=10\n", "-m20 ",
       [](Settings& e) { e.maxThreads = 20, e.watchMaxThreads = 10; }},
      {"watch limit 0 clears the disable flag", "[Launcher]\nDisableMaxThreads=1\n", "",
       [](Settings& e) { e.disableMaxThreads = 0; }},
      {"watch limit and disable flag from the file", "[Launcher]\nWatchMaxThreads=3\nDisableMaxThreads=1\n", "",
       [](Settings& e) { e.watchMaxThreads = 3, e.disableMaxThreads = 1; }},
      {"no file: defaults and derived watch limit", std::nullopt, "-M7 ",
       [](Settings& e) { e.result = -1, e.maxThreads = 7, e.runMapCache = 0; }},
      {"unknown letter starts a file", "", "-X ", [](Settings& e) { e.vsls = {"X"}; }},
      {"plain words name files", "", "a.vsl b.vsl ", [](Settings& e) { e.vsls = {"a.vsl", "b.vsl"}; }},
      {"doubled quotes", "", "'my ''odd'' name.vsl' ", [](Settings& e) { e.vsls = {"my 'odd' name.vsl"}; }},
      {"-D digits and file", "", "-D13=x.log ", [](Settings& e) { e.debugFlags = 5, e.debugFile = "/x.log"; }},
      {"-D skips other characters", "", "-d7a69 ", [](Settings& e) { e.debugFlags = 32; }},
      {"-D= stores the name behind a slash", "", "-D=x ", [](Settings& e) { e.debugFile = "/x"; }},
      {"-D with a quoted name", "", "-D2='a b' ", [](Settings& e) { e.debugFlags = 2, e.debugFile = "/a b"; }},
      {"-G", "", "-G ", [](Settings& e) { e.globalRM = 1; }},
      {"text after -G starts a file", "", "-Gx ", [](Settings& e) { e.globalRM = 1, e.vsls = {"x"}; }},
      {"-C takes the text after the letter", "", "-C=x ", [](Settings& e) { e.alias = "=x"; }},
      {"-C quoted replaces the file's alias file", "[Launcher]\nResourceCfgFile=/etc/a.cfg\n", "-C'/my dir/b' ",
       [](Settings& e) { e.alias = "/my dir/b"; }},
      {"-N without = is skipped", "", "-Nfile ", [](Settings&) {}},
      {"-L is no file name", "", "-LAB=x.log ", [](Settings&) {}},
      {"resource-manager debug stops at the first non-zero",
       "[Resource Manager]\nDebug0=0\nDebug1=0\nDebug2=5\nDebug3=7\n", "", [](Settings& e) { e.rmDebug = 5; }},
      {"idle time clamps to 10000", "[Launcher]\nInitPendingIdleMS=20000\n", "",
       [](Settings& e) { e.idleMs = 10000; }},
      {"idle time clamps as unsigned", "[Launcher]\nInitPendingIdleMS=-1\n", "",
       [](Settings& e) { e.idleMs = 10000; }},
      {"run-map cache -1 is off", "[Launcher]\nRunMapCacheMaxNum=-1\n", "", [](Settings& e) { e.runMapCache = 0; }},
      {"LauncherLog location without a slash lands in the home directory", "[Launcher]\nLauncherLog=AB=run.log\n",
       "", [home](Settings& e) { e.llogOptions = "AB=" + home + "/run.log"; }},
      {"LauncherLog location with a slash stays", "[Launcher]\nLauncherLog=ABC=/var/x.log\n", "",
       [](Settings& e) { e.llogOptions = "ABC=/var/x.log"; }},
      {"LauncherLog without a location", "[Launcher]\nLauncherLog=AB\n", "",
       [](Settings& e) { e.llogOptions = "AB"; }},
      {"over-long file value refused", "[Launcher]\nResourceCfgFile=" + longName + "\nDebugLog=/d.log\n",
       "", [](Settings& e) { e.debugFile = "/d.log"; }},
      {"over-long option value refused", "[Launcher]\nResourceCfgFile=/etc/a.cfg\n", "-C" + longName + " ",
       [](Settings& e) { e.alias = "/etc/a.cfg"; }},
      {"over-long file name refused", "", "a " + longName + " b",
       [](Settings& e) { e.vsls = {"a", "b"}; }},
  };
  // The rows share one process and nothing here resets the launcher's globals between them. Each
  // row therefore also checks that a reading clears what the last one set: after -S2300, the row
  // with -S,,2500 expects the status port back at 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings expected = Defaults();
    row.expect(expected);
    EXPECT_EQ(expected, Read(row.ini, row.commandLine));
  }
}

// The digits are read as octal and a mode below the floor is replaced by 0666, not raised to the
// floor. 0620 is accepted while 0617, one less, is not; "abc" has no octal digits and ends up at
// 0666 as well.
TEST_F(Configuration, LogFilePermissionsAreOctalWithAFloor) {
  const struct {
    const char* value;  // null: key absent
    uint64_t mode;
  } rows[] = {{"600", 0666}, {"640", 0640}, {nullptr, 0666}, {"0617", 0666}, {"620", 0620},
              {"abc", 0666}, {"777", 0777}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value != nullptr ? row.value : "absent");
    // The section is present in each row, so the null row tests a missing key and not a missing
    // section.
    std::string ini = "[Launcher]\n";
    if (row.value != nullptr) ini += std::string("LogFilePermissions=") + row.value + "\n";
    EXPECT_EQ(row.mode, Read(ini, "").permissions);
  }
}

TEST_F(Configuration, ConfigurationPathComesFromMinusN) {
  const std::string other = env.homePath("other.ini");
  ASSERT_TRUE(vesptest::writeFile(other, "[Launcher]\nMaxThreads=9\n"));
  const struct {
    std::string commandLine;
    std::string path;
  } rows[] = {
      {"x.vsl -N=" + other + " ", other},
      {"-n=" + other + " ", other},
      {"-n=/nowhere.ini -N=" + other + " ", other},  // "-N=" is looked for first
      {"-N='" + env.homePath("it''s.ini") + "' ", env.homePath("it's.ini")},
      {"-N=" + std::string(300, 'p') + " ", iniPath_},  // too long: the default path
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.commandLine);
    EXPECT_EQ(row.path, Read("", row.commandLine).iniFile);
  }
  // The file at the default path is empty here, so 9 can come only from the file named by -N.
  EXPECT_EQ(9u, Read("", "-N=" + other + " ").maxThreads);
}

// Calls loadSettingsFromConfig directly, without the path lookup in Read, and checks both the -1
// and the exact text on standard output. The capture has to start before the call to hold that
// text.
TEST_F(Configuration, MissingHomeDirectoryIsReportedOnTheConsole) {
  unsetenv("VRN_HOME_DIR");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, loadSettingsFromConfig());
  EXPECT_EQ("Fatal error: VRN_HOME_DIR not set\n", testing::internal::GetCapturedStdout());
}

}  // namespace
