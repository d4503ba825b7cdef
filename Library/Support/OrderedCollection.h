// An ordered collection of user records: a red-black tree whose order is
// given by two comparison functions, one between records and one between a
// key and a record. The tree owns its nodes, never the records.
#pragma once

#include <Uefi.h>

// Negative, zero or positive as the first sorts before, with or after the second.
typedef INTN (*OrderedCollectionUserCompare)(const void *UserStruct1, const void *UserStruct2);
typedef INTN (*OrderedCollectionKeyCompare)(const void *StandaloneKey, const void *UserStruct);

struct OrderedCollectionEntry;
struct OrderedCollection;

// A new, empty collection, or null when memory runs out.
OrderedCollection *OrderedCollectionInit(OrderedCollectionUserCompare UserCompare,
                                         OrderedCollectionKeyCompare KeyCompare);
bool OrderedCollectionIsEmpty(const OrderedCollection *Collection);
// Frees every node and the collection; FreeRecord (may be null) is called
// for each record first.
void OrderedCollectionFree(OrderedCollection *Collection, void (*FreeRecord)(void *UserStruct));

// The entry whose record equals Key, or null.
OrderedCollectionEntry *OrderedCollectionFind(const OrderedCollection *Collection, const void *StandaloneKey);
// Inserts a record and rebalances. EFI_SUCCESS, or EFI_ALREADY_STARTED when
// an equal record is in already (Entry then receives that one's entry; the
// new record is not kept), or EFI_OUT_OF_RESOURCES. Entry may be null.
EFI_STATUS OrderedCollectionInsert(OrderedCollection *Collection, OrderedCollectionEntry **Entry, void *UserStruct);

// In-order walk: the smallest entry, then each next one; null past the end.
OrderedCollectionEntry *OrderedCollectionMin(const OrderedCollection *Collection);
OrderedCollectionEntry *OrderedCollectionNext(const OrderedCollectionEntry *Entry);
void *OrderedCollectionUserStruct(const OrderedCollectionEntry *Entry);
