// The message bundle: every key of the bundle source resolves, carries
// exactly the printf directives its callers pass, and the library's calls
// behave at their edges.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/kovaicu.h"

namespace {

// Keys whose callers format the text, with the conversions they pass in
// order ("%s%d" for a string then an int). Every other key is printed or
// appended to as it stands and must carry no directive at all.
// Add a row here when a caller formats a key's text.
const std::map<std::string, std::string> kDirectives = {
    // The launcher report file.
    {"LnchLogVersion", "%s"},
    {"LnchLogStarted", "%s"},
    {"LnchLogComputer", "%s"},
    {"LnchLogLogging", "%s"},
    {"LnchLogCfgTime", "%s"},
    {"LnchLogWatch", "%d"},
    {"LnchLogVSLFile", "%s"},
    {"LnchLogSystem", "%s"},
    {"LnchLogComponent", "%s"},
    {"LnchLogMapName", "%s"},
    {"LnchLogPriority", "%s"},
    {"LnchLogMapDelay", "%s"},
    {"LnchLogPendingExp", "%s"},
    {"LnchLogMapRetries", "%s"},
    {"LnchLogPaging", "%s"},
    {"LnchLogTrace", "%s"},
    {"LnchLogValidation", "%s"},
    {"LnchLogStopOnFirst", "%s"},
    {"LnchLogWorkArea", "%s"},
    {"LnchLogMaxInst", "%d"},
    {"LnchLogInitHigh", "%d"},
    {"LnchLogInitLow", "%d"},
    {"LnchLogEverySec", "%u%u"},
    {"LnchLogTimeAfter", "%d%d%d"},
    {"LnchLogTimeTrigger", "%s"},
    {"LnchLogTimeTriggerStart", "%s%s"},
    {"LnchLogTimeTriggerOmit", "%s"},
    {"LnchLogInInputTrig", "%d"},
    {"LnchLogInInput", "%d"},
    {"LnchLogOutOutput", "%d"},
    {"LnchLogRollback", "%s"},
    {"LnchLogDelete", "%s"},
    {"LnchLogReuseWF", "%s"},
    {"LnchLogAppend", "%s"},
    {"LnchLogRetries", "%s"},
    {"LnchLogAuditFile", "%s"},
    {"LnchLogBurstData", "%s"},
    {"LnchLogBurstExecution", "%s"},
    {"LnchLogSummaryExe", "%s"},
    {"LnchLogDataSettings", "%s"},
    {"LnchLogMapSettings", "%s"},
    {"LnchLogStartupState", "%s"},
    {"LnchLogStartupCardCount", "%s"},
    {"LnchLogStartupNoINI", "%s"},
    {"LnchLogUnknownPath", "%d%s"},
    {"LnchLogMapStartTime", "%s"},
    {"LnchLogStartInstance", "%u"},
    {"LnchLogRunTime", "%s"},
    {"LnchLogMapReturn", "%d%s"},
    {"LnchLogMapInput", "%u%s%s"},
    {"LnchLogMapOutput", "%u%s%s"},
    {"LnchLogMapAudit", "%s"},
    {"LnchLogUpTime", "%s"},
    {"LnchLogTotalMaps", "%u"},
    {"LnchLogFailures", "%u"},
    {"LnchLogSuccessTime", "%s"},
    {"StatusInOutHour", "%u%u%u%u%d%d%d%s"},
    {"StatusInOutMin", "%u%u%u%u%d%d%s"},
    {"ListCardInformation", "%s"},
    {"ListColumn", "%s%s"},
    {"ListTHeader", "%s"},
    {"TaskbenchVersion", "%s%s%s"},
    {"MapCompletedSec", "%d%s%s"},
    {"MapFailedWarningSec", "%d%s%s"},
    {"MapCouldNotCompleteSec", "%d%s%s"},
};

// Keys every build of the bundle must hold (the status and message codes and
// the environment refusals); the bundle may hold more.
const char* const kRequired[] = {
    "ErrorEnvVespDebug", "ErrorEnvFileLock", "ErrorTmpDir", "ErrorHomeDir",
    "MapCompleted", "MapUserAborted", "MapNoMemory", "MapOpenMapFailed", "MapReadMapFailed",
    "MapReadInputFailed", "MapBadVmh", "MapBadCardNo", "MapInputInvalid", "MapOpenOutputFailed",
    "MapInternalError", "MapBuildOutputFailed", "MapOpenInputFailed", "MapOpenWorkFailed",
    "MapOutputInvalid", "MapWrongCompiler", "MapDiskWriteError", "MapDiskReadError",
    "MapPageUseCtError", "MapNoOptions", "MapReopenFailed", "MapInputNoConsumed",
    "MapPageSizeTooSmall", "MapCantReuseWorkFile", "MapDatabaseError", "MapFileAttributeError",
    "MapOutputInErrorWarn", "MapOutContainsErrWarn", "MapInContainsErrWarn",
    "MapUnknownInOutWarn", "MapFailFunction", "MapNeedJapanese", "MapBadMih", "MapMihInUse",
    "MapNeedMorePagesW", "MapNeedMorePagesE", "MapOpenScratchFailed", "MapCardOverrideBad",
    "MapIoInitFailure", "MapOpenAuditFail", "MapNoCmdLine", "MapRecursiveCmdFile",
    "MapBadCmdLine", "MapBadCmdLineW", "MapBadCmdLineB", "MapBadCmdLineR", "MapBadCmdLineA",
    "MapBadCmdLineP", "MapBadCmdLineY", "MapBadCmdLineT", "MapBadCmdLineG", "MapBadCmdLineI",
    "MapEchoSizeInvalid", "MapInputAdptInvalid", "MapBadCmdLineO", "MapOutputAdptInvalid",
    "MapCmdLineMemFail", "MapBadCmdLineD", "MapBadCmdLineF", "MapResourceMgrFail",
    "MapBadCmdLineZ", "MapInputAdptFail", "MapOutputAdptFail", "MapInvalidMapName", "MapIdle",
    "MapRunning", "MapUnknownError",
    "IoMemAllocErr", "IoNoMemStreamErr", "IoOpenBatchErr", "IoReadBatchErr", "IoInvCmdLineErr",
    "IoExecCmdErr", "IoInvMapDirErr", "IoMapOpenErr", "IoTempNameErr", "IoCreateTempFileErr",
    "IoOpenTempFileErr", "IoReadTempErr", "IoWriteTempErr", "IoCreateComFileErr",
    "IoReadComErr", "IoExecComErr", "IoOpenExitErr", "IoReadExitErr", "IoOpenPipeErr",
    "IoPipeCloseErr", "IoCreateCmFileErr", "IoWriteCmFileErr", "IoExecCmFileErr",
    "IoRedirIoFileErr", "IoRedirIoScreenErr", "IoProcessTmpErr", "IoInaccessibleErr",
    "IoRenameTmpErr", "IoSearchTmpErr", "IoInputAccessErr", "IoShadowErr", "IoAdapterErr",
    "IoShmInitErr", "IoSemErr", "IoShmRemoveErr", "IoUnknownSrcErr", "IoInvExitParmErr",
    "IoWriteShmidErr", "IoReadShmidErr", "IoEmptyShmidErr", "IoGetCwdErr", "IoPathToLongErr",
    "IoShmAddIdErr", "IoOverrideCardsErr", "IoAddRunentryErr", "IoShmUpdFile", "IoShmCoreDump",
    "IoUidFiles", "IoOshmGetLock", "IoOshmRelLock", "IoCshmGetLock", "IoCshmRelLock",
    "IoCshmGenErr", "IoOpenShmidErr", "IoShmVerErr", "IoShmUpdErr", "IoOpenPidErr",
    "IoOpenInfoErr", "IoOpenSemErr", "IoOpenMutexErr", "IoIpcSetupErr", "IoSigHandlerErr",
    "IoNoMapsErr", "IoEnvDebugErr", "IoEnvFileLockErr", "IoEnvTmpDirErr", "IoEnvHomeDirErr",
    "IoShmCreateErr", "IoShmAttachErr", "IoShmDetachErr", "IoShmCleanErr", "IoShmCorrErr",
    "IoShmDeleteErr", "IoShmStatErr", "IoShmInvUsrErr", "IoPidUpdErr", "IoPidReadErr",
    "IoInitializeApiErr", "IoUpdateShmUid", "IoUPdShmUid", "IoVespShmErr", "IoInvShmIdErr",
    "IoInvUidErr", "IoOldShmCleanErr", "IoOpenDebugErr", "IoOpenDebug5Err", "IoKeyCreateErr",
    "IoOpenEventErr", "IoInitTableErr", "IoUnknownErr",
};

// Climbs two levels from this source file's folder to the project root, so __FILE__ must hold a
// path that still resolves when the test runs.
std::filesystem::path bundleSource() {
  return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "platform" / "kovaicu" /
         "kovares" / "root.txt";
}

// The keys of the bundle source, in order (one "Key { "text" }" per line).
std::vector<std::string> sourceKeys() {
  // A source that cannot be opened gives an empty list and no error here. The minimum key count in
  // EveryKeyResolvesWithTheDirectivesOfItsCallers is what catches that.
  std::ifstream in(bundleSource());
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos) continue;
    size_t end = at;
    while (end < line.size() && (isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
      ++end;
    // The line starts with something other than a key character, such as a closing brace or a
    // comment, so it names no key.
    if (end == at) continue;
    size_t brace = line.find_first_not_of(" \t", end);
    if (brace == std::string::npos || line[brace] != '{') continue;
    size_t quote = line.find_first_not_of(" \t", brace + 1);
    // The line is known to hold a non-blank character, so last is a valid index. Skipping the
    // carriage return lets lines with CRLF endings match too.
    size_t last = line.find_last_not_of(" \t\r");
    // The text must open and close on the key's own line. A line that only opens a table, such as
    // "name {", has nothing after the brace, so quote is npos and the line is skipped.
    if (quote == std::string::npos || line[quote] != '"' || line[last] != '}') continue;
    keys.push_back(line.substr(at, end - at));
  }
  return keys;
}

// The conversions of a printf format, e.g. "%-5s and %ld" -> "%s%ld"; a "%"
// that starts no conversion shows as "<stray %>".
std::string directives(const std::string& text) {
  // Flags, width and precision are stepped over because they do not change which argument printf
  // takes. The length and the conversion letter do, so they are kept.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    // Moves to the second percent sign, and the loop then steps past it. Otherwise the second half
    // of "%%d" would be taken for the start of "%d".
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    while (j < text.size() && strchr("-+ #0", text[j])) ++j;
    while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == '*')) ++j;
    if (j < text.size() && text[j] == '.') {
      ++j;
      while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == '*'))
        ++j;
    }
    // The two-letter lengths are tried before the one-letter ones. With "h" first, "%hhd" would
    // leave an h where the conversion letter should be and be reported as stray.
    std::string length;
    for (const char* l : {"hh", "ll", "h", "l", "L", "z", "j", "t"}) {
      // When the text ends here, j equals its size. compare accepts that position and matches
      // nothing, so no bounds check is needed.
      if (text.compare(j, strlen(l), l) == 0) {
        length = l;
        j += strlen(l);
        break;
      }
    }
    if (j < text.size() && strchr("diouxXeEfFgGaAcspn", text[j])) {
      out += "%" + length + text[j];
      i = j;
    } else {
      // i stays on the percent sign, so the scan goes on with the very next character and later
      // conversions are still found: "%q%d" gives "<stray %>%d".
      out += "<stray %>";
    }
  }
  return out;
}

// ---- Keys the sources read ----

// The project's source text with its comments blanked (string and character
// literals kept as they are).
std::string withoutComments(const std::string& text) {
  // Characters are overwritten and never removed, so the result has the length of the input and
  // every position stays the same.
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    // Literals are stepped over whole, with a backslash skipping the character after it. This
    // keeps two slashes inside a string from being taken for a comment that blanks the rest of the
    // line.
    if (c == '"' || c == '\'') {
      for (++i; i < out.size() && out[i] != c; ++i)
        if (out[i] == '\\') ++i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      // A block comment that is never closed runs to the end of the text. Newlines inside a
      // comment are kept.
      size_t end = out.find("*/", i + 2);
      end = end == std::string::npos ? out.size() : end + 2;
      for (; i < end; ++i)
        if (out[i] != '\n') out[i] = ' ';
      // i now stands just behind the comment and the outer loop will add one. Stepping back makes
      // sure that the character right after the comment is looked at, as it may open a literal.
      --i;
    }
  }
  return out;
}

// A key has at least two characters, starts with a capital and goes on with letters, digits or
// underscores. "ListInput" passes, while "%s", "a.txt" and "X" do not.
bool keyShaped(const std::string& s) {
  if (s.size() < 2 || !isupper(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// The key-shaped string literals of a piece of code.
void literalKeys(const std::string& code, const std::string& where, std::map<std::string, std::string>* keys) {
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '"') continue;
    size_t end = code.find('"', i + 1);
    if (end == std::string::npos) return;
    std::string literal = code.substr(i + 1, end - i - 1);
    // emplace leaves an existing entry alone, so a key read in several files is reported with the
    // first file it was found in.
    if (keyShaped(literal)) keys->emplace(literal, where);
    // Continues from the closing quote, so that it is not taken for the opening of another
    // literal.
    i = end;
  }
}

// The top-level arguments of the call whose "(" is at open.
std::vector<std::string> callArguments(const std::string& code, size_t open) {
  // Starts with one empty argument, so a call with empty parentheses returns one empty string and
  // not an empty list.
  std::vector<std::string> args(1);
  int depth = 0;
  for (size_t i = open + 1; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"' || c == '\'') {
      // Literals are copied whole, quotes included, so commas and brackets inside them neither
      // split an argument nor change the depth.
      size_t start = i;
      for (++i; i < code.size() && code[i] != c; ++i)
        if (code[i] == '\\') ++i;
      args.back() += code.substr(start, i - start + 1);
      continue;
    }
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') {
      // A closing bracket at depth 0 is the one that ends the call itself.
      if (depth == 0) return args;
      --depth;
    }
    // Only commas outside nested brackets split: for "(a, g(b, c), d)" the result is "a", " g(b,
    // c)" and " d", with the leading blanks kept.
    if (c == ',' && depth == 0) {
      args.emplace_back();
      continue;
    }
    args.back() += c;
  }
  // Reached only when the call's bracket is never closed. What was collected up to the end of the
  // text is returned.
  return args;
}

// Every resource key the sources read: literal keys passed to the calls
// that look a key up (and to the helpers that pass theirs on), keys chosen
// into a variable named key, and the key tables (names ending in Key, Keys
// or Unknown). Key -> the file it was found in.
std::map<std::string, std::string> keysReadBySources() {
  // The number is the zero-based position of the argument that holds the key. A new helper that
  // passes a key on needs a row here, or the literals given to it are not collected by this route.
  const std::map<std::string, size_t> keyArgument = {
      {"GetStringFromResource", 1}, {"kovaICU_getCharString", 1}, {"setMessage", 1},
      {"FormatKey", 0},             {"KeyText", 0},               {"refuse", 1},
  };
  std::map<std::string, std::string> keys;
  const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path() / ".." / "..";
  for (const char* folder : {"services", "driver", "launcher", "adapters"}) {
    // The directory iterator throws on a folder that does not exist, so a missing one is skipped
    // first.
    if (!std::filesystem::exists(root / folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Comments go first, so that a key in a commented-out call does not count as read.
      code = withoutComments(code);
      const std::string where = entry.path().filename().string();
      for (size_t i = 0; i < code.size(); ++i) {
        if (!isalpha(static_cast<unsigned char>(code[i])) && code[i] != '_') continue;
        size_t end = i;
        while (end < code.size() && (isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) ++end;
        const std::string word = code.substr(i, end - i);
        // Whole words are skipped at the end of the loop, so this is false only for letters that
        // follow a digit, such as the "x10" in "0x10".
        const bool startsWord = i == 0 || !(isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_');
        size_t next = code.find_first_not_of(" \t\n", end);
        if (startsWord && next != std::string::npos) {
          auto fn = keyArgument.find(word);
          // The name counts only when an opening bracket follows it. The call's other arguments
          // are not searched, so a key-shaped literal among them is not collected from this call.
          if (fn != keyArgument.end() && code[next] == '(') {
            std::vector<std::string> args = callArguments(code, next);
            if (fn->second < args.size()) literalKeys(args[fn->second], where, &keys);
          }
          // The size check shuts out the bare word "Key", which would otherwise match its own
          // suffix.
          const bool table = word.size() > 3 && (word.ends_with("Key") || word.ends_with("Keys") ||
                                                 word.ends_with("Unknown"));
          // A following bracket means a function, such as FormatKey, whose name ends like a
          // table's.
          if ((word == "key" || table) && code[next] != '(') {
            // The first of these characters tells an assignment from a mere use. In "key = ok ?
            // "A1" : "B1";" it is the equals sign, while in "f(key, n)" it is the comma. A second
            // equals sign right after the first marks a comparison, which is left out.
            size_t assign = code.find_first_of("=;(),", end);
            if (assign != std::string::npos && code[assign] == '=' && code[assign + 1] != '=') {
              // Takes everything up to the semicolon, so both branches of a conditional and every
              // row of a table initializer are searched.
              size_t stop = code.find(';', assign);
              literalKeys(code.substr(assign, stop - assign), where, &keys);
            }
          }
        }
        // Only the word itself is skipped. The arguments of a call are scanned again in their
        // turn, which is how a lookup nested inside another call is found.
        i = end - 1;
      }
    }
  }
  return keys;
}

TEST(BundleKeys, EveryKeyTheSourcesReadIsInTheBundle) {
  std::vector<std::string> listed = sourceKeys();
  const std::set<std::string> bundle(listed.begin(), listed.end());
  const std::map<std::string, std::string> read = keysReadBySources();
  // The collector must see each way the sources name a key.
  for (const char* known : {"AdptShadowRenameFail", "AdptCantAccessFile", "AdptMemError", "AdptSuccess",
                            "MapCompleted", "IoUnknownErr", "IoShmUpdFile", "ErrorTmpDir", "ListInput",
                            "StatusInOutHour", "MapCouldNotCompleteSec", "DataWrittenSuccessfully"})
    EXPECT_TRUE(read.count(known)) << known << " not found in the sources";
  // This loop would pass without checking anything if the collector found no keys, which is why
  // the known keys above are demanded first.
  for (const auto& [key, where] : read) EXPECT_TRUE(bundle.count(key)) << key << " (read in " << where << ")";
}

// Opens the bundle anew for each test and closes it afterwards, so no test depends on a handle
// that another one used.
class Bundle : public ::testing::Test {
protected:
  void SetUp() override {
    int error = -1;
    h = kovaICU_openResource("kovares", "kovares_dat", "", &error);
    ASSERT_EQ(KOVAICU_OK, error);
    ASSERT_NE(nullptr, h);
  }
  void TearDown() override {
    int error = -1;
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (h) {
      EXPECT_EQ(0, kovaICU_closeResource(h, &error));
    }
  }
  // Returns an empty string for a missing key. A text that does not fit the buffer comes back cut,
  // with the overflow reported through error, so callers that need the whole text must check it.
  std::string text(const std::string& key, int* error) {
    char buf[2000];
    // size goes in as the buffer's capacity and comes back as the text's length, so it has to be
    // set again before every call.
    int size = sizeof buf;
    kovaICU_getCharString(h, key.c_str(), buf, &size, error);
    return buf;
  }
  KOVAICU_HANDLE h = nullptr;
};

TEST_F(Bundle, EveryKeyResolvesWithTheDirectivesOfItsCallers) {
  std::vector<std::string> keys = sourceKeys();
  // Guards against a source file that was not found or not understood, since the loop below would
  // pass with an empty list. The bound is a floor and need not follow each added key.
  ASSERT_GT(keys.size(), 150u);
  std::set<std::string> seen;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // The bundle lookup returns one text per key, so a repeated key can only be noticed in the
    // source list.
    EXPECT_TRUE(seen.insert(key).second) << "key listed twice";
    int error = -1;
    std::string t = text(key, &error);
    EXPECT_EQ(KOVAICU_OK, error);
    EXPECT_FALSE(t.empty());
    auto row = kDirectives.find(key);
    // The order counts as well as the kind. If an edited text swapped "%d%s%s" to "%s%d%s", the
    // caller's printf would read an int as a pointer. A key without a row in the table is compared
    // with the empty string.
    EXPECT_EQ(row == kDirectives.end() ? "" : row->second, directives(t)) << t;
  }
  // The reverse check: a row or a required name whose key has left the source fails here, where
  // the loop over the source keys could not notice it.
  for (const auto& [key, d] : kDirectives) EXPECT_TRUE(seen.count(key)) << key;
  for (const char* key : kRequired) EXPECT_TRUE(seen.count(key)) << key;
}

TEST_F(Bundle, LookupEdges) {
  int error = 0;
  char buf[16];
  // Filling the buffer first means that the empty string checked below must have been written by
  // the call.
  memset(buf, 'x', sizeof buf);
  int size = sizeof buf;
  EXPECT_EQ(buf, kovaICU_getCharString(h, "NoSuchKey", buf, &size, &error));
  EXPECT_EQ(KOVAICU_MISSING_RESOURCE, error);
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, size);

  // A cut text stays terminated and reports its full length.
  std::string full = text("MapCompleted", &error);
  // Makes sure that the text is longer than the small buffer, so that the next call really has to
  // cut it.
  ASSERT_GT(full.size(), 10u);
  char small[6];
  size = sizeof small;
  kovaICU_getCharString(h, "MapCompleted", small, &size, &error);
  EXPECT_EQ(KOVAICU_BUFFER_OVERFLOW, error);
  // Six bytes hold five characters and the terminator.
  EXPECT_EQ(full.substr(0, 5), small);
  // The reported length leaves out the terminator, so a caller that wants to try again needs a
  // buffer of size + 1.
  EXPECT_EQ(static_cast<int>(full.size()), size);

  // A capacity of zero has no room even for the terminator and is refused as a bad argument, not
  // reported as an overflow.
  size = 0;
  kovaICU_getCharString(h, "MapCompleted", small, &size, &error);
  EXPECT_EQ(KOVAICU_ILLEGAL_ARGUMENT, error);
  size = sizeof buf;
  kovaICU_getCharString(nullptr, "MapCompleted", buf, &size, &error);
  EXPECT_EQ(KOVAICU_ILLEGAL_ARGUMENT, error);
  EXPECT_STREQ("", buf);
}

TEST(BundleOpen, MissingBundleAndDataOverride) {
  int error = 0;
  EXPECT_EQ(nullptr, kovaICU_openResource("nosuchbundle", "x_dat", "", &error));
  EXPECT_EQ(KOVAICU_MISSING_RESOURCE, error);
  // A name with path parts is an illegal argument, which is a different answer from the one for a
  // plain name that is not found.
  EXPECT_EQ(nullptr, kovaICU_openResource("../kovares", "x_dat", "", &error));
  EXPECT_EQ(KOVAICU_ILLEGAL_ARGUMENT, error);
  EXPECT_EQ(-1, kovaICU_closeResource(nullptr, &error));
  // KOVAICU_DATA names another data directory.
  setenv("KOVAICU_DATA", "/nonexistent-kovaicu-dir", 1);
  // The variable takes effect at this open, although other opens may have succeeded earlier in the
  // same process.
  EXPECT_EQ(nullptr, kovaICU_openResource("kovares", "kovares_dat", "", &error));
  EXPECT_NE(KOVAICU_OK, error);
  // Has to be undone before the next open, which needs the real data. The checks above are
  // EXPECTs, so a failure there still reaches this line.
  unsetenv("KOVAICU_DATA");
  // An unknown locale falls back to the root texts.
  KOVAICU_HANDLE h = kovaICU_openResource("kovares", "kovares_dat", "fr_FR", &error);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(KOVAICU_OK, error);
  kovaICU_closeResource(h, &error);
}

// Tests the helper itself, because the check of each text against the table is only as good as
// this parser.
TEST(DirectiveParser, FindsConversions) {
  EXPECT_EQ("", directives("100%% done"));
  // In "%-5s" the minus is a flag and the 5 a width, and in "%03d" the 0 is a flag and the 3 a
  // width. All are dropped, while the l of "%ld" stays.
  EXPECT_EQ("%s%ld%d", directives("%-5s x %ld y %03d"));
  // The percent sign is the last character, so no conversion letter can follow it.
  EXPECT_EQ("<stray %>", directives("ends at 50%"));
  EXPECT_EQ("%o", directives("50 % off")); // printf reads "% o" as a conversion
}

} // namespace
