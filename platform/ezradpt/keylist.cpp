// The red-black routines of the ordered-map template. Colour 0 is red (new
// nodes), 1 black; the nil sentinel also carries colour 0, so it counts as
// black by identity, never by its colour.
#include "platform/ezradpt.h"

namespace {

// Rebalances a red-black tree after an insertion and deletes a whole tree. Nodes carry parent
// links, and the caller's nil sentinel stands for a missing child and for the root's parent. A new
// node must already be linked in as a leaf before EzrKeyListFixInsert recolours and rotates
// upwards from it; both entry points take the root by reference because they may replace it.
constexpr int kRed = 0;
constexpr int kBlack = 1;

// Without the identity test a missing uncle would pass for red and the sentinel would be
// recoloured.
bool isRed(const CEzrKeyListNodeBase* n, const CEzrKeyListNodeBase* nil) { return n != nil && n->m_nColour == kRed; }

// The right child of x must be a real node. With x 10, y 20 and 15 left of y, 20 moves up, 10
// becomes its left child and 15 the right child of 10, so the key order holds.
void rotateLeft(CEzrKeyListNodeBase*& root, CEzrKeyListNodeBase* nil, CEzrKeyListNodeBase* x) {
  CEzrKeyListNodeBase* y = x->m_pRight;
  x->m_pRight = y->m_pLeft;
  if (y->m_pLeft != nil) y->m_pLeft->m_pParent = x;
  y->m_pParent = x->m_pParent;
  if (x->m_pParent == nil)
    root = y;
  else if (x == x->m_pParent->m_pLeft)
    x->m_pParent->m_pLeft = y;
  else
    x->m_pParent->m_pRight = y;
  y->m_pLeft = x;
  x->m_pParent = y;
}

// Mirror image of rotateLeft; the left child of x must be a real node.
void rotateRight(CEzrKeyListNodeBase*& root, CEzrKeyListNodeBase* nil, CEzrKeyListNodeBase* x) {
  CEzrKeyListNodeBase* y = x->m_pLeft;
  x->m_pLeft = y->m_pRight;
  if (y->m_pRight != nil) y->m_pRight->m_pParent = x;
  y->m_pParent = x->m_pParent;
  if (x->m_pParent == nil)
    root = y;
  else if (x == x->m_pParent->m_pRight)
    x->m_pParent->m_pRight = y;
  else
    x->m_pParent->m_pLeft = y;
  y->m_pRight = x;
  x->m_pParent = y;
}

}  // namespace

void EzrKeyListFixInsert(CEzrKeyListNodeBase*& root, CEzrKeyListNodeBase* nil, CEzrKeyListNodeBase* node,
                         CEzrKeyListNodeBase*) {
  if (!node || node == nil) return;
  node->m_nColour = kRed;
  // A red parent is never the root, which is black between insertions, so the grandparent is a
  // real node.
  while (node != root && isRed(node->m_pParent, nil)) {
    CEzrKeyListNodeBase* parent = node->m_pParent;
    CEzrKeyListNodeBase* grand = parent->m_pParent;
    if (parent == grand->m_pLeft) {
      CEzrKeyListNodeBase* uncle = grand->m_pRight;
      // Recolouring keeps the black count of the paths but may put two reds together higher up, so
      // the loop continues from the grandparent.
      if (isRed(uncle, nil)) {
        parent->m_nColour = kBlack;
        uncle->m_nColour = kBlack;
        grand->m_nColour = kRed;
        node = grand;
        continue;
      }
      // An inner node is first turned outwards: with 30 over 10 over 20, this puts 20 above 10,
      // and the rotation at 30 then leaves 20 over 10 and 30.
      if (node == parent->m_pRight) {
        node = parent;
        rotateLeft(root, nil, node);
        parent = node->m_pParent;
      }
      parent->m_nColour = kBlack;
      grand->m_nColour = kRed;
      rotateRight(root, nil, grand);
    } else {
      CEzrKeyListNodeBase* uncle = grand->m_pLeft;
      if (isRed(uncle, nil)) {
        parent->m_nColour = kBlack;
        uncle->m_nColour = kBlack;
        grand->m_nColour = kRed;
        node = grand;
        continue;
      }
      if (node == parent->m_pLeft) {
        node = parent;
        rotateRight(root, nil, node);
        parent = node->m_pParent;
      }
      parent->m_nColour = kBlack;
      grand->m_nColour = kRed;
      rotateLeft(root, nil, grand);
    }
  }
  // Recolouring can leave the root red; blackening it lengthens all paths equally.
  root->m_nColour = kBlack;
  // The rotations never write the sentinel's links or colour, so it stays
  // as the list built it.
}

void EzrKeyListEmpty(CEzrKeyListNodeBase*& root, CEzrKeyListNodeBase* nil) {
  // Iterative post-order: cut each node off its parent before deleting it.
  CEzrKeyListNodeBase* n = root;
  // Handles a null root as well as an empty tree. Only leaves are deleted, and the walk ends when
  // the root's parent, nil, is reached.
  while (n && n != nil) {
    if (n->m_pLeft != nil) {
      n = n->m_pLeft;
    } else if (n->m_pRight != nil) {
      n = n->m_pRight;
    } else {
      CEzrKeyListNodeBase* parent = n->m_pParent;
      if (parent != nil) {
        // Without this cut the walk would descend into the deleted node again.
        if (parent->m_pLeft == n)
          parent->m_pLeft = nil;
        else
          parent->m_pRight = nil;
      }
      delete n;
      n = parent;
    }
  }
  root = nil;
}
