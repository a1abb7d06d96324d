// Containers and scope guards.
//
// CVsList (doubly linked list), CVsListMap (hash map that also keeps its
// entries in an ordered list) and CVsListMap2 (two values per key) take their
// nodes from blocks of nodes they own, so most insertions and removals touch
// no heap. No locks: an owner sharing one between threads guards it.
#pragma once

#include "foundation/vsascii.h"
#include "foundation/vsstring.h"
#include "foundation/vssystem.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Opaque position: a node of a list or map; null before the first or after
// the last entry.
typedef struct TVsStrick_VS_POS_tag {
} *TVsStrick_VS_POS;

// ---- keys ------------------------------------------------------------------------

// Hash of a CVsString key: FNV-1a over every byte (upper-cased first when the
// map ignores case), so keys a peer chooses that differ anywhere spread over
// the buckets; "" hashes to 0.
inline uint32_t VsHashStringKey(const char *text, size_t length, bool ignoreCase) {
  if (length == 0)
    return 0;
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (ignoreCase)
      c = static_cast<unsigned char>(VsAsciiToUpper(static_cast<char>(c)));
    h = (h ^ c) * 16777619u;
  }
  return h;
}

template <typename K>
inline uint32_t VsHashKey(const K &key, bool ignoreCase) {
  if constexpr (std::is_base_of<CVsString, K>::value) {
    const char *t = key.SafeGetStr();
    return VsHashStringKey(t, strlen(t), ignoreCase);
  } else if constexpr (std::is_same<K, _GUID>::value) {
    (void)ignoreCase;
    return key.Data1;
  } else if constexpr (std::is_pointer<K>::value) {
    (void)ignoreCase;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  } else {
    (void)ignoreCase;
    return static_cast<uint32_t>(key);
  }
}

template <typename K>
inline bool VsKeysEqual(const K &a, const K &b, bool ignoreCase) {
  if constexpr (std::is_base_of<CVsString, K>::value)
    return a.Compare(b, ignoreCase) == 0;
  else if constexpr (std::is_same<K, _GUID>::value)
    return std::memcmp(&a, &b, sizeof a) == 0;
  else
    return a == b;
}

// ---- node blocks -------------------------------------------------------------------

// Blocks of nodes for one container. NodeT has the fields pBlock and pNext;
// free nodes are chained through pNext. The block list links exactly the
// blocks with at least one free node.
template <typename NodeT>
class TVsNodePool {
 public:
  struct Block {
    uint32_t nFree;
    Block *pNext;
    Block *pPrev;
    NodeT *pFirstFree;
  };

  explicit TVsNodePool(uint32_t perBlock) : m_nPerBlock(perBlock ? perBlock : 1) {}
  ~TVsNodePool() { ReleaseFreeBlocks(); }
  TVsNodePool(const TVsNodePool &) = delete;
  TVsNodePool &operator=(const TVsNodePool &) = delete;

  uint32_t PerBlock() const { return m_nPerBlock; }
  // Blocks currently allocated.
  uint32_t BlockCount() const { return m_nBlocks; }

  // A node with raw (unconstructed) contents, or null when no block can be had.
  NodeT *Take() {
    if (!m_pBlocks && !NewBlock())
      return nullptr;
    Block *b = m_pBlocks;
    NodeT *n = b->pFirstFree;
    b->pFirstFree = static_cast<NodeT *>(n->pNext);
    --b->nFree;
    if (b->nFree == 0) {
      m_pBlocks = b->pNext;
      if (m_pBlocks)
        m_pBlocks->pPrev = nullptr;
      b->pNext = b->pPrev = nullptr;
    }
    n->pBlock = b;
    n->pNext = nullptr;
    return n;
  }

  // Gives back a node whose contents are already destroyed.
  void Give(NodeT *n) {
    Block *b = static_cast<Block *>(n->pBlock);
    n->pNext = b->pFirstFree;
    b->pFirstFree = n;
    bool wasFull = b->nFree == 0;
    ++b->nFree;
    if (wasFull) {
      b->pPrev = nullptr;
      b->pNext = m_pBlocks;
      if (m_pBlocks)
        m_pBlocks->pPrev = b;
      m_pBlocks = b;
    }
    // An entirely free block goes back to the heap unless it is the only
    // block with room, so a container oscillating at a block boundary does
    // not allocate on every step.
    if (b->nFree == m_nPerBlock && !(b == m_pBlocks && !b->pNext)) {
      if (b->pPrev)
        b->pPrev->pNext = b->pNext;
      else
        m_pBlocks = b->pNext;
      if (b->pNext)
        b->pNext->pPrev = b->pPrev;
      Free(b);
    }
  }

  // Releases the blocks on the block list (all nodes must be given back).
  void ReleaseFreeBlocks() {
    while (m_pBlocks) {
      Block *b = m_pBlocks;
      m_pBlocks = b->pNext;
      Free(b);
    }
  }

 private:
  static constexpr size_t NodeOffset() {
    return (sizeof(Block) + alignof(NodeT) - 1) / alignof(NodeT) * alignof(NodeT);
  }
  bool NewBlock() {
    static_assert(alignof(NodeT) <= 16, "heap blocks are 16-byte aligned");
    if (m_nPerBlock > (kVsMaxAllocSize - NodeOffset()) / sizeof(NodeT))
      return false;
    void *mem = VsAlloc(NodeOffset() + size_t(m_nPerBlock) * sizeof(NodeT));
    if (!mem)
      return false;
    Block *b = static_cast<Block *>(mem);
    b->nFree = m_nPerBlock;
    b->pNext = b->pPrev = nullptr;
    NodeT *nodes = reinterpret_cast<NodeT *>(static_cast<char *>(mem) + NodeOffset());
    for (uint32_t i = 0; i < m_nPerBlock; ++i) {
      nodes[i].pBlock = b;
      nodes[i].pNext = (i + 1 < m_nPerBlock) ? &nodes[i + 1] : nullptr;
    }
    b->pFirstFree = nodes;
    m_pBlocks = b;
    ++m_nBlocks;
    return true;
  }
  void Free(Block *b) {
    _Vs_SmartFree(b);
    --m_nBlocks;
  }

  uint32_t m_nPerBlock;
  Block *m_pBlocks = nullptr;
  uint32_t m_nBlocks = 0;
};

// Raw room for one T inside a node; constructed and destroyed by hand.
template <typename T>
struct TVsNodeSlot {
  alignas(T) unsigned char raw[sizeof(T)];
  T &get() { return *std::launder(reinterpret_cast<T *>(raw)); }
  const T &get() const { return *std::launder(reinterpret_cast<const T *>(raw)); }
};

// ---- CVsList --------------------------------------------------------------------------

template <typename T>
class CVsList {
 public:
  struct Node {
    void *pBlock;
    Node *pPrev;
    Node *pNext;
    TVsNodeSlot<T> element;
  };

  explicit CVsList(bool ignoreCase = false, uint32_t nodesPerBlock = 11)
      : m_bIgnoreCase(ignoreCase), m_pool(nodesPerBlock) {}
  CVsList(const CVsList &other) : m_bIgnoreCase(other.m_bIgnoreCase), m_pool(other.m_pool.PerBlock()) {
    AddTail(&other);
  }
  ~CVsList() {
    RemoveAll();
    m_pool.ReleaseFreeBlocks();
  }
  CVsList &operator=(const CVsList &other) {
    if (this != &other) {
      RemoveAll();
      AddTail(&other);
    }
    return *this;
  }

  uint32_t GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  bool IsIgnoreCase() const { return m_bIgnoreCase; }
  uint32_t InternalBlockCount() const { return m_pool.BlockCount(); }

  TVsStrick_VS_POS GetHeadPosition() const { return Pos(m_pHead); }
  TVsStrick_VS_POS GetTailPosition() const { return Pos(m_pTail); }
  // The element at pos; pos moves to the next / previous node.
  T &GetNext(TVsStrick_VS_POS &pos) const {
    Node *n = NodeOf(pos);
    pos = Pos(n->pNext);
    return n->element.get();
  }
  T &GetPrev(TVsStrick_VS_POS &pos) const {
    Node *n = NodeOf(pos);
    pos = Pos(n->pPrev);
    return n->element.get();
  }
  T &GetAt(TVsStrick_VS_POS pos) const { return NodeOf(pos)->element.get(); }
  void SetAt(TVsStrick_VS_POS pos, const T &value) { NodeOf(pos)->element.get() = value; }
  T &GetHead() const { return m_pHead->element.get(); }
  T &GetTail() const { return m_pTail->element.get(); }

  TVsStrick_VS_POS AddHead(const T &value) { return InsertBefore(nullptr, value); }
  TVsStrick_VS_POS AddTail(const T &value) {
    Node *n = CreateNewNode(value);
    if (!n)
      return nullptr;
    n->pPrev = m_pTail;
    if (m_pTail)
      m_pTail->pNext = n;
    else
      m_pHead = n;
    m_pTail = n;
    return Pos(n);
  }
  void AddTail(const CVsList *other) {
    if (!other || other == this)
      return;
    for (Node *n = other->m_pHead; n; n = n->pNext)
      AddTail(n->element.get());
  }
  TVsStrick_VS_POS InsertBefore(TVsStrick_VS_POS pos, const T &value) {
    Node *at = NodeOf(pos);
    if (!at)
      at = m_pHead;
    Node *n = CreateNewNode(value);
    if (!n)
      return nullptr;
    n->pNext = at;
    n->pPrev = at ? at->pPrev : nullptr;
    if (at) {
      if (at->pPrev)
        at->pPrev->pNext = n;
      at->pPrev = n;
    }
    if (at == m_pHead)
      m_pHead = n;
    if (!m_pTail)
      m_pTail = n;
    return Pos(n);
  }
  void RemoveAt(TVsStrick_VS_POS pos) {
    Node *n = NodeOf(pos);
    if (!n)
      return;
    if (n->pPrev)
      n->pPrev->pNext = n->pNext;
    else
      m_pHead = n->pNext;
    if (n->pNext)
      n->pNext->pPrev = n->pPrev;
    else
      m_pTail = n->pPrev;
    FreeNode(n);
  }
  void RemoveHead() { RemoveAt(Pos(m_pHead)); }
  void RemoveTail() { RemoveAt(Pos(m_pTail)); }
  void RemoveAll() {
    Node *n = m_pHead;
    m_pHead = m_pTail = nullptr;
    while (n) {
      Node *next = n->pNext;
      FreeNode(n);
      n = next;
    }
  }

  // First position after `after` (from the head when null) holding value.
  TVsStrick_VS_POS Find(const T &value, TVsStrick_VS_POS after = nullptr) const {
    Node *n = after ? NodeOf(after)->pNext : m_pHead;
    for (; n; n = n->pNext) {
      if constexpr (std::is_base_of<CVsString, T>::value) {
        if (n->element.get().Compare(value, m_bIgnoreCase) == 0)
          return Pos(n);
      } else {
        if (n->element.get() == value)
          return Pos(n);
      }
    }
    return nullptr;
  }
  TVsStrick_VS_POS FindIndex(uint32_t index) const {
    Node *n = m_pHead;
    for (uint32_t i = 0; n && i < index; ++i)
      n = n->pNext;
    return Pos(n);
  }

 private:
  static TVsStrick_VS_POS Pos(Node *n) { return reinterpret_cast<TVsStrick_VS_POS>(n); }
  static Node *NodeOf(TVsStrick_VS_POS p) { return reinterpret_cast<Node *>(p); }

  Node *CreateNewNode(const T &value) {
    Node *n = m_pool.Take();
    if (!n)
      return nullptr;
    new (n->element.raw) T(value);
    n->pPrev = n->pNext = nullptr;
    ++m_nCount;
    return n;
  }
  void FreeNode(Node *n) {
    n->element.get().~T();
    --m_nCount;
    m_pool.Give(n);
  }

  uint32_t m_nCount = 0;
  bool m_bIgnoreCase;
  Node *m_pHead = nullptr;
  Node *m_pTail = nullptr;
  TVsNodePool<Node> m_pool;
};

// ---- CVsListMap / CVsListMap2 ------------------------------------------------------------

// The two words a bucket slot shares with the front of a node, so unlinking
// works the same whether a back-link is a node or a slot.
struct TVsBucketLink {
  TVsBucketLink *pBucketPrev;
  TVsBucketLink *pBucketNext;
};

template <typename V1, typename V2>
struct TVsValuePair {
  V1 value1;
  V2 value2;
};

// The map machinery shared by CVsListMap (P = V) and CVsListMap2
// (P = TVsValuePair<V1, V2>).
template <typename K, typename P>
class TVsListMapBase {
 public:
  struct Node : TVsBucketLink {
    void *pBlock;
    Node *pPrev;
    Node *pNext;
    TVsNodeSlot<K> key;
    TVsNodeSlot<P> value;
  };

  uint32_t GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }
  bool IsIgnoreCase() const { return m_bIgnoreCase; }
  // Only an empty map can change how it compares keys; false otherwise.
  bool SetIgnoreCase(bool ignoreCase) {
    if (m_nCount != 0)
      return false;
    m_bIgnoreCase = ignoreCase;
    return true;
  }
  uint32_t GetHashSize() const { return m_nHashSize; }
  uint32_t InternalBlockCount() const { return m_pool.BlockCount(); }
  const void *InternalBucketArray() const { return m_pBuckets; }

  TVsStrick_VS_POS GetHeadPosition() const { return Pos(m_pHead); }
  TVsStrick_VS_POS GetTailPosition() const { return Pos(m_pTail); }
  TVsStrick_VS_POS GetNextPosition(TVsStrick_VS_POS pos) const { return Pos(NodeOf(pos)->pNext); }
  TVsStrick_VS_POS GetPrevPosition(TVsStrick_VS_POS pos) const { return Pos(NodeOf(pos)->pPrev); }
  const K &GetKeyAt(TVsStrick_VS_POS pos) const { return NodeOf(pos)->key.get(); }

  uint32_t GetHash(const K &key) const { return VsHashKey(key, m_bIgnoreCase); }
  // Position of key, or null.
  TVsStrick_VS_POS Find(const K &key) const { return Pos(FindInBucket(GetHash(key), key)); }
  // Removes key; false when it is not there.
  bool RemoveKey(const K &key) {
    Node *n = FindInBucket(GetHash(key), key);
    if (!n)
      return false;
    OrphanBucket(n);
    OrphanList(n);
    FreeNode(n);
    return true;
  }
  void RemoveAt(TVsStrick_VS_POS pos) {
    Node *n = NodeOf(pos);
    if (!n)
      return;
    OrphanBucket(n);
    OrphanList(n);
    FreeNode(n);
  }
  void RemoveAll() {
    Node *n = m_pHead;
    m_pHead = m_pTail = nullptr;
    while (n) {
      Node *next = n->pNext;
      n->pBucketPrev = n->pBucketNext = nullptr;
      FreeNode(n);
      n = next;
    }
    if (m_pBuckets)
      std::memset(static_cast<void *>(m_pBuckets), 0, size_t(m_nHashSize) * sizeof(TVsBucketLink));
  }

  Node *FindInBucket(uint32_t hash, const K &key) const {
    if (!m_pBuckets)
      return nullptr;
    for (TVsBucketLink *l = m_pBuckets[hash % m_nHashSize].pBucketNext; l; l = l->pBucketNext) {
      Node *n = static_cast<Node *>(l);
      if (VsKeysEqual(n->key.get(), key, m_bIgnoreCase))
        return n;
    }
    return nullptr;
  }
  void AdoptBucket(uint32_t hash, Node *n) {
    if (!n || !m_pBuckets)
      return;
    OrphanBucket(n);
    TVsBucketLink *slot = &m_pBuckets[hash % m_nHashSize];
    n->pBucketPrev = slot;
    n->pBucketNext = slot->pBucketNext;
    if (slot->pBucketNext)
      slot->pBucketNext->pBucketPrev = n;
    slot->pBucketNext = n;
  }
  void OrphanBucket(Node *n) {
    if (!n)
      return;
    if (n->pBucketPrev)
      n->pBucketPrev->pBucketNext = n->pBucketNext;
    if (n->pBucketNext)
      n->pBucketNext->pBucketPrev = n->pBucketPrev;
    n->pBucketPrev = n->pBucketNext = nullptr;
  }
  void OrphanList(Node *n) {
    if (!n)
      return;
    if (n->pPrev)
      n->pPrev->pNext = n->pNext;
    else if (m_pHead == n)
      m_pHead = n->pNext;
    if (n->pNext)
      n->pNext->pPrev = n->pPrev;
    else if (m_pTail == n)
      m_pTail = n->pPrev;
    n->pPrev = n->pNext = nullptr;
  }
  // A node with its key copied from key and its value value-initialised (a
  // recycled node never shows an old entry's value); null when no block or
  // bucket array can be had.
  Node *CreateNewNode(const K &key) {
    if (!m_pBuckets) {
      if (m_nHashSize > kVsMaxAllocSize / sizeof(TVsBucketLink))
        return nullptr;
      m_pBuckets = static_cast<TVsBucketLink *>(VsAlloc(size_t(m_nHashSize) * sizeof(TVsBucketLink)));
      if (!m_pBuckets)
        return nullptr;
    }
    Node *n = m_pool.Take();
    if (!n)
      return nullptr;
    new (n->key.raw) K(key);
    new (n->value.raw) P();
    n->pBucketPrev = n->pBucketNext = nullptr;
    n->pPrev = n->pNext = nullptr;
    ++m_nCount;
    return n;
  }
  void FreeNode(Node *n) {
    n->key.get().~K();
    n->value.get().~P();
    --m_nCount;
    m_pool.Give(n);
  }

 protected:
  TVsListMapBase(bool ignoreCase, uint32_t hashSize, uint32_t nodesPerBlock)
      : m_bIgnoreCase(ignoreCase), m_nHashSize(hashSize ? hashSize : 1), m_pool(nodesPerBlock) {}
  ~TVsListMapBase() {
    RemoveAll();
    m_pool.ReleaseFreeBlocks();
    _Vs_SmartFree(m_pBuckets);
  }
  TVsListMapBase(const TVsListMapBase &) = delete;
  TVsListMapBase &operator=(const TVsListMapBase &) = delete;

  static TVsStrick_VS_POS Pos(Node *n) { return reinterpret_cast<TVsStrick_VS_POS>(n); }
  static Node *NodeOf(TVsStrick_VS_POS p) { return reinterpret_cast<Node *>(p); }

  // The entry of key (created at the tail when missing), or null.
  Node *FindOrAdd(const K &key) {
    uint32_t hash = GetHash(key);
    Node *n = FindInBucket(hash, key);
    if (n)
      return n;
    n = CreateNewNode(key);
    if (!n)
      return nullptr;
    LinkAfter(m_pTail, n);
    AdoptBucket(hash, n);
    return n;
  }
  // Places key's entry (with value set by `set`) after / before a node.
  template <typename Set>
  Node *InsertAt(Node *where, bool after, const K &key, Set set) {
    uint32_t hash = GetHash(key);
    Node *n = FindInBucket(hash, key);
    if (!n) {
      n = CreateNewNode(key);
      if (!n)
        return nullptr;
      AdoptBucket(hash, n);
    } else {
      if (n == where) {
        set(n->value.get());
        return n;
      }
      OrphanList(n);
    }
    set(n->value.get());
    if (after)
      LinkAfter(where ? where : m_pTail, n);
    else
      LinkBefore(where ? where : m_pHead, n);
    return n;
  }
  void LinkAfter(Node *a, Node *n) {
    n->pPrev = a;
    n->pNext = a ? a->pNext : nullptr;
    if (a) {
      if (a->pNext)
        a->pNext->pPrev = n;
      a->pNext = n;
    } else {
      m_pHead = n;
    }
    if (m_pTail == a)
      m_pTail = n;
  }
  void LinkBefore(Node *b, Node *n) {
    n->pNext = b;
    n->pPrev = b ? b->pPrev : nullptr;
    if (b) {
      if (b->pPrev)
        b->pPrev->pNext = n;
      b->pPrev = n;
    } else {
      m_pTail = n;
    }
    if (m_pHead == b)
      m_pHead = n;
  }

  uint32_t m_nCount = 0;
  bool m_bIgnoreCase;
  Node *m_pHead = nullptr;
  Node *m_pTail = nullptr;
  uint32_t m_nHashSize;
  TVsBucketLink *m_pBuckets = nullptr;
  TVsNodePool<Node> m_pool;
};

template <typename K, typename V>
class CVsListMap : public TVsListMapBase<K, V> {
  typedef TVsListMapBase<K, V> Base;

 public:
  typedef typename Base::Node Node;

  explicit CVsListMap(bool ignoreCase = false, uint32_t hashSize = 101, uint32_t nodesPerBlock = 11)
      : Base(ignoreCase, hashSize, nodesPerBlock) {}
  // A bucket count passed as the first argument would silently become the
  // ignore-case flag.
  CVsListMap(int) = delete;
  CVsListMap(unsigned int) = delete;
  CVsListMap(const CVsListMap &other) : Base(other.m_bIgnoreCase, other.m_nHashSize, other.m_pool.PerBlock()) {
    AddTail(&other);
  }
  CVsListMap &operator=(const CVsListMap &other) {
    if (this != &other) {
      this->RemoveAll();
      AddTail(&other);
    }
    return *this;
  }

  // The value of key; a missing key gets a new entry at the tail with a
  // value-initialised value. Throws std::bad_alloc when no node can be made.
  V &operator[](const K &key) {
    Node *n = this->FindOrAdd(key);
    if (!n)
      throw std::bad_alloc();
    return n->value.get();
  }
  // Overwrites an existing key's value in place, else adds at the tail.
  TVsStrick_VS_POS SetAt(const K &key, const V &value) {
    Node *n = this->FindOrAdd(key);
    if (!n)
      return nullptr;
    n->value.get() = value;
    return this->Pos(n);
  }
  bool Lookup(const K &key, V &value) const {
    Node *n = this->FindInBucket(this->GetHash(key), key);
    if (!n)
      return false;
    value = n->value.get();
    return true;
  }
  // Null when key is missing.
  V *LookupPtr(const K &key) const {
    Node *n = this->FindInBucket(this->GetHash(key), key);
    return n ? &n->value.get() : nullptr;
  }
  V &GetValueAt(TVsStrick_VS_POS pos) const { return this->NodeOf(pos)->value.get(); }

  Node *InternalInsertAfter(Node *after, const K &key, const V &value) {
    return this->InsertAt(after, true, key, [&value](V &v) { v = value; });
  }
  Node *InternalInsertBefore(Node *before, const K &key, const V &value) {
    return this->InsertAt(before, false, key, [&value](V &v) { v = value; });
  }
  void AddTail(const CVsListMap *other) {
    if (!other || other == this)
      return;
    for (Node *n = other->m_pHead; n; n = n->pNext)
      InternalInsertAfter(nullptr, n->key.get(), n->value.get());
  }
  void GetNextAssoc(TVsStrick_VS_POS &pos, K &key, V &value) const {
    if (!pos)
      return;
    Node *n = this->NodeOf(pos);
    key = n->key.get();
    value = n->value.get();
    pos = this->Pos(n->pNext);
  }
};

template <typename K, typename V1, typename V2>
class CVsListMap2 : public TVsListMapBase<K, TVsValuePair<V1, V2>> {
  typedef TVsListMapBase<K, TVsValuePair<V1, V2>> Base;

 public:
  typedef typename Base::Node Node;

  explicit CVsListMap2(bool ignoreCase = false, uint32_t hashSize = 101, uint32_t nodesPerBlock = 11)
      : Base(ignoreCase, hashSize, nodesPerBlock) {}
  CVsListMap2(int) = delete;
  CVsListMap2(unsigned int) = delete;
  CVsListMap2(const CVsListMap2 &other)
      : Base(other.m_bIgnoreCase, other.m_nHashSize, other.m_pool.PerBlock()) {
    AddTail(&other);
  }
  CVsListMap2 &operator=(const CVsListMap2 &other) {
    if (this != &other) {
      this->RemoveAll();
      AddTail(&other);
    }
    return *this;
  }

  TVsStrick_VS_POS SetAt(const K &key, const V1 &value1, const V2 &value2) {
    Node *n = this->FindOrAdd(key);
    if (!n)
      return nullptr;
    n->value.get().value1 = value1;
    n->value.get().value2 = value2;
    return this->Pos(n);
  }
  bool Lookup(const K &key, V1 &value1, V2 &value2) const {
    Node *n = this->FindInBucket(this->GetHash(key), key);
    if (!n)
      return false;
    value1 = n->value.get().value1;
    value2 = n->value.get().value2;
    return true;
  }
  V1 &GetValue1At(TVsStrick_VS_POS pos) const { return this->NodeOf(pos)->value.get().value1; }
  V2 &GetValue2At(TVsStrick_VS_POS pos) const { return this->NodeOf(pos)->value.get().value2; }

  Node *InternalInsertAfter(Node *after, const K &key, const V1 &value1, const V2 &value2) {
    return this->InsertAt(after, true, key, [&](TVsValuePair<V1, V2> &v) {
      v.value1 = value1;
      v.value2 = value2;
    });
  }
  Node *InternalInsertBefore(Node *before, const K &key, const V1 &value1, const V2 &value2) {
    return this->InsertAt(before, false, key, [&](TVsValuePair<V1, V2> &v) {
      v.value1 = value1;
      v.value2 = value2;
    });
  }
  void AddTail(const CVsListMap2 *other) {
    if (!other || other == this)
      return;
    for (Node *n = other->m_pHead; n; n = n->pNext)
      InternalInsertAfter(nullptr, n->key.get(), n->value.get().value1, n->value.get().value2);
  }
  void GetNextAssoc(TVsStrick_VS_POS &pos, K &key, V1 &value1, V2 &value2) const {
    if (!pos)
      return;
    Node *n = this->NodeOf(pos);
    key = n->key.get();
    value1 = n->value.get().value1;
    value2 = n->value.get().value2;
    pos = this->Pos(n->pNext);
  }
};

// ---- scope guards ---------------------------------------------------------------------------

// Each guard holds the address of a pointer variable and releases what it
// points at when the guard ends; nulling the variable first hands it out.
template <typename T>
class CVsEnsureDeleteCalled {
 public:
  explicit CVsEnsureDeleteCalled(T *&variable) : m_ppVariable(&variable) {}
  virtual ~CVsEnsureDeleteCalled() {
    if (*m_ppVariable) {
      delete *m_ppVariable;
      *m_ppVariable = nullptr;
    }
  }
  CVsEnsureDeleteCalled(const CVsEnsureDeleteCalled &) = delete;
  CVsEnsureDeleteCalled &operator=(const CVsEnsureDeleteCalled &) = delete;

 private:
  T **m_ppVariable;
};

template <typename T>
class CVsEnsureArrayDeleteCalled {
 public:
  explicit CVsEnsureArrayDeleteCalled(T *&variable) : m_ppVariable(&variable) {}
  virtual ~CVsEnsureArrayDeleteCalled() {
    if (*m_ppVariable) {
      delete[] *m_ppVariable;
      *m_ppVariable = nullptr;
    }
  }
  CVsEnsureArrayDeleteCalled(const CVsEnsureArrayDeleteCalled &) = delete;
  CVsEnsureArrayDeleteCalled &operator=(const CVsEnsureArrayDeleteCalled &) = delete;

 private:
  T **m_ppVariable;
};

template <typename T>
class CVsEnsureFreeCalled {
 public:
  explicit CVsEnsureFreeCalled(T *&variable) : m_ppVariable(&variable) {}
  virtual ~CVsEnsureFreeCalled() {
    if (*m_ppVariable)
      _Vs_SmartFree(*m_ppVariable);
  }
  CVsEnsureFreeCalled(const CVsEnsureFreeCalled &) = delete;
  CVsEnsureFreeCalled &operator=(const CVsEnsureFreeCalled &) = delete;

 private:
  T **m_ppVariable;
};
