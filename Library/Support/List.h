// Intrusive doubly linked lists with the specifications' LIST_ENTRY links.
// A list head is a LIST_ENTRY whose links point to itself when empty.
#pragma once

#include <Uefi.h>

#include <cstddef>

inline void InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
}
inline bool IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head; }
inline bool IsNull(const LIST_ENTRY *Head, const LIST_ENTRY *Node) { return Head == Node; }
inline bool IsNodeAtEnd(const LIST_ENTRY *Head, const LIST_ENTRY *Node) { return Node->ForwardLink == Head; }
inline LIST_ENTRY *GetFirstNode(const LIST_ENTRY *Head) { return Head->ForwardLink; }
inline LIST_ENTRY *GetNextNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->ForwardLink; }
inline LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->BackLink; }

inline void InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Head->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
}
inline void InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
}
// Unlinks an entry and leaves it pointing at itself, so a second removal is harmless.
inline LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Entry->ForwardLink->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Entry->ForwardLink;
  Entry->ForwardLink = Entry;
  Entry->BackLink = Entry;
  return Next;
}
// Exchanges the places of two entries of one list (neighbours included).
inline void SwapListEntries(LIST_ENTRY *First, LIST_ENTRY *Second) {
  if (First == Second) return;
  LIST_ENTRY *Anchor = Second->BackLink;
  RemoveEntryList(Second);
  // Put Second where First is, then First where Second was.
  InsertTailList(First, Second);  // Second now directly before First
  if (Anchor == First) return;    // they were neighbours: done
  RemoveEntryList(First);
  InsertHeadList(Anchor, First);
}

// The record that holds a link: ContainerOf(Link, MapEntry, Link).
#define ContainerOf(Pointer, Type, Field) \
  (reinterpret_cast<Type *>(reinterpret_cast<UINT8 *>(Pointer) - offsetof(Type, Field)))

// Iteration over the records of a list:
//   for (MapEntry *Entry : RECORDS(&Head, MapEntry, Link)) ...
// Removing the current record while iterating is safe: the next link is read first.
template <class Record>
class ListRange {
 public:
  ListRange(LIST_ENTRY *Head, UINTN Offset) : Head_(Head), Offset_(Offset) {}
  class Iterator {
   public:
    Iterator(LIST_ENTRY *Node, UINTN Offset) : Node_(Node), Next_(Node->ForwardLink), Offset_(Offset) {}
    Record *operator*() const { return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(Node_) - Offset_); }
    Iterator &operator++() {
      Node_ = Next_;
      Next_ = Node_->ForwardLink;
      return *this;
    }
    bool operator!=(const Iterator &Other) const { return Node_ != Other.Node_; }

   private:
    LIST_ENTRY *Node_;
    LIST_ENTRY *Next_;
    UINTN Offset_;
  };
  Iterator begin() const { return Iterator(Head_->ForwardLink, Offset_); }
  Iterator end() const { return Iterator(Head_, Offset_); }

 private:
  LIST_ENTRY *Head_;
  UINTN Offset_;
};
#define RECORDS(Head, Type, Field) ListRange<Type>((Head), offsetof(Type, Field))
