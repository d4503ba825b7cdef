// The red-black tree behind OrderedCollection. Missing children count as
// black leaves; every path from the root down holds the same number of
// black nodes and no red node has a red child, so the height stays within
// twice the logarithm of the size.
#include <Library/Support/Memory.h>
#include <Library/Support/OrderedCollection.h>

struct OrderedCollectionEntry {
  OrderedCollectionEntry *Parent;
  OrderedCollectionEntry *Left;
  OrderedCollectionEntry *Right;
  bool Red;
  void *UserStruct;
};

struct OrderedCollection {
  OrderedCollectionEntry *Root;
  OrderedCollectionUserCompare UserCompare;
  OrderedCollectionKeyCompare KeyCompare;
};

namespace {

bool IsRed(const OrderedCollectionEntry *Node) { return Node != nullptr && Node->Red; }

// Makes Child (a child of Node) take Node's place in the tree.
void Replace(OrderedCollection *Tree, OrderedCollectionEntry *Node, OrderedCollectionEntry *Child) {
  Child->Parent = Node->Parent;
  if (Node->Parent == nullptr)
    Tree->Root = Child;
  else if (Node->Parent->Left == Node)
    Node->Parent->Left = Child;
  else
    Node->Parent->Right = Child;
}

void RotateLeft(OrderedCollection *Tree, OrderedCollectionEntry *Node) {
  OrderedCollectionEntry *Pivot = Node->Right;
  Node->Right = Pivot->Left;
  if (Pivot->Left != nullptr) Pivot->Left->Parent = Node;
  Replace(Tree, Node, Pivot);
  Pivot->Left = Node;
  Node->Parent = Pivot;
}

void RotateRight(OrderedCollection *Tree, OrderedCollectionEntry *Node) {
  OrderedCollectionEntry *Pivot = Node->Left;
  Node->Left = Pivot->Right;
  if (Pivot->Right != nullptr) Pivot->Right->Parent = Node;
  Replace(Tree, Node, Pivot);
  Pivot->Right = Node;
  Node->Parent = Pivot;
}

// Restores the red rule after a red node was hung below Node's parent.
void RebalanceAfterInsert(OrderedCollection *Tree, OrderedCollectionEntry *Node) {
  while (IsRed(Node->Parent)) {
    OrderedCollectionEntry *Parent = Node->Parent;
    OrderedCollectionEntry *Grand = Parent->Parent;  // exists: the root is black
    bool ParentIsLeft = Grand->Left == Parent;
    OrderedCollectionEntry *Uncle = ParentIsLeft ? Grand->Right : Grand->Left;
    if (IsRed(Uncle)) {
      // Push the grandparent's blackness down one level and go on from it.
      Parent->Red = Uncle->Red = false;
      Grand->Red = true;
      Node = Grand;
      continue;
    }
    // Bring the red pair into a line, then rotate the grandparent over.
    if (ParentIsLeft && Node == Parent->Right) {
      RotateLeft(Tree, Parent);
      Node = Parent;
    } else if (!ParentIsLeft && Node == Parent->Left) {
      RotateRight(Tree, Parent);
      Node = Parent;
    }
    Node->Parent->Red = false;
    Grand->Red = true;
    if (ParentIsLeft)
      RotateRight(Tree, Grand);
    else
      RotateLeft(Tree, Grand);
  }
  Tree->Root->Red = false;
}

}  // namespace

OrderedCollection *OrderedCollectionInit(OrderedCollectionUserCompare UserCompare,
                                         OrderedCollectionKeyCompare KeyCompare) {
  auto *Tree = static_cast<OrderedCollection *>(AllocateZeroPool(sizeof(OrderedCollection)));
  if (Tree == nullptr) return nullptr;
  Tree->UserCompare = UserCompare;
  Tree->KeyCompare = KeyCompare;
  return Tree;
}

bool OrderedCollectionIsEmpty(const OrderedCollection *Collection) { return Collection->Root == nullptr; }

void OrderedCollectionFree(OrderedCollection *Collection, void (*FreeRecord)(void *UserStruct)) {
  if (Collection == nullptr) return;
  // Post-order without recursion: free leaves, climbing back up by the parent links.
  OrderedCollectionEntry *Node = Collection->Root;
  while (Node != nullptr) {
    if (Node->Left != nullptr) {
      Node = Node->Left;
      continue;
    }
    if (Node->Right != nullptr) {
      Node = Node->Right;
      continue;
    }
    OrderedCollectionEntry *Parent = Node->Parent;
    if (Parent != nullptr) (Parent->Left == Node ? Parent->Left : Parent->Right) = nullptr;
    if (FreeRecord != nullptr) FreeRecord(Node->UserStruct);
    FreePool(Node);
    Node = Parent;
  }
  FreePool(Collection);
}

OrderedCollectionEntry *OrderedCollectionFind(const OrderedCollection *Collection, const void *StandaloneKey) {
  OrderedCollectionEntry *Node = Collection->Root;
  while (Node != nullptr) {
    INTN Order = Collection->KeyCompare(StandaloneKey, Node->UserStruct);
    if (Order == 0) return Node;
    Node = Order < 0 ? Node->Left : Node->Right;
  }
  return nullptr;
}

EFI_STATUS OrderedCollectionInsert(OrderedCollection *Collection, OrderedCollectionEntry **Entry, void *UserStruct) {
  OrderedCollectionEntry *Parent = nullptr;
  OrderedCollectionEntry **Link = &Collection->Root;
  while (*Link != nullptr) {
    INTN Order = Collection->UserCompare(UserStruct, (*Link)->UserStruct);
    if (Order == 0) {
      if (Entry != nullptr) *Entry = *Link;
      return EFI_ALREADY_STARTED;
    }
    Parent = *Link;
    Link = Order < 0 ? &Parent->Left : &Parent->Right;
  }
  auto *Node = static_cast<OrderedCollectionEntry *>(AllocateZeroPool(sizeof(OrderedCollectionEntry)));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  Node->Parent = Parent;
  Node->Red = true;
  Node->UserStruct = UserStruct;
  *Link = Node;
  RebalanceAfterInsert(Collection, Node);
  if (Entry != nullptr) *Entry = Node;
  return EFI_SUCCESS;
}

OrderedCollectionEntry *OrderedCollectionMin(const OrderedCollection *Collection) {
  OrderedCollectionEntry *Node = Collection->Root;
  while (Node != nullptr && Node->Left != nullptr) Node = Node->Left;
  return Node;
}

OrderedCollectionEntry *OrderedCollectionNext(const OrderedCollectionEntry *Entry) {
  if (Entry == nullptr) return nullptr;
  if (Entry->Right != nullptr) {
    OrderedCollectionEntry *Node = Entry->Right;
    while (Node->Left != nullptr) Node = Node->Left;
    return Node;
  }
  // Climb until coming up from a left child: that parent is next.
  const OrderedCollectionEntry *Node = Entry;
  OrderedCollectionEntry *Parent = Entry->Parent;
  while (Parent != nullptr && Parent->Right == Node) {
    Node = Parent;
    Parent = Parent->Parent;
  }
  return Parent;
}

void *OrderedCollectionUserStruct(const OrderedCollectionEntry *Entry) { return Entry->UserStruct; }
