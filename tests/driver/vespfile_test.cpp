// Card overrides and shadow files: override matching and merging, the card
// run states derived from the cards, backup and shadow names, the shadow copy
// of an input, and the refusal of names that do not fit their fields.

#include "runvespex.h"
#include "vespfile.h"
#include "vesptest.h"
#include "platform/adpt.h"
#include "platform/alias.h"
#include "vespioex.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A zeroed run record of a map in /maps with `inputs` input and `outputs`
// output file cards, numbered across the map from 1.
struct TestMap {
  // Both blocks come zeroed, so a setting not named below starts at 0 in each card. Keep and
  // no-burst are filled in so that a test changes just the setting it is about.
  TestMap(uint32_t inputs, uint32_t outputs)
      : run(static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)))),
        cards(static_cast<CARDINFO*>(calloc(inputs + outputs, sizeof(CARDINFO))))
  {
    run->opts.pCardInfo = cards;
    run->opts.dwCardCount = inputs + outputs;
    strcpy(run->szMapDir, "/maps");
    strcpy(run->szMapName, "orders");
    // This number and the map name "orders" reappear in the generated file names that longName
    // builds.
    run->dwUniqueNum = 7;
    for (uint32_t i = 0; i < inputs + outputs; ++i) {
      cards[i].wCardNumber = static_cast<uint16_t>(i + 1);
      cards[i].bFlags = i < inputs ? CARD_FLAG_INPUT : 0;
      cards[i].wAction = 1; // keep
      cards[i].bNoBurst = 1;
      snprintf(cards[i].szCommand, sizeof cards[i].szCommand, "card%u.dat", i + 1);
    }
  }
  ~TestMap()
  {
    // Must run before the cards are freed: the display texts it releases hang on the cards, which
    // it reaches through the run record.
    FreeMaskedAliasesCommandLines(run);
    // pCardState stays null in a test that never calls OverrideCards, hence the null check in the
    // loop condition.
    for (uint32_t i = 0; run->pCardState != nullptr && i < run->opts.dwCardCount; ++i)
      free(run->pCardState[i].pszText);
    free(run->pCardState);
    for (uint32_t i = 0; i < run->nEchoCount; ++i)
      free(run->pEcho[i].pData);
    free(run->pEcho);
    free(run->pOverrides);
    free(cards);
    free(run);
  }
  // The destructor frees everything through raw pointers, so a copy would free the same blocks
  // twice.
  TestMap(const TestMap&) = delete;
  TestMap& operator=(const TestMap&) = delete;

  // Appends a command-line override record (number within its direction).
  CARDINFO& addOverride(bool input, uint16_t number, uint16_t type, const char* command)
  {
    // The first call passes null, which realloc treats as a plain allocation. Later calls may move
    // the array, so a returned reference is valid only until the next addOverride; finish one
    // record before adding another.
    run->pOverrides = static_cast<CARDINFO*>(
        realloc(run->pOverrides, (run->nOverrides + 1) * sizeof(CARDINFO)));
    CARDINFO& o = run->pOverrides[run->nOverrides++];
    // realloc leaves the added record uninitialised. Zeroing it also gives an empty wOverrideMask,
    // so a setting takes part only if the test selects it.
    memset(&o, 0, sizeof o);
    o.wCardNumber = number;
    o.bFlags = input ? CARD_FLAG_INPUT : 0;
    o.wAdapterType = type;
    snprintf(o.szCommand, sizeof o.szCommand, "%s", command);
    return o;
  }

  // Usable only once OverrideCards has allocated the states. The index counts across the whole map
  // from 0, inputs first.
  CardRunState& state(int i) { return run->pCardState[i]; }

  MAPSTORUN* run;
  CARDINFO* cards;
};

std::string longName(const char* prefix, uint32_t unique, const char* direction,
                     uint32_t number, const char* ext)
{
  // With ("Ves", 7, "O", 2, ".tmp") this gives "Ves_orders", then the current szPIDandTIME, then
  // "7.O2.tmp". The number counts within the direction, from 1.
  return std::string(prefix) + "_orders" + szPIDandTIME + std::to_string(unique) + "." +
         direction + std::to_string(number) + ext;
}

TEST(OverrideCards, NumbersCardsWithinTheirDirection)
{
  TestMap m(3, 2);
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.run->nInputCards, 3u);
  // nNumber restarts at 0 for the outputs, whereas wCardNumber runs from 1 to 5 across the map.
  const uint32_t numbers[] = {0, 1, 2, 0, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m.state(i).bInput, i < 3 ? 1u : 0u) << i;
    EXPECT_EQ(m.state(i).nNumber, numbers[i]) << i;
    EXPECT_EQ(m.state(i).lpfnDelete, &DummyDelete);
  }
  // Relative file names are made absolute against the map directory.
  EXPECT_STREQ(m.cards[0].szCommand, "/maps/card1.dat");
}

TEST(OverrideCards, EmptyMapFails)
{
  TestMap m(0, 0);
  EXPECT_EQ(OverrideCards(m.run, nullptr), 0);
}

TEST(OverrideCards, MatchingByDirectionAndNumber)
{
  // An output number is offset by the inputs: output 2 of a map with 3 inputs is index 3 + 2 - 1 =
  // 4. Numbers past the end of their direction match nothing, and OverrideCards still returns 1.
  struct Case {
    bool input;
    uint16_t number;
    int card; // index that takes the override, -1 none
  } cases[] = {
      {false, 1, 3}, // output override 1 of a map with 3 inputs: the first output
      {false, 2, 4},
      {true, 1, 0},
      {true, 3, 2},
      {false, 3, -1},
      {true, 4, -1},
  };
  for (const Case& c : cases) {
    TestMap m(3, 2);
    m.addOverride(c.input, c.number, ADAPTER_FILE, "/data/override.txt");
    ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
    // Comparing the two conditions checks each card both ways: the expected card has the new
    // command and no other card has picked it up.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(strcmp(m.cards[i].szCommand, "/data/override.txt") == 0, i == c.card)
          << (c.input ? "I" : "O") << c.number << " card " << i;
  }
}

TEST(OverrideCards, LaterOverrideWinsAndDotKeepsTheCommand)
{
  TestMap m(1, 1);
  m.addOverride(false, 1, ADAPTER_FILE, "/data/first.txt");
  m.addOverride(false, 1, ADAPTER_FILE, "/data/second.txt");
  // Type 6 is not a file type, so the kept "card1.dat" is not prefixed with the map directory, as
  // it would be on a file card.
  CARDINFO& dot = m.addOverride(true, 1, 6, ".");
  // The two mask bits are what make the rollback and scope values below count; the type needs no
  // bit.
  dot.wOverrideMask = OVR_ROLLBACK | OVR_SCOPE;
  dot.esi.ovr.bRollback = 1;
  dot.wScope = SCOPE_CARD;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_STREQ(m.cards[1].szCommand, "/data/second.txt");
  // "." keeps the compiled command but applies type and settings.
  EXPECT_STREQ(m.cards[0].szCommand, "card1.dat");
  EXPECT_EQ(m.cards[0].wAdapterType, 6);
  EXPECT_EQ(m.state(0).bRollback, 1u);
  EXPECT_EQ(m.cards[0].bRollback, 1u);
  EXPECT_EQ(m.state(0).wScope, SCOPE_CARD);
}

TEST(OverrideCards, MaskSelectsWhatTheOverrideChanges)
{
  TestMap m(1, 1);
  // These are the compiled settings. Scope and retry have no bit in the mask below and must come
  // through unchanged, while fetch unit and action are replaced.
  m.cards[1].wScope = SCOPE_MAP;
  m.cards[1].dwFetchUnit = 3;
  // The compiled count and interval reach the card state with this flag set and no retry override
  // given.
  m.cards[1].bRetryGiven = 1;
  m.cards[1].wRetryCount = 2;
  m.cards[1].wRetryInterval = 9;
  m.cards[1].wAction = 4; // delete when empty
  CARDINFO& o = m.addOverride(false, 1, ADAPTER_FILE, "");
  o.wScope = SCOPE_BURST; // not selected by the mask: ignored
  o.dwFetchUnit = 5;
  o.bWarningsAllowed = 1;
  o.wOverrideMask = OVR_FETCH | OVR_WARNINGS | OVR_DELETE;
  o.esi.ovr.wDelete = ACTION_DELETE;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.state(1).wScope, SCOPE_MAP);
  EXPECT_EQ(m.state(1).nFetchUnit, 5u);
  // The sense is inverted: bWarningsAllowed 1 becomes bWarningFails 0. The input card, where the
  // flag is 0, ends with 1.
  EXPECT_EQ(m.state(1).bWarningFails, 0u);
  // The action is stored in two codings: ACTION_DELETE in the run state, and 2 in the CARDINFO
  // word, which held 4 before. A change to one has to keep the other in step.
  EXPECT_EQ(m.state(1).wAction, ACTION_DELETE);
  EXPECT_EQ(m.cards[1].wAction, 2); // CARDINFO coding of delete
  EXPECT_EQ(m.state(1).nRetryCount, 2u);
  EXPECT_EQ(m.state(1).nRetryInterval, 9u);
  // The card without override: action taken from its CARDINFO word.
  EXPECT_EQ(m.state(0).wAction, ACTION_KEEP);
  EXPECT_EQ(m.state(0).bWarningFails, 1u);
}

TEST(OverrideCards, RetryOverrideSetsTheCardsRetry)
{
  TestMap m(1, 0);
  CARDINFO& o = m.addOverride(true, 1, ADAPTER_FILE, "");
  // The card starts without any retry. The override's values must land in the run state and also
  // be written back to the CARDINFO, with bRetryGiven turned on.
  o.wOverrideMask = OVR_RETRY;
  o.esi.ovr.nRetryCount = 4;
  o.esi.ovr.nRetryInterval = 30;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.state(0).nRetryCount, 4u);
  EXPECT_EQ(m.state(0).nRetryInterval, 30u);
  EXPECT_EQ(m.cards[0].wRetryCount, 4);
  EXPECT_EQ(m.cards[0].wRetryInterval, 30);
  EXPECT_EQ(m.cards[0].bRetryGiven, 1u);
}

TEST(OverrideCards, FlagByteOnlyWhenGivenAndAppendOnlyForFiles)
{
  TestMap m(1, 2);
  // Both outputs start with append set. The first is turned into a type 6 card and loses it; the
  // second stays a file card and keeps it.
  m.cards[1].bFlags = CARD_FLAG_APPEND;
  m.cards[2].bFlags = CARD_FLAG_APPEND;
  m.addOverride(false, 1, 6, "app"); // not a file: append cleared
  CARDINFO& o = m.addOverride(true, 1, ADAPTER_FILE, "");
  // The assignment replaces the byte filled in by addOverride, so the input bit has to be
  // repeated, or the record would address output 1 instead.
  o.bFlags = CARD_FLAG_INPUT | CARD_FLAG_REUSE_WORK;
  // Marks the flag byte as given, so that it replaces the byte of the card. The other override
  // leaves this at 0.
  o.esi.ovr.bWorkOrAppend = 1;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.cards[0].bFlags, CARD_FLAG_INPUT | CARD_FLAG_REUSE_WORK);
  EXPECT_EQ(m.cards[1].bFlags & CARD_FLAG_APPEND, 0);
  EXPECT_EQ(m.cards[2].bFlags & CARD_FLAG_APPEND, CARD_FLAG_APPEND);
}

TEST(OverrideCards, ReuseFlagClearedWhenWorkFilesAreInMemory)
{
  TestMap m(1, 0);
  // Added with |= because the input bit set by TestMap has to stay.
  m.cards[0].bFlags |= CARD_FLAG_REUSE_WORK;
  m.run->bWorkInMemory = 1;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.cards[0].bFlags & CARD_FLAG_REUSE_WORK, 0);
}

TEST(OverrideCards, DatabaseOverrideKeepsTheCompiledCommand)
{
  TestMap m(1, 0);
  m.cards[0].wAdapterType = ADAPTER_DATABASE;
  strcpy(m.cards[0].szCommand, "-MDQ orders.mdq");
  // The override text does not replace szCommand on a database card; it goes to the card state's
  // pszText, so both texts stay available.
  m.addOverride(true, 1, ADAPTER_DATABASE, "-MDQ other.mdq -DBNAME X");
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_STREQ(m.cards[0].szCommand, "-MDQ orders.mdq");
  ASSERT_NE(m.state(0).pszText, nullptr);
  EXPECT_STREQ(m.state(0).pszText, "-MDQ other.mdq -DBNAME X");
}

TEST(OverrideCards, InputEchoCardBecomesAnEchoEntry)
{
  TestMap m(1, 1);
  m.cards[0].wAdapterType = ADAPTER_ECHO;
  // The text is 5 + 1 + 4 = 10 characters, and dwSize counts exactly those, without a terminator.
  // That is why the data is compared with memcmp and not as a string.
  strcpy(m.cards[0].szCommand, "hello echo");
  m.cards[1].wAdapterType = ADAPTER_ECHO;
  strcpy(m.cards[1].szCommand, "out");
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  ASSERT_EQ(m.run->nEchoCount, 1u);
  EchoEntry& e = m.run->pEcho[0];
  EXPECT_EQ(e.bInput, 1u);
  EXPECT_EQ(e.wCard, 1);
  ASSERT_EQ(e.dwSize, 10u);
  EXPECT_EQ(memcmp(e.pData, "hello echo", 10), 0);
  // The text now lives in the echo entry, and the card holds only the marker.
  EXPECT_STREQ(m.cards[0].szCommand, VESP_ECHO_MARKER);
  EXPECT_STREQ(m.cards[1].szCommand, "out"); // output echo card unchanged
}

TEST(OverrideCards, OutputAfterABurstCardWorksInBursts)
{
  TestMap m(2, 2);
  // Only the second input is switched. The input before it stays out of burst mode, but both
  // outputs after it take bBurst 1 although their own bNoBurst is still 1.
  m.cards[1].bNoBurst = 0; // second input works in bursts
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.state(0).bBurst, 0u);
  EXPECT_EQ(m.state(1).bBurst, 1u);
  EXPECT_EQ(m.state(2).bBurst, 1u);
  EXPECT_EQ(m.state(3).bBurst, 1u);
  EXPECT_EQ(m.run->bBurstCard, 1u);
}

TEST(OverrideCards, BackupNames)
{
  // With inMapDir only the last part of the path is kept: "/backups/out.bak" becomes
  // "/maps/out.bak". Without it a relative path keeps its subdirectory, as in "/maps/bak/rel.bak".
  // With unique the path is a directory, with or without its closing slash, and the name is
  // generated. When always is 0, the state gets BACKUP_ON_ERROR.
  struct Case {
    const char* path;
    uint32_t unique, inMapDir, always, append;
    std::string expected;
    uint16_t backup;
  } cases[] = {
      {"/backups/out.bak", 0, 0, 1, 0, "/backups/out.bak", BACKUP_ALWAYS},
      {"/backups/out.bak", 0, 1, 0, 1, "/maps/out.bak", BACKUP_ON_ERROR | BACKUP_APPEND},
      {"bare.bak", 0, 0, 1, 0, "/maps/bare.bak", BACKUP_ALWAYS},
      {"bak/rel.bak", 0, 0, 1, 0, "/maps/bak/rel.bak", BACKUP_ALWAYS},
      {"/backups/", 1, 0, 1, 0, "/backups/" + longName("Ves", 7, "O", 1, ".bak"), BACKUP_ALWAYS},
      {"/backups", 1, 0, 1, 0, "/backups/" + longName("Ves", 7, "O", 1, ".bak"), BACKUP_ALWAYS},
      {"", 1, 1, 1, 0, "/maps/" + longName("Ves", 7, "O", 1, ".bak"), BACKUP_ALWAYS},
  };
  for (const Case& c : cases) {
    TestMap m(1, 1);
    // Index 1 is the first output of the map, hence "O" and 1 in the generated names.
    CARDINFO& out = m.cards[1];
    out.bBackup = 1;
    out.bBackupAlways = c.always;
    out.bBackupAppend = c.append;
    out.bUniqueBackup = c.unique;
    out.bBackupInMapDir = c.inMapDir;
    strcpy(out.szBackupPath, c.path);
    ASSERT_EQ(OverrideCards(m.run, nullptr), 1) << c.path;
    EXPECT_EQ(std::string(out.szBackupPath), c.expected) << c.path;
    EXPECT_EQ(m.state(1).wBackup, c.backup) << c.path;
  }
}

TEST(OverrideCards, BackupPathRelativeToTheMapDirectory)
{
  // Both cards have backup off and differ only in wBackupPathKind, so the kind alone decides
  // whether the path is rewritten.
  TestMap m(0, 2);
  m.cards[0].wBackupPathKind = 21; // backup off: still made absolute
  strcpy(m.cards[0].szBackupPath, "keep/x.bak");
  strcpy(m.cards[1].szBackupPath, "keep/y.bak"); // backup off, kind 0: unused, unchanged
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_STREQ(m.cards[0].szBackupPath, "/maps/keep/x.bak");
  EXPECT_STREQ(m.cards[1].szBackupPath, "keep/y.bak");
  EXPECT_EQ(m.state(0).wBackup, 0);
}

TEST(OverrideCards, BackupPathThatDoesNotFitFailsTheCard)
{
  TestMap m(0, 1);
  m.cards[0].bBackup = 1;
  m.cards[0].bBackupInMapDir = 1;
  // The name fits the field by itself, but the directory of up to 201 characters, a slash and
  // these 250 make up to 452 together.
  std::string name(250, 'b');
  strcpy(m.cards[0].szBackupPath, name.c_str());
  std::string dir(200, 'd');
  snprintf(m.run->szMapDir, sizeof m.run->szMapDir, "/%s", dir.c_str());
  EXPECT_EQ(OverrideCards(m.run, nullptr), 0);
  EXPECT_STREQ(m.cards[0].szBackupPath, name.c_str()); // untouched, never cut
}

TEST(OverrideCards, FileNameThatDoesNotFitFailsTheCard)
{
  TestMap m(1, 0);
  // Same idea for the command: 2040 characters fit alone, but up to 201 + 1 + 2040 = 2242 are
  // needed with the directory.
  std::string name(2040, 'f');
  strcpy(m.cards[0].szCommand, name.c_str());
  std::string dir(200, 'd');
  snprintf(m.run->szMapDir, sizeof m.run->szMapDir, "/%s", dir.c_str());
  EXPECT_EQ(OverrideCards(m.run, nullptr), 0);
  EXPECT_STREQ(m.cards[0].szCommand, name.c_str());
}

TEST(OverrideCards, NamedAdapterCardGetsItsAdapterText)
{
  TestMap m(1, 1);
  // The input has the adapter type compiled in, while the output gets it from an override. Both
  // end with a text of module, function and command, where the function is VdirGet for an input
  // and VdirPut for an output.
  m.cards[0].wAdapterType = ADPT_TYPE_VDIR;
  strcpy(m.cards[0].szCommand, "-DIR /in");
  m.addOverride(false, 1, ADPT_TYPE_VDIR, "-DIR /out");
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  ASSERT_NE(m.state(0).pszText, nullptr);
  EXPECT_STREQ(m.state(0).pszText, "vespvdir,VdirGet,-DIR /in");
  EXPECT_STREQ(m.state(1).pszText, "vespvdir,VdirPut,-DIR /out");
  EXPECT_EQ(m.state(0).bRMServed, 1u);
  EXPECT_EQ(m.state(1).bRMServed, 1u);
}

TEST(OverrideCards, UnknownNamedAdapterFailsTheMap)
{
  TestMap m(1, 0);
  m.cards[0].wAdapterType = 150; // no such adapter
  EXPECT_EQ(OverrideCards(m.run, nullptr), 0);
  // The card states exist even after this failure, so they can be read here and are released by
  // TestMap.
  EXPECT_EQ(m.state(0).pszText, nullptr);
}

TEST(OverrideCards, DatabaseCardsAskTheAdapterFramework)
{
  TestMap m(1, 1);
  m.cards[0].wAdapterType = ADAPTER_DATABASE;
  m.cards[1].wAdapterType = 31;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  // The expected value is asked from the adapter framework at run time, not fixed here. The output
  // card of type 31 must be served in any case.
  EXPECT_EQ(m.state(0).bRMServed, AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_RM_STREAM) ? 1u : 0u);
  EXPECT_EQ(m.state(1).bRMServed, 1u);
  EXPECT_STREQ(m.cards[0].szCommand, "card1.dat"); // only file names are made absolute
}

// A RUN child's run list with its own alias table.
class OverrideAliasTest : public vesptest::VespTest {
protected:
  void SetUp() override
  {
    std::string file = env.tmpPath("aliases.txt");
    // "QUEUE@VDIR" ties the alias QUEUE to an adapter as well as to a command, while OUTDIR and
    // BAK are plain text replacements.
    ASSERT_TRUE(vesptest::writeFile(file, "OUTDIR = /data/out\n"
                                          "BAK = /data/bak\n"
                                          "QUEUE@VDIR = -DIR /queues/q1\n"));
    uint16_t error = 0;
    table = LoadResourceNameAliases(file.c_str(), 3, &error, 1);
    ASSERT_NE(table, nullptr) << error;
    // The list is a plain member without initial values, so it is cleared before the two fields
    // needed for alias resolution are set.
    memset(&list, 0, sizeof list);
    list.bRunChild = 1;
    list.hAliasTable = table;
  }
  void TearDown() override { FreeResourceAliasTable(table); }
  void* table = nullptr;
  MapRunList list;
};

TEST_F(OverrideAliasTest, CommandsAndBackupPathsAreResolvedWithDisplayTexts)
{
  TestMap m(1, 1);
  m.run->pRunList = &list;
  strcpy(m.cards[0].szCommand, "%QUEUE%");
  // Starts as a file card so that the change of type checked below can only come from the alias.
  // As the card is no longer a file, its command gets no map directory either.
  m.cards[0].wAdapterType = ADAPTER_FILE;
  strcpy(m.cards[1].szCommand, "%OUTDIR%/result.txt");
  m.cards[1].bBackup = 1;
  m.cards[1].bBackupAlways = 1;
  strcpy(m.cards[1].szBackupPath, "%BAK%/result.bak");
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);

  // The alias names an adapter: the card becomes a card of that adapter.
  EXPECT_EQ(m.cards[0].wAdapterType, ADPT_TYPE_VDIR);
  EXPECT_STREQ(m.cards[0].szCommand, "-DIR /queues/q1");
  ASSERT_NE(m.state(0).pszText, nullptr);
  EXPECT_STREQ(m.state(0).pszText, "vespvdir,VdirGet,-DIR /queues/q1");
  // The display pair keeps the text as it was written, with the alias name, next to the resolved
  // text in the card.
  ASSERT_NE(m.cards[0].pDisplay, nullptr);
  EXPECT_STREQ(m.cards[0].pDisplay->pszCommand, "%QUEUE%");

  EXPECT_STREQ(m.cards[1].szCommand, "/data/out/result.txt");
  EXPECT_STREQ(m.cards[1].szBackupPath, "/data/bak/result.bak");
  ASSERT_NE(m.cards[1].pDisplay, nullptr);
  EXPECT_STREQ(m.cards[1].pDisplay->pszCommand, "%OUTDIR%/result.txt");
  EXPECT_STREQ(m.cards[1].pDisplay->pszBackupPath, "%BAK%/result.bak");
  // Unlinks the fixture's list before TestMap's destructor hands the run to
  // FreeMaskedAliasesCommandLines.
  m.run->pRunList = nullptr;
}

TEST_F(OverrideAliasTest, NoDisplayPairWithoutAnAlias)
{
  TestMap m(1, 0);
  // The alias table is attached just as in the test above, so the missing display pair follows
  // from "card1.dat" naming no alias.
  m.run->pRunList = &list;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(m.cards[0].pDisplay, nullptr);
  m.run->pRunList = nullptr;
}

TEST(CheckForShadowFile, OutputGetsAShadowNextToItsTarget)
{
  TestMap m(1, 2);
  // An absolute target outside the map directory shows that the shadow goes to the directory of
  // the target and not to /maps.
  strcpy(m.cards[2].szCommand, "/out/dir/target.txt");
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  // No vector is needed here: the only input has no shadow flag, so nothing is copied and only
  // names are made.
  ASSERT_EQ(DoShadows(m.run, nullptr), 1);
  EXPECT_EQ(m.state(0).pszText, nullptr); // input without shadow flag
  ASSERT_NE(m.state(2).pszText, nullptr);
  EXPECT_EQ(std::string(m.state(2).pszText), "/out/dir/" + longName("Ves", 7, "O", 2, ".tmp"));
  // With this flag the prefix of the name changes from "Ves" to "Run". The call below redoes the
  // card at index 1 alone and replaces the name DoShadows gave it.
  m.run->bStartedByRun = 1;
  ASSERT_EQ(CheckForShadowFile(m.run, nullptr, 1), 1);
  EXPECT_EQ(std::string(m.state(1).pszText), "/maps/" + longName("Run", 7, "O", 1, ".tmp"));
}

TEST(DoShadowsES, FollowsTheLauncherCardRecords)
{
  TestMap m(1, 2);
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  THREADPARAM tp;
  memset(&tp, 0, sizeof tp);
  // One record per card, in card order. Cards 1 and 2 have the same type in their CARDINFO, so the
  // difference in the result comes from these records.
  THREADIO io[3];
  memset(io, 0, sizeof io);
  io[2].wAdapterType = 105; // the launcher's record says this card is no file
  tp.pIO = io;
  tp.pMapRun = m.run;
  ASSERT_EQ(DoShadowsES(&tp, nullptr), 1);
  EXPECT_NE(m.state(1).pszText, nullptr);
  EXPECT_EQ(m.state(2).pszText, nullptr);
  // Without a run record the call must fail with 0 and not touch a card.
  tp.pMapRun = nullptr;
  EXPECT_EQ(DoShadowsES(&tp, nullptr), 0);
}

TEST(CheckForShadowFile, ShortNamesWithTheEnvironmentSwitch)
{
  setenv("VRN_USE83SHADOWFILES", "true", 1);
  // Put back to -1 together with each change of the environment variable, here and at the end, so
  // that the setting is worked out anew and short names do not carry over into other tests.
  gsUse83Names = -1;
  TestMap m(0, 1);
  m.run->dwUniqueNum = 1048576;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  ASSERT_EQ(CheckForShadowFile(m.run, nullptr, 0), 1);
  // The name has eight characters before the dot and three after it, in place of the long form
  // with map name and szPIDandTIME.
  EXPECT_STREQ(m.state(0).pszText, "/maps/O0100001.tmp");
  unsetenv("VRN_USE83SHADOWFILES");
  gsUse83Names = -1;
}

// Shadow copies go through the virtual file layer of a vector.
class ShadowCopyTest : public vesptest::VespTest {
protected:
  // The assignment inside the check is intended: it stores the vector and stops the test if there
  // is none.
  void SetUp() override { ASSERT_NE(vector = InitVespIO(), nullptr); }
  void TearDown() override { FreeVespIO(&vector); }
  EngineIoContext* context() { return vector->pContext; }
  EngineIoVector* vector = nullptr;
};

TEST_F(ShadowCopyTest, InputShadowIsAByteIdenticalCopy)
{
  std::string data;
  for (int i = 0; i < 100000; ++i)
    data.push_back(static_cast<char>((i * 7919) % 251));
  std::string source = env.tmpPath("input.dat");
  ASSERT_TRUE(vesptest::writeFile(source, data));
  TestMap m(1, 0);
  strcpy(m.cards[0].szCommand, source.c_str());
  m.cards[0].bFlags |= CARD_FLAG_SHADOW_INPUT;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  ASSERT_EQ(DoShadows(m.run, vector), 1);
  ASSERT_NE(m.state(0).pszText, nullptr);
  EXPECT_EQ(std::string(m.state(0).pszText),
            env.tmpDir() + "/" + longName("Ves", 7, "I", 1, ".tmp"));
  EXPECT_TRUE(vesptest::readFile(m.state(0).pszText) == data);
  EXPECT_EQ(vesptest::readFile(source), data); // the source is untouched
}

TEST_F(ShadowCopyTest, CopyOfExactBufferMultipleAndEmptyFile)
{
  // The sizes are no data, one and two times 32768, and one byte more than 32768, which leaves a
  // last piece of a single byte.
  for (size_t size : {size_t{0}, size_t{32768}, size_t{65536}, size_t{32769}}) {
    std::string data(size, 'q');
    std::string from = env.tmpPath("from"), to = env.tmpPath("to");
    ASSERT_TRUE(vesptest::writeFile(from, data));
    // The target starts with 25 bytes, so for the empty source the size check fails unless the old
    // contents are cut off.
    ASSERT_TRUE(vesptest::writeFile(to, "old contents that must go"));
    EXPECT_EQ(CopyShadowFile(nullptr, context(), from.c_str(), to.c_str()), 1) << size;
    EXPECT_EQ(vesptest::readFile(to).size(), size);
  }
}

TEST_F(ShadowCopyTest, MissingSourceFailsButTheRunGoesOn)
{
  std::string to = env.tmpPath("to2");
  // Called directly, the copy reports the missing source with 0. CheckForShadowFile below meets
  // the same failure, yet returns 1 and still sets the shadow name.
  EXPECT_EQ(CopyShadowFile(nullptr, context(), env.tmpPath("missing").c_str(), to.c_str()), 0);
  TestMap m(1, 0);
  std::string missing = env.tmpPath("missing");
  strcpy(m.cards[0].szCommand, missing.c_str());
  m.cards[0].bFlags |= CARD_FLAG_SHADOW_INPUT;
  ASSERT_EQ(OverrideCards(m.run, nullptr), 1);
  EXPECT_EQ(CheckForShadowFile(m.run, context(), 0), 1); // the copy's result is ignored
  EXPECT_NE(m.state(0).pszText, nullptr);
}

TEST(FreeMaskedAliasesCommandLines, ReleasesEveryDisplayText)
{
  TestMap m(1, 0);
  // The strings are allocated because the function under test takes over releasing them.
  m.run->pszAuditPathText = strdup("a");
  m.run->pszTracePathText = strdup("t");
  m.run->pszWorkDirText = strdup("w");
  m.cards[0].pDisplay = static_cast<CardDisplayPair*>(calloc(1, sizeof(CardDisplayPair)));
  m.cards[0].pDisplay->pszCommand = strdup("c");
  // TestMap's destructor calls this function again on the same run, so the pointers have to be
  // null afterwards or the texts would be freed twice.
  FreeMaskedAliasesCommandLines(m.run);
  EXPECT_EQ(m.run->pszAuditPathText, nullptr);
  EXPECT_EQ(m.run->pszTracePathText, nullptr);
  EXPECT_EQ(m.run->pszWorkDirText, nullptr);
  EXPECT_EQ(m.cards[0].pDisplay, nullptr);
}

} // namespace
