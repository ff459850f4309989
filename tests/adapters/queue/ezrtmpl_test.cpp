// The container templates: allocation steps, string terminators, list
// positions, the ordered map and its red-black shape, the trace guard.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "../../../adapters/queue/ezrtmpl.h"
#include "vesptest.h"

namespace {

// Runs f and gives the rc and function of the CEzrException it throws
// (rc 0 when it throws nothing).
template <typename F>
std::pair<int, std::string> thrown(F f) {
  try {
    f();
  } catch (const CEzrException& e) {
    // The function name is copied into a string, so it outlives the exception object. Exceptions
    // of other types pass through to the test framework.
    return {e.GetRC(), e.GetFunc()};
  }
  return {0, ""};
}

// size and growBy go to the constructor, request to SetSize, and allocated is the size expected
// afterwards.
struct AllocCase {
  uint64_t size, growBy;
  uint64_t request;
  uint64_t allocated;
};

// A request is rounded up to a multiple of growBy: 33 in steps of 32 needs two steps, hence 64,
// and 25 in steps of 10 gives 30. Requests below the current size shrink the buffer by the same
// rule (64 to 32 for a request of 10). A growBy of 0 acts like 1, and a request of 0 leaves no
// buffer at all.
TEST(EzrAllocator, AllocationMovesInWholeGrowBySteps) {
  const AllocCase cases[] = {
      {32, 32, 33, 64}, {32, 32, 32, 32}, {32, 32, 10, 32}, {32, 32, 0, 0},  {64, 32, 10, 32},
      {10, 1, 33, 33},  {10, 1, 3, 3},    {10, 1, 0, 0},    {0, 0, 5, 5},    {100, 128, 129, 256},
      {0, 10, 25, 30},  {30, 10, 25, 30}, {30, 10, 19, 20}, {30, 10, 11, 20}, {30, 10, 10, 10},
  };
  for (const AllocCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.growBy << " -> " << c.request);
    CEzrAllocator<unsigned char> a(c.size, c.growBy, 0);
    a.SetSize(c.request, nullptr);
    EXPECT_EQ(a.GetSizeAllocated(), c.allocated);
    EXPECT_EQ(a.GetData() == nullptr, c.allocated == 0);
  }
}

TEST(EzrAllocator, ZeroFillKeepsContentAndPointersMoveWithTheBuffer) {
  CEzrAllocator<unsigned char> a(4, 4, 1);
  std::memcpy(a.GetData(), "abcd", 4);
  // The second argument points into the old buffer. Growing may move that buffer, so SetSize
  // returns the matching address in the new one, here again at offset 2.
  unsigned char* p = a.SetSize(1000, a.GetData() + 2);
  EXPECT_EQ(p, a.GetData() + 2);
  EXPECT_EQ(std::memcmp(a.GetData(), "abcd", 4), 0);
  // Bytes 4 to 999 were added by the growth and have to be zero.
  for (int i = 4; i < 1000; ++i) ASSERT_EQ(a.GetData()[i], 0) << i;

  CEzrAllocator<char> copy(CEzrAllocator<char>(7, 32, 0));
  EXPECT_EQ(copy.GetSizeAllocated(), 32u);  // the source's used size, in the source's steps
}

// A lent buffer serves requests up to its own length. One byte more, 9 for a buffer of 8, throws
// -25 instead of allocating, and the allocator keeps pointing at the lent memory.
TEST(EzrAllocator, LentBufferIsNeverResizedNorFreed) {
  unsigned char lent[8];
  CEzrAllocator<unsigned char> a;
  a.AttachBuffer(lent, sizeof lent);
  EXPECT_EQ(a.SetSize(8, nullptr), lent);
  auto [rc, fn] = thrown([&] { a.SetSize(9, nullptr); });
  EXPECT_EQ(rc, -25);
  EXPECT_EQ(fn, "CEzrAllocator<>::Alloc");
  EXPECT_EQ(a.GetData(), lent);
}

TEST(EzrString, TerminatorRules) {
  CEzrString<char> empty;
  EXPECT_EQ(empty.GetSize(), 0u);
  // The order of these three checks matters: GetPtr on an unsized string allocates one byte for
  // the terminator, so the size goes from 0 to 1 just by reading the text.
  EXPECT_STREQ(empty.GetPtr(), "");
  EXPECT_EQ(empty.GetSize(), 1u);

  CEzrString<char> s(32, 32);
  EXPECT_EQ(s.GetSize(), 32u);
  EXPECT_STREQ(s.GetPtr(), "");  // first sizing: NUL at 0
  s = "0123456789abcdefghijklmnopqrstu";  // 31 characters
  // With steps of 32, a size of 33 takes 64 bytes.
  s.SetSize(33);
  EXPECT_EQ(s.GetSize(), 64u);
  EXPECT_STREQ(s.GetPtr(), "0123456789abcdefghijklmnopqrstu");  // growing keeps the text
  // The size counts the terminator, so 10 leaves 9 characters, while the allocation stays a whole
  // step of 32.
  s.SetSize(10);
  EXPECT_EQ(s.GetSize(), 32u);
  EXPECT_STREQ(s.GetPtr(), "012345678");  // cut to n - 1
  s.SetSize(0);
  EXPECT_STREQ(s.GetPtr(), "");

  CEzrString<char> part("abcdef", 3, 1);
  EXPECT_STREQ(part.GetPtr(), "abc");
  // The given length is 4, so the size is 4 + 1 = 5, but the text ends at the NUL inside it, after
  // "ab". A null text, as in the next case, allocates nothing whatever length is passed.
  CEzrString<char> shortText("ab\0zz", 4, 1);
  EXPECT_STREQ(shortText.GetPtr(), "ab");
  EXPECT_EQ(shortText.GetSize(), 5u);
  CEzrString<char> none(nullptr, 4, 1);
  EXPECT_EQ(none.GetSize(), 0u);
}

TEST(EzrString, AssignmentCopiesTheUsedSize) {
  CEzrString<char> big(200, 1);
  big = "hello";  // used 6, allocation 6 with grow-by 1
  // The size is now far larger than the text, so the checks can tell which of the two an
  // assignment carries over: the copy has to report 150, not 6.
  big.SetSize(150);
  CEzrString<char> copy;
  copy = big;
  EXPECT_STREQ(copy.GetPtr(), "hello");
  EXPECT_EQ(copy.GetSize(), 150u);
  CEzrString<char> built(big);
  EXPECT_STREQ(built.GetPtr(), "hello");
}

TEST(EzrString, NullTextsAndEdits) {
  CEzrString<char> s("abc", 3, 1);
  // A null text sorts below any string object here, and appending one changes nothing.
  EXPECT_EQ(Compare(s, nullptr), 1);
  EXPECT_EQ(CompareNoCase(s, nullptr), 1);
  EXPECT_EQ(CompareNoCase(s, "ABC"), 0);
  Append(s, static_cast<const char*>(nullptr));
  EXPECT_STREQ(s.GetPtr(), "abc");
  Append(s, "de");
  EXPECT_STREQ(s.GetPtr(), "abcde");
  CEzrString<char> mid("XY", 2, 1);
  // Position 2 lies between "ab" and "cde". The Delete after it then removes three characters from
  // index 1, "bXY", which leaves "acde".
  Insert(s, 2, mid);
  EXPECT_STREQ(s.GetPtr(), "abXYcde");
  Delete(s, 1, 3);
  EXPECT_STREQ(s.GetPtr(), "acde");
  // Deleting the whole text keeps the terminator, hence size 1 and not 0.
  Delete(s, 0, s.GetLen());
  EXPECT_STREQ(s.GetPtr(), "");
  EXPECT_EQ(s.GetSize(), 1u);
  Copy(s, "xyz", 2);
  EXPECT_STREQ(s.GetPtr(), "xy");
  // With a null source the count of 5 is ignored and the text becomes empty.
  Copy(s, nullptr, 5);
  EXPECT_STREQ(s.GetPtr(), "");
  s = "self";
  // The source lies in the buffer that has to grow, so Append must still find the "lf" after the
  // text has moved.
  Append(s, s.GetPtr() + 2);  // a piece of its own text
  EXPECT_STREQ(s.GetPtr(), "selflf");
  // Here source and target overlap: the tail from index 4 becomes the whole text.
  s = s.GetPtr() + 4;
  EXPECT_STREQ(s.GetPtr(), "lf");
  s = nullptr;
  EXPECT_STREQ(s.GetPtr(), "");
  CEzrString<char> a("a", 1, 1), b("b", 1, 1);
  EXPECT_TRUE(a < b && b > a && !(a == b) && a == "a");
}

TEST(EzrArray, CopyAndNullPointer) {
  CEzrArray<unsigned char> array(0, 1, 0);
  EXPECT_EQ(array.GetPtr(), nullptr);
  // The zero in the middle shows that an array is copied by count and does not stop at a NUL as a
  // string does.
  const unsigned char bytes[] = {1, 0, 2};
  Copy(array, bytes, 3);
  ASSERT_NE(array.GetPtr(), nullptr);
  EXPECT_EQ(std::memcmp(array.GetPtr(), bytes, 3), 0);
}

std::string walk(CEzrList<CEzrString<char>>& list) {
  std::string out;
  // GetNext returns the element at pos and moves pos on. It becomes null after the last node,
  // which ends the loop.
  for (_EZRPOS pos = list.HeadPos(); pos;) out += list.GetNext(pos).GetPtr();
  return out;
}

// The second argument of DelNode picks where the position goes after the removal: 0 to the
// following node, 1 to the preceding one. The list shrinks from "abc" to "bc", "b" and nothing, so
// head, tail and only node are each removed once.
TEST(EzrList, RemovalAndPositions) {
  CEzrList<CEzrString<char>> list(1);
  list.NewTail() = "a";
  list.NewTail() = "b";
  list.NewTail() = "c";
  EXPECT_EQ(walk(list), "abc");

  // Removing the head while walking forwards moves to the new head.
  _EZRPOS pos = list.HeadPos();
  list.DelNode(pos, 0);
  EXPECT_EQ(pos, list.HeadPos());
  EXPECT_STREQ(list.GetAtPos(pos).GetPtr(), "b");
  // Removing the tail backwards moves to the node before it.
  list.MoveNext(pos);
  list.DelNode(pos, 1);
  EXPECT_EQ(pos, list.HeadPos());
  EXPECT_EQ(list.GetCount(), 1);
  // The only node: head, tail and position become null.
  list.DelNode(pos, 0);
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(list.HeadPos(), nullptr);
  EXPECT_EQ(list.GetCount(), 0);
  // An emptied list has to accept new nodes, which fails if a stale tail pointer is left behind.
  list.NewTail() = "z";
  EXPECT_EQ(walk(list), "z");
  list.Lock();
  // Without a recursive lock the thread would block itself here. Each Lock needs its own Unlock.
  list.Lock();  // recursive
  list.Unlock();
  list.Unlock();
}

// A null position gives -8, and one that belongs to another list gives -9. Each exception also has
// to name the function that was called.
TEST(EzrList, BadPositionsThrowMinus8AndMinus9) {
  CEzrList<CEzrString<char>> list(0), other(0);
  other.NewTail() = "x";
  _EZRPOS foreign = other.HeadPos();
  // The lambdas capture nothing, so they convert to plain function pointers and one loop can run
  // all four calls.
  struct Case {
    const char* function;
    void (*call)(CEzrList<CEzrString<char>>&, _EZRPOS);
  };
  const Case cases[] = {
      {"CEzrList<>::GetNext", [](CEzrList<CEzrString<char>>& l, _EZRPOS p) { l.GetNext(p); }},
      {"CEzrList<>::GetAtPos", [](CEzrList<CEzrString<char>>& l, _EZRPOS p) { l.GetAtPos(p); }},
      {"CEzrList<>::MoveNext", [](CEzrList<CEzrString<char>>& l, _EZRPOS p) { l.MoveNext(p); }},
      {"CEzrList<>::DelNode", [](CEzrList<CEzrString<char>>& l, _EZRPOS p) { l.DelNode(p, 0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thrown([&] { c.call(list, nullptr); }), std::make_pair(-8, std::string(c.function)));
    EXPECT_EQ(thrown([&] { c.call(list, foreign); }), std::make_pair(-9, std::string(c.function)));
  }
  // The refused DelNode must not have unlinked the node from the list that owns it.
  EXPECT_EQ(other.GetCount(), 1);
}

// Equality and greater-than are all the comparisons the map needs from a key.
struct Key {
  int v;
  bool operator==(const Key& o) const { return v == o.v; }
  bool operator>(const Key& o) const { return v > o.v; }
};
typedef CEzrKeyList<Key, const Key&, CEzrString<char>, const CEzrString<char>&> KeyList;

// Black height of the subtree, or -1 when a rule is broken.
int blackHeight(const CEzrKeyListNodeBase* n, const CEzrKeyListNodeBase* nil, int lo, int hi) {
  // The sentinel counts as one black level and is recognised by its address. Its colour field
  // holds 0, the value for red, so each colour test on a child first has to rule out nil.
  if (n == nil) return 1;
  const int v = static_cast<const CEzrKeyListNode<Key, const Key&, CEzrString<char>, const CEzrString<char>&>*>(n)
                    ->m_Key.v;
  // lo and hi are the inclusive limits set by the ancestors. Passing v - 1 and v + 1 down makes a
  // duplicate key fail too. The keys used here are 0 to 19999, so neither step can overflow.
  if (v < lo || v > hi) return -1;
  const bool red = n->m_nColour == 0;
  if (red && ((n->m_pLeft != nil && n->m_pLeft->m_nColour == 0) ||
              (n->m_pRight != nil && n->m_pRight->m_nColour == 0)))
    return -1;
  if ((n->m_pLeft != nil && n->m_pLeft->m_pParent != n) || (n->m_pRight != nil && n->m_pRight->m_pParent != n))
    return -1;
  const int l = blackHeight(n->m_pLeft, nil, lo, v - 1), r = blackHeight(n->m_pRight, nil, v + 1, hi);
  if (l < 0 || r < 0 || l != r) return -1;
  // A red node adds nothing. A black root with two red leaves gets 1 from each leaf and returns 2.
  return l + (red ? 0 : 1);
}

TEST(EzrKeyList, LookupNewEntryAndBadPositions) {
  KeyList list(1);
  _EZRPOS pos = nullptr;
  // Lookup gives -2 for an empty map, 0 for a hit, and otherwise the side on which the key lies:
  // with only 5 stored, 3 gives -1 and 9 gives 1.
  EXPECT_EQ(list.Lookup(Key{5}, pos), -2);
  EXPECT_EQ(pos, list.Nil());
  int result = 99;
  CEzrString<char>& first = list.NewEntry(Key{5}, result);
  EXPECT_NE(result, 0);
  first = "five";
  // A result of 0 means the key was already there. The existing entry comes back with its value,
  // so "five" is still found below.
  CEzrString<char>& again = list.NewEntry(Key{5}, result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(list.Lookup(Key{3}, pos), -1);
  EXPECT_EQ(list.Lookup(Key{9}, pos), 1);
  ASSERT_EQ(list.Lookup(Key{5}, pos), 0);
  EXPECT_STREQ(list.GetAt(pos).GetPtr(), "five");
  KeyList other(0);
  other.NewEntry(Key{1}, result);
  _EZRPOS foreign = nullptr;
  // Fetches a position that is valid in the other map, to show that GetAt checks ownership and not
  // just for null.
  other.Lookup(Key{1}, foreign);
  EXPECT_EQ(thrown([&] { list.GetAt(nullptr); }), std::make_pair(-8, std::string("CEzrKeyList<>::GetAt")));
  EXPECT_EQ(thrown([&] { list.GetAt(foreign); }), std::make_pair(-9, std::string("CEzrKeyList<>::GetAt")));
  list.Empty();
  EXPECT_EQ(list.Root(), list.Nil());
  EXPECT_EQ(list.Lookup(Key{5}, pos), -2);
}

TEST(EzrKeyList, StaysRedBlackOverRandomInserts) {
  KeyList list(0);
  // The fixed seed gives the same keys on every run. Drawing 10000 times from 20000 values also
  // produces repeats, so new and existing keys both occur.
  std::mt19937 random(4711);
  std::set<int> keys;
  for (int i = 0; i < 10000; ++i) {
    const int k = static_cast<int>(random() % 20000);
    int result = 0;
    list.NewEntry(Key{k}, result);
    // Checked before the key goes into the set, which at this point holds just the earlier keys.
    EXPECT_EQ(result == 0, keys.count(k) == 1);
    keys.insert(k);
  }
  EXPECT_EQ(list.GetCount(), keys.size());
  ASSERT_NE(list.Root(), list.Nil());
  EXPECT_EQ(list.Root()->m_nColour, 1);
  EXPECT_EQ(list.Root()->m_pParent, list.Nil());
  // The root may hold any int, hence the full range. A broken rule anywhere below comes up as -1.
  EXPECT_GT(blackHeight(list.Root(), list.Nil(), INT32_MIN, INT32_MAX), 0);
  // The sentinel keeps colour 0 and its own links.
  EXPECT_EQ(list.Nil()->m_nColour, 0);
  EXPECT_EQ(list.Nil()->m_pLeft, list.Nil());
  EXPECT_EQ(list.Nil()->m_pParent, list.Nil());
  for (int k : keys) {
    _EZRPOS pos = nullptr;
    ASSERT_EQ(list.Lookup(Key{k}, pos), 0) << k;
  }
}

class TraceGuard : public vesptest::VespTest {};

// A guard starts with the given code, -2 here, and its destructor writes a line only if the code
// is still negative. The inner braces end each guard's life before the next begins. Zero, a
// positive warning code and a null trace all stay silent.
TEST_F(TraceGuard, TracesOneLineOnlyWhenLeftNegative) {
  const std::string file = env.tmpPath("guard.log");
  CEzrTrace trace;
  ASSERT_EQ(trace.Open(file.c_str(), 0, 0), 0);
  {
    CEzrTraceFunc done(&trace, "Done", -2);
    done.SetRC(0);
  }
  { CEzrTraceFunc left(&trace, "Left", -2); }
  {
    CEzrTraceFunc warned(&trace, "Warned", -2);
    warned.SetRC(1403);
  }
  { CEzrTraceFunc silent(nullptr, "Silent", -2); }
  try {
    // The exception destroys the guard during unwinding with its code unchanged, so the line shows
    // -2 and not the -10 that was thrown.
    CEzrTraceFunc thrower(trace, "Thrower", -2);
    throw CEzrException(-10, "Thrower");
  } catch (const CEzrException&) {
  }
  // The trace is closed before its file is read back.
  trace.Close();
  EXPECT_EQ(vesptest::readFile(file), "*ERR: in Left (-2)\n*ERR: in Thrower (-2)\n");
}

}  // namespace
