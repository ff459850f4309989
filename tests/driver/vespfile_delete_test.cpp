// Removal of run files after a run: the DeleteIOfiles matrix on real files,
// the delete function of non-file cards, the delete flags for the resource
// manager and the work files.

#include "vespfile.h"
#include "vespioex.h"
#include "vesptest.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A zeroed run record with its own card arrays.
struct TestRun {
  // calloc leaves the record and both card arrays all zero, so a test sets just the fields it
  // cares about and the rest counts as off, null or empty.
  explicit TestRun(uint32_t cards)
      : run(static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)))),
        info(static_cast<CARDINFO*>(calloc(cards, sizeof(CARDINFO)))),
        states(static_cast<CardRunState*>(calloc(cards, sizeof(CardRunState))))
  {
    // The code under test finds the cards through the options and their run states through the
    // record. Both arrays have the same length, and index i means the same card in each.
    run->opts.pCardInfo = info;
    run->opts.dwCardCount = cards;
    run->pCardState = states;
    memset(&vector, 0, sizeof vector);
    memset(&context, 0, sizeof context);
    // Vector and context point at each other and the context leads to the run, which is the path
    // DeleteIOfiles and DoDelFlagsForRM must follow from the vector they are given.
    vector.pContext = &context;
    context.pVector = &vector;
    context.pRun = run;
  }
  ~TestRun()
  {
    free(states);
    free(info);
    free(run);
  }
  // A copy would free the same three blocks a second time, and its vector would still point into
  // the first object.
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  MAPSTORUN* run;
  CARDINFO* info;
  CardRunState* states;
  EngineIoVector vector;
  EngineIoContext context;
};

// Both lists live for the whole process, so a test clears them before the call whose deletions it
// wants to count.
std::vector<std::string> gDeleted;
std::vector<void*> gContexts;
int recordDelete(RunParmBlock* block)
{
  EXPECT_EQ(block->dwSize, 808u);
  // The command text is copied into a string, so the tests can compare it after the block is gone.
  // The context is kept as a bare pointer and compared by address.
  gDeleted.emplace_back(block->pszCommand);
  gContexts.push_back(block->pContext);
  return 0;
}

class DeleteIOfilesTest : public vesptest::VespTest {};

TEST_F(DeleteIOfilesTest, ForceRollbackActionAndEmptyMatrix)
{
  const uint16_t actions[] = {ACTION_KEEP, ACTION_DELETE, ACTION_DELETE_EMPTY, ACTION_APPEND};
  struct Card {
    std::string path;
    bool expectRemoved;
    std::string label;
  };
  // Force is an argument of the whole call, while rollback, action and emptiness belong to a card.
  // One call per force value therefore covers 2 x 4 x 2 = 16 cards.
  for (int force = 0; force <= 1; ++force) {
    std::vector<Card> cards;
    for (int rollback = 0; rollback <= 1; ++rollback)
      for (uint16_t action : actions)
        for (int empty = 0; empty <= 1; ++empty) {
          // The label names the combination and is also the file name, so no two cards of a round
          // share a file and a failure shows which case broke.
          std::string label = "f" + std::to_string(force) + "r" + std::to_string(rollback) + "a" +
                              std::to_string(action) + "e" + std::to_string(empty);
          // A rolled back card keeps its file unless force is set: with rollback 1 and
          // ACTION_DELETE the file stays for force 0 and goes for force 1. Force does not widen
          // the action, so ACTION_KEEP and ACTION_APPEND keep the file either way.
          bool removed = (force || !rollback) &&
                         (action == ACTION_DELETE || (action == ACTION_DELETE_EMPTY && empty));
          cards.push_back({env.tmpPath(label), removed, label});
        }
    // The record needs the card count up front, so the cards are collected first and filled in by
    // a second pass. That pass must nest its loops in the same order, or cards[i] would no longer
    // describe card i.
    TestRun t(static_cast<uint32_t>(cards.size()));
    size_t i = 0;
    for (int rollback = 0; rollback <= 1; ++rollback)
      for (uint16_t action : actions)
        for (int empty = 0; empty <= 1; ++empty, ++i) {
          ASSERT_TRUE(vesptest::writeFile(cards[i].path, empty ? "" : "data"));
          strcpy(t.info[i].szCommand, cards[i].path.c_str());
          t.info[i].wAdapterType = ADAPTER_FILE;
          t.info[i].bRollback = static_cast<uint32_t>(rollback);
          t.states[i].wAction = action;
          t.states[i].lpfnDelete = DummyDelete;
        }
    // The result is 1 although some files stay: keeping a file is not a failure.
    EXPECT_EQ(DeleteIOfiles(&t.vector, force), 1);
    for (const Card& c : cards)
      EXPECT_EQ(!vesptest::fileExists(c.path), c.expectRemoved) << c.label;
  }
}

TEST_F(DeleteIOfilesTest, DeleteWhenEmptyOfMissingFileDoesNothing)
{
  TestRun t(1);
  // The path is only named, no file is created there. Force is 1 and rollback 0, so the missing
  // file is the one thing that can hold the deletion back.
  std::string path = env.tmpPath("never-written");
  strcpy(t.info[0].szCommand, path.c_str());
  t.states[0].wAction = ACTION_DELETE_EMPTY;
  t.states[0].lpfnDelete = recordDelete;
  gDeleted.clear();
  EXPECT_EQ(DeleteIOfiles(&t.vector, 1), 1);
  EXPECT_TRUE(gDeleted.empty());
}

TEST_F(DeleteIOfilesTest, NonFileCardsGoThroughTheirDeleteFunction)
{
  TestRun t(3);
  // Only the address matters; it shows that the card's own adapter context reaches the delete
  // function.
  int context = 0;
  // An adapter card with delete; one with delete-when-empty (never removed:
  // emptiness is a file test); a file card in an interactive console list.
  t.info[0].wAdapterType = 105;
  strcpy(t.info[0].szCommand, "-QN queue1");
  t.states[0].wAction = ACTION_DELETE;
  t.states[0].pAdapterContext = &context;
  t.states[0].lpfnDelete = recordDelete;
  t.info[1].wAdapterType = 105;
  strcpy(t.info[1].szCommand, "-QN queue2");
  t.states[1].wAction = ACTION_DELETE_EMPTY;
  t.states[1].lpfnDelete = recordDelete;
  std::string file = env.tmpPath("console-input");
  ASSERT_TRUE(vesptest::writeFile(file, "x"));
  strcpy(t.info[2].szCommand, file.c_str());
  t.info[2].wAdapterType = ADAPTER_FILE;
  t.states[2].wAction = ACTION_DELETE;
  t.states[2].lpfnDelete = recordDelete;

  MapRunList list;
  memset(&list, 0, sizeof list);
  RunParmExtension extension;
  memset(&extension, 0, sizeof extension);
  // With the interactive flag set, even a file card is handed to its delete function. recordDelete
  // only takes notes, so the file must still exist afterwards.
  extension.bInteractive = 1;
  list.pExtension = &extension;
  t.run->pRunList = &list;

  gDeleted.clear();
  gContexts.clear();
  EXPECT_EQ(DeleteIOfiles(&t.vector, 1), 1);
  // Cards 0 and 2 are recorded, in card order. The size is asserted first because the lines below
  // index into the lists.
  ASSERT_EQ(gDeleted.size(), 2u);
  EXPECT_EQ(gContexts[0], &context);
  EXPECT_EQ(gDeleted[0], "-QN queue1");
  EXPECT_EQ(gDeleted[1], file);
  EXPECT_TRUE(vesptest::fileExists(file)); // left to the delete function
  // The list is declared after t and so is destroyed before it; the record must not keep a pointer
  // to it.
  t.run->pRunList = nullptr;
}

TEST(DeleteIOfiles, VectorWithoutRunDoesNothing)
{
  EngineIoVector vector;
  // A zeroed vector has a null context, so the walk to the run ends at its first step. The null
  // vector below must end just as quietly with 1.
  memset(&vector, 0, sizeof vector);
  EXPECT_EQ(DeleteIOfiles(&vector, 1), 1);
  EXPECT_EQ(DeleteIOfiles(nullptr, 1), 1);
  uint8_t flags[1] = {7};
  EXPECT_EQ(DoDelFlagsForRM(nullptr, flags), 1);
}

TEST(DelFlagsForRM, MarksDeleteAndDeleteWhenEmpty)
{
  TestRun t(4);
  const uint16_t actions[] = {ACTION_KEEP, ACTION_DELETE, ACTION_DELETE_EMPTY, ACTION_APPEND};
  for (int i = 0; i < 4; ++i)
    t.states[i].wAction = actions[i];
  // The 9s make sure that the zeros expected below were written by the call and were not there
  // before.
  uint8_t flags[4] = {9, 9, 9, 9};
  EXPECT_EQ(DoDelFlagsForRM(&t.vector, flags), 1);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 1);
  // Delete-when-empty is flagged without any look at a file: these cards have no command text at
  // all.
  EXPECT_EQ(flags[2], 1);
  EXPECT_EQ(flags[3], 0);
}

class DeleteWorkFilesTest : public vesptest::VespTest {};

TEST_F(DeleteWorkFilesTest, RemovesWorkFilesButKeepsReusedInputs)
{
  // 101 inputs (codes 01..99, 00, 0A), the first reused; 2 outputs.
  const uint32_t inputs = 101, outputs = 2;
  TestRun t(inputs + outputs);
  // The prefix ends in its own dot, and the card letter and code are appended directly, giving
  // "orders.I01".
  std::string prefix = env.tmpPath("orders.");
  strcpy(t.run->szWorkPrefix, prefix.c_str());
  // The last two cards keep flags of zero and so count as outputs. Their codes start again at 01:
  // card 101 owns O01, not a code that continues the inputs.
  for (uint32_t i = 0; i < inputs; ++i)
    t.info[i].bFlags = CARD_FLAG_INPUT;
  t.info[0].bFlags |= CARD_FLAG_REUSE_WORK;
  // The names sit where the code changes form: input index 98 gives 99, 99 gives 00 and 100 gives
  // 0A. The other inputs have no file, so the call also has to get past missing ones.
  std::vector<std::string> names = {"I01", "I02", "I99", "I00", "I0A", "O01", "O02"};
  for (const std::string& n : names)
    ASSERT_TRUE(vesptest::writeFile(prefix + n, "w"));
  DeleteWorkFiles(t.run);
  EXPECT_TRUE(vesptest::fileExists(prefix + "I01"));
  for (size_t i = 1; i < names.size(); ++i)
    EXPECT_FALSE(vesptest::fileExists(prefix + names[i])) << names[i];
}

TEST_F(DeleteWorkFilesTest, NothingWhenWorkFilesAreInMemory)
{
  TestRun t(1);
  std::string prefix = env.tmpPath("orders.");
  strcpy(t.run->szWorkPrefix, prefix.c_str());
  t.info[0].bFlags = CARD_FLAG_INPUT;
  // The input is not marked for reuse, so without this flag its I01 file would be removed as in
  // the test above.
  t.run->bWorkInMemory = 1;
  ASSERT_TRUE(vesptest::writeFile(prefix + "I01", "w"));
  DeleteWorkFiles(t.run);
  EXPECT_TRUE(vesptest::fileExists(prefix + "I01"));
}

} // namespace
