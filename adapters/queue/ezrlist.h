// CEzrList with CEzrListNode: a doubly linked list with an optional lock
// (taken only by its owner through Lock and Unlock) and validated positions.
#pragma once

#include <new>

#include "ezrstring.h"

// A position: the address of a node; null is the end of a walk.
typedef void* _EZRPOS;

template <typename T>
class CEzrList;

template <typename T>
class CEzrListNode {
public:
  explicit CEzrListNode(const CEzrList<T>* owner) : m_Value(), m_pOwner(owner), m_pPrev(nullptr), m_pNext(nullptr) {}
  // Links the neighbours to each other; the list keeps its own head, tail
  // and count.
  ~CEzrListNode() {
    if (m_pPrev) m_pPrev->m_pNext = m_pNext;
    if (m_pNext) m_pNext->m_pPrev = m_pPrev;
  }
  CEzrListNode* Next() const { return m_pNext; }
  CEzrListNode* Prev() const { return m_pPrev; }
  int IsFirst() const { return m_pPrev ? 0 : 1; }
  int IsLast() const { return m_pNext ? 0 : 1; }
  int InList(const CEzrList<T>* list) const { return m_pOwner == list ? 1 : 0; }
  // A new node of the same list right after this one.
  CEzrListNode* NewAfter() {
    CEzrListNode* node = new (std::nothrow) CEzrListNode(m_pOwner);
    if (!node) throw CEzrException(-10, "CEzrListNode<>::NewAfter");
    node->m_pPrev = this;
    node->m_pNext = m_pNext;
    if (m_pNext) m_pNext->m_pPrev = node;
    m_pNext = node;
    return node;
  }
  T& Value() { return m_Value; }

  CEzrListNode(const CEzrListNode&) = delete;
  CEzrListNode& operator=(const CEzrListNode&) = delete;

private:
  T m_Value;  // first: a node and its value share one address
  const CEzrList<T>* m_pOwner;
  CEzrListNode* m_pPrev;
  CEzrListNode* m_pNext;
};

template <typename T>
class CEzrList {
public:
  typedef CEzrListNode<T> Node;

  explicit CEzrList(int withLock) : m_pHead(nullptr), m_pTail(nullptr), m_pLock(nullptr), m_nCount(0) {
    if (withLock) m_pLock = _ezrNewLock("CEzrList<>::CEzrList");
  }
  ~CEzrList() {
    Empty();
    _ezrFreeLock(m_pLock);
  }

  // Appends a node with a default value; returns that value.
  T& NewTail() {
    Node* node;
    if (m_pTail) {
      node = m_pTail->NewAfter();
    } else {
      node = new (std::nothrow) Node(this);
      if (!node) throw CEzrException(-10, "CEzrList<>::NewTail");
      m_pHead = node;
    }
    m_pTail = node;
    ++m_nCount;
    return node->Value();
  }

  _EZRPOS HeadPos() const { return m_pHead; }

  T& GetNext(_EZRPOS& pos) {
    Node* node = checked(pos, "CEzrList<>::GetNext");
    pos = node->Next();
    return node->Value();
  }
  T& GetAtPos(_EZRPOS pos) { return checked(pos, "CEzrList<>::GetAtPos")->Value(); }
  void MoveNext(_EZRPOS& pos) { pos = checked(pos, "CEzrList<>::MoveNext")->Next(); }

  // Removes the node at pos; pos moves to its previous node (backwards
  // non-zero) or its next one.
  void DelNode(_EZRPOS& pos, int backwards) {
    Node* node = checked(pos, "CEzrList<>::DelNode");
    if (node == m_pHead) m_pHead = node->Next();
    if (node == m_pTail) m_pTail = node->Prev();
    pos = backwards ? node->Prev() : node->Next();
    --m_nCount;
    delete node;
  }

  void Empty() {
    Node* node = m_pHead;
    m_pHead = m_pTail = nullptr;
    while (node) {
      Node* next = node->Next();
      delete node;
      node = next;
    }
    m_nCount = 0;
  }

  int GetCount() const { return m_nCount; }
  void Lock() {
    if (m_pLock) ezrCriticalSectionEnter(m_pLock);
  }
  void Unlock() {
    if (m_pLock) ezrCriticalSectionLeave(m_pLock);
  }

  // 0 for a node of this list, -8 for a null position, -9 for a node of
  // another list.
  int _CheckValidPos(_EZRPOS pos) const {
    if (!pos) return -8;
    return static_cast<const Node*>(pos)->InList(this) ? 0 : -9;
  }

  CEzrList(const CEzrList&) = delete;
  CEzrList& operator=(const CEzrList&) = delete;

private:
  Node* checked(_EZRPOS pos, const char* function) const {
    int rc = _CheckValidPos(pos);
    if (rc != 0) throw CEzrException(rc, function);
    return static_cast<Node*>(pos);
  }

  Node* m_pHead;
  Node* m_pTail;
  EzrCriticalSection* m_pLock;
  int m_nCount;
};
