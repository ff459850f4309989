// CEzrKeyList: an ordered map stored as a red-black tree (rebalanced by the
// framework's EzrKeyListFixInsert), with an optional lock taken only by its
// owner. Entries live until the list is destroyed.
#pragma once

#include <new>

#include "ezrlist.h"

template <typename K, typename KArg, typename V, typename VArg>
class CEzrKeyList;

template <typename K, typename KArg, typename V, typename VArg>
class CEzrKeyListNode : public CEzrKeyListNodeBase {
public:
  typedef CEzrKeyList<K, KArg, V, VArg> List;
  CEzrKeyListNode(CEzrKeyListNodeBase* nil, KArg key, const List* owner)
      : CEzrKeyListNodeBase(nil, 0), m_Value(), m_Key(key), m_pOwner(owner) {}
  ~CEzrKeyListNode() override {}
  V m_Value;
  K m_Key;
  const List* m_pOwner;
};

template <typename K, typename KArg, typename V, typename VArg>
class CEzrKeyList {
public:
  typedef CEzrKeyListNode<K, KArg, V, VArg> Node;

  explicit CEzrKeyList(int withLock) : m_pRoot(&m_Nil), m_Nil(&m_Nil, 0), m_pNil(&m_Nil), m_nCount(0), m_pLock(nullptr) {
    if (withLock) m_pLock = _ezrNewLock("CEzrKeyList<>::CEzrKeyList");
  }
  ~CEzrKeyList() {
    Empty();
    _ezrFreeLock(m_pLock);
  }

  // 0 found (pos that node); else -2 (empty tree, pos the nil node), -1 or
  // 1: the side under pos where key belongs.
  int Lookup(KArg key, _EZRPOS& pos) const {
    int result = -2;
    CEzrKeyListNodeBase* node = m_pRoot;
    pos = node;
    while (node != m_pNil) {
      pos = node;
      int c = CompareKeys(key, static_cast<Node*>(node));
      if (c == 0) return 0;
      if (c == -1) {
        node = node->m_pLeft;
        result = -1;
      } else {
        node = node->m_pRight;
        result = 1;
      }
    }
    return result;
  }

  // The value under key, made when missing; result says what Lookup found.
  V& NewEntry(KArg key, int& result) {
    _EZRPOS pos = nullptr;
    result = Lookup(key, pos);
    if (result != 0) pos = NewAt(key, pos, result);
    return static_cast<Node*>(pos)->m_Value;
  }

  _EZRPOS NewAt(KArg key, _EZRPOS parent, int where) {
    Node* node = nullptr;
    try {
      node = new (std::nothrow) Node(m_pNil, key, this);
    } catch (...) {
      // Only a failing copy of the key or the value lands here.
      throw CEzrException(-10, "CEzrKeyList<>::NewAt");
    }
    if (!node) throw CEzrException(-10, "CEzrKeyList<>::NewAt");
    CEzrKeyListNodeBase* p = static_cast<CEzrKeyListNodeBase*>(parent);
    if (where == -2) {
      m_pRoot = node;
    } else if (where == -1) {
      p->m_pLeft = node;
      node->m_pParent = p;
    } else {
      p->m_pRight = node;
      node->m_pParent = p;
    }
    EzrKeyListFixInsert(m_pRoot, m_pNil, node, p);
    ++m_nCount;
    return node;
  }

  V& GetAt(_EZRPOS pos) {
    int rc = _CheckValidPos(pos);
    if (rc != 0) throw CEzrException(rc, "CEzrKeyList<>::GetAt");
    return static_cast<Node*>(pos)->m_Value;
  }

  int _CheckValidPos(_EZRPOS pos) const {
    if (!pos) return -8;
    if (pos == m_pNil) return -9;
    return static_cast<const Node*>(static_cast<CEzrKeyListNodeBase*>(pos))->m_pOwner == this ? 0 : -9;
  }

  // 0 when the node's key equals key, -1 when it is greater, else 1.
  int CompareKeys(KArg key, const Node* node) const {
    if (node->m_Key == key) return 0;
    if (node->m_Key > key) return -1;
    return 1;
  }

  void Empty() {
    EzrKeyListEmpty(m_pRoot, m_pNil);
    m_nCount = 0;
  }

  uint64_t GetCount() const { return m_nCount; }
  void Lock() {
    if (m_pLock) ezrCriticalSectionEnter(m_pLock);
  }
  void Unlock() {
    if (m_pLock) ezrCriticalSectionLeave(m_pLock);
  }
  // The tree, for checks of its shape.
  const CEzrKeyListNodeBase* Root() const { return m_pRoot; }
  const CEzrKeyListNodeBase* Nil() const { return m_pNil; }

  CEzrKeyList(const CEzrKeyList&) = delete;
  CEzrKeyList& operator=(const CEzrKeyList&) = delete;

private:
  CEzrKeyListNodeBase* m_pRoot;
  CEzrKeyListNodeBase m_Nil;
  CEzrKeyListNodeBase* m_pNil;
  uint64_t m_nCount;
  EzrCriticalSection* m_pLock;
};
