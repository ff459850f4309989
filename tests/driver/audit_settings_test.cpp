// Settings sections of the map audit document, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../../driver/audit_sections.h"
#include "platform/adpt.h"
#include "cardrunstate.h"
#include "maprun.h"
#include "vesptest.h"

namespace {

// Finds the golden directory beside this source by cutting __FILE__ at its last slash, so the path
// the compiler was given must still resolve when the test runs.
std::string golden(const char* name) {
  std::string here = __FILE__;
  return vesptest::readFile(here.substr(0, here.rfind('/')) + "/golden/" + name);
}

// The sink's callback: target is the string to extend. It goes by length, so the pieces need no
// terminator.
void collect(void* target, const char* text, uint32_t length) {
  static_cast<std::string*>(target)->append(text, length);
}

// A run record of zero bytes with a sink that collects the written text. The sink keeps the
// address of out and a buffer inside the record, so an object of this type must stay where it was
// built.
struct SettingsRun {
  std::unique_ptr<MAPSTORUN> run{new MAPSTORUN()};
  std::string out;
  AuditSink sink{collect, &out, nullptr, 0};
  SettingsRun() {
    memset(run.get(), 0, sizeof(MAPSTORUN));
    sink.scratch = run->szWork2;
    sink.scratchSize = sizeof run->szWork2;
  }
  MAPSTORUN* operator->() { return run.get(); }
  std::string mapSettings() {
    // Emptied first, so that a second call on the same record returns only the second document.
    out.clear();
    AuditWriteMapSettings(&sink, run.get());
    return out;
  }
};

TEST(AuditSettings, MapSettingsOfAFileAudit) {
  SettingsRun r;
  r->nExecSummaryLevel = 1;
  r->dwDataAuditLevel = 0x10002;
  r->nBurstLogLevel = 3;
  r->nMapSettingsLevel = 5;
  r->nDataSettingsLevel = 2;
  r->bAppendAudit = 1;
  r->exeOpts.bAuditInMapDir = 1;
  r->exeOpts.bUniqueAudit = 1;
  strcpy(r->szAuditFile, "/data/maps/audit/orders.log");
  char display[] = "ALIAS_DIR/orders.log";
  r->pszAuditPathText = display;
  r->opts.bTraceBits = 5;
  r->opts.dwTraceLast = 7;
  r->exeOpts.bDefaultTraceName = 1;
  strcpy(r->szTraceFile, "/data/trace/orders.vtr");
  r->bUniqueWork = 1;
  r->exeOpts.bWorkInMapDir = 1;
  strcpy(r->szWorkPrefix, "/data/maps/orders_Ves123_1.");
  r->opts.dwPageSize = 65536;
  r->opts.wPageCount = 8;
  r->opts.wCentury = 1950;
  r->exeOpts.bValidationApplies = 1;
  r->opts.wValidateFirstError = 1;
  r->opts.bValidationIgnore = 2;
  r->exeOpts.bRetryOn = 1;
  r->nRetryCount = 3;
  r->nRetryInterval = 10;
  r->exeOpts.bBurstRestart = 1;
  r->exeOpts.wBurstRestart = 3;
  // Bits 0 and 6 lie in the low half, 17, 22 and 23 in the high half. With sixteen bits between
  // the halves, warning 0 has only its low bit, 1 and 7 only their high bit, and 6 has both.
  r->dwWarningMask = (1u << 0) | (1u << 17) | (1u << 6) | (1u << 22) | (1u << 23);
  EXPECT_EQ(r.mapSettings(), golden("map_settings_file.txt"));
}

TEST(AuditSettings, MapSettingsOfAMemoryAuditWithEverythingOff) {
  SettingsRun r;
  r->nMapSettingsLevel = 1;
  r->bAuditInMemory = 1;
  r->bWorkInMemory = 1;
  r->opts.dwPageSize = 1024 * 1024;
  r->exeOpts.bBurstRestart = 1;
  r->exeOpts.dwWarnings = 1;
  r->dwWarningMask = 0xff0000;
  EXPECT_EQ(r.mapSettings(), golden("map_settings_memory.txt"));
}

TEST(AuditSettings, TraceDetailsAndWorkFileActions) {
  SettingsRun r;
  r->opts.bTraceBits = 3;
  // Only the input trace names a card. The output trace has none set, so it is expected with
  // detail type All.
  r->opts.wTraceInput = 2;
  r->opts.dwTraceFirst = 4;
  // The directory is taken from the prefix up to its last slash: "/work/orders." gives /work.
  strcpy(r->szWorkPrefix, "/work/orders.");
  r->bDeleteWork = 1;
  std::string s = r.mapSettings();
  EXPECT_NE(s.find("   <InputTrace switch=\"ON\">\n      <Detail type=\"Card\">\n         <CardNumber>2</CardNumber>\n"
                   "      </Detail>\n   </InputTrace>\n"),
            std::string::npos);
  EXPECT_NE(s.find("   <OutputTrace switch=\"ON\">\n      <Detail type=\"All\">\n      </Detail>\n   </OutputTrace>\n"),
            std::string::npos);
  EXPECT_NE(s.find("<Location type=\"File\" action=\"Delete\">\n      <Directory type=\"Custom\">/work</Directory>\n"
                   "      <FileName type=\"Default\" prefix=\"MapName\"></FileName>"),
            std::string::npos);
  r->bDeleteWork = 0;
  char workText[] = "WORKALIAS";
  // The display text now stands in for the directory cut from the prefix, which itself is
  // unchanged.
  r->pszWorkDirText = workText;
  s = r.mapSettings();
  EXPECT_NE(s.find("action=\"Create\">\n      <Directory type=\"Custom\">WORKALIAS</Directory>"), std::string::npos);
}

TEST(AuditSettings, EveryWarningActionByMask) {
  struct Case {
    // Low bits alone give Fail and high bits alone give Ignore. With bits in both halves, as in
    // 0x10001 and 0xff00ff, or in neither, the action stays Warn.
    uint32_t mask;
    const char* action;
  } cases[] = {{0xff, "Fail"}, {0xff0000, "Ignore"}, {0x10001, "Warn"}, {0, "Warn"}, {0xff00ff, "Warn"}};
  for (const Case& c : cases) {
    SettingsRun r;
    r->exeOpts.dwWarnings = 1;
    r->dwWarningMask = c.mask;
    std::string want = std::string("<Warnings type=\"Every\" action=\"") + c.action + "\"></Warnings>\n\n";
    EXPECT_NE(r.mapSettings().find(want), std::string::npos) << c.mask;
  }
}

TEST(AuditSettings, LongDisplayTextsAreCutToTheirBuffers) {
  SettingsRun r;
  // One text serves both the audit path and the work directory. Its parts are far longer than the
  // 303 and 111 characters expected to survive.
  std::string longText = std::string(5000, 'a') + "/" + std::string(3000, 'b');
  r->pszAuditPathText = longText.data();
  r->pszWorkDirText = longText.data();
  std::string s = r.mapSettings();
  EXPECT_NE(s.find("<Directory type=\"Custom\">" + std::string(303, 'a') + "</Directory>"), std::string::npos);
  EXPECT_NE(s.find(">" + std::string(111, 'b') + "</FileName>"), std::string::npos);
  // The limit is 7000 characters, while the text alone has 5000 + 1 + 3000 = 8001, so even one
  // uncut copy would fail here.
  EXPECT_LT(s.size(), 2u * 2500u + 2000u);
  // The closing tag and its line feed are 15 characters: the cuts must not cost the document its
  // end.
  EXPECT_EQ(s.substr(s.size() - 15), "</MapSettings>\n");
}

// DataSettings: two inputs and an output with the adapter names of the
// adapter framework.
TEST(AuditSettings, DataSettingsOfThreeCards) {
  SettingsRun r;
  // The test owns both arrays and frees them at the end; the run record only points at them.
  // Inputs come first, so with nInputCards at 2 the third entry is output card 1.
  CARDINFO* cards = static_cast<CARDINFO*>(calloc(3, sizeof(CARDINFO)));
  CardRunState* states = static_cast<CardRunState*>(calloc(3, sizeof(CardRunState)));
  r->opts.pCardInfo = cards;
  r->opts.dwCardCount = 3;
  r->pCardState = states;
  r->nInputCards = 2;

  char aliasCommand[] = "ALIAS:in1";
  CardDisplayPair pair = {aliasCommand, nullptr};
  cards[0].bFlags = CARD_FLAG_INPUT | CARD_FLAG_REUSE_WORK;
  cards[0].wAdapterType = ADAPTER_FILE;
  strcpy(cards[0].szCommand, "/in/in1.txt");
  strcpy(cards[0].szBackupPath, "/backup/in1.bak");
  cards[0].pDisplay = &pair;
  states[0].bBurst = 1;
  states[0].wBackup = BACKUP_ON_ERROR;
  // Differs from wBackup on purpose: after the settings are written, wBackup is expected to hold
  // this saved value.
  states[0].wSavedBackup = BACKUP_ALWAYS | BACKUP_APPEND;
  states[0].wAction = ACTION_DELETE;
  states[0].bRollback = 1;
  states[0].wScope = SCOPE_BURST;
  states[0].nRetryCount = 3;

  cards[1].bFlags = CARD_FLAG_INPUT;
  cards[1].wAdapterType = ADAPTER_ECHO;
  strcpy(cards[1].szCommand, "echo data");
  states[1].wAction = ACTION_DELETE_EMPTY;
  states[1].wScope = SCOPE_CARD;
  states[1].bWarningFails = 1;
  states[1].nRetryCount = 2;
  states[1].nRetryInterval = 5;

  cards[2].wAdapterType = ADAPTER_FILE;
  strcpy(cards[2].szCommand, "/out/o1.txt");
  states[2].wBackup = BACKUP_ALWAYS;  // no backup path: OFF
  states[2].wAction = ACTION_APPEND;
  states[2].wScope = 7;

  char fileName[50] = "";
  char echoName[50] = "";
  GetAdptString(fileName, ADAPTER_FILE, 0, 50, nullptr);
  GetAdptString(echoName, ADAPTER_ECHO, 0, 50, nullptr);
  std::string want = golden("data_settings.txt");
  // The adapter names come from the framework, so the golden file holds marks for them. Each pass
  // replaces one mark until none is found, which ends only because no name contains its own mark.
  for (auto [mark, name] : {std::pair{"@FILE@", fileName}, std::pair{"@ECHO@", echoName}})
    for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, strlen(mark), name);

  AuditWriteDataSettings(&r.sink, r.run.get());
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(states[0].wBackup, BACKUP_ALWAYS | BACKUP_APPEND);
  free(cards);
  free(states);
}

} // namespace
