// Byte operations and pool allocation. Pool memory is the only heap the
// shell has; allocation failure is a value (null), never an abort.
#pragma once

#include <Library/Support/Status.h>
#include <Uefi.h>

#include <new>
#include <type_traits>
#include <utility>

inline void CopyMem(void *Destination, const void *Source, UINTN Length) {
  if (Length != 0) __builtin_memmove(Destination, Source, Length);
}
inline void SetMem(void *Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) __builtin_memset(Buffer, Value, Length);
}
inline void ZeroMem(void *Buffer, UINTN Length) { SetMem(Buffer, Length, 0); }
inline INTN CompareMem(const void *A, const void *B, UINTN Length) {
  return Length == 0 ? 0 : __builtin_memcmp(A, B, Length);
}

void *AllocatePool(UINTN Size);
void *AllocateZeroPool(UINTN Size);
void *AllocateCopyPool(UINTN Size, const void *Source);
// Grows or shrinks a pool buffer: the first min(OldSize, NewSize) bytes are
// kept, new bytes are zero. The old buffer is freed only on success.
void *ReallocatePool(UINTN OldSize, UINTN NewSize, void *Old);
void FreePool(void *Buffer);

// Multiplies two sizes, reporting overflow instead of wrapping.
inline bool MultiplySize(UINTN A, UINTN B, UINTN *Result) { return !__builtin_mul_overflow(A, B, Result); }
inline bool AddSize(UINTN A, UINTN B, UINTN *Result) { return !__builtin_add_overflow(A, B, Result); }

// Zeroed array of Count elements of a trivially constructible type, or null.
template <class T>
T *AllocateArray(UINTN Count) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  UINTN Bytes;
  if (!MultiplySize(Count, sizeof(T), &Bytes)) return nullptr;
  return static_cast<T *>(AllocateZeroPool(Bytes == 0 ? 1 : Bytes));
}

// The one owner of a pool allocation: frees it (running the destructor for
// types that have one) when it goes out of scope, so early returns never leak.
template <class T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *Pointer) : Pointer_(Pointer) {}
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&Other) : Pointer_(Other.Release()) {}
  PoolPtr &operator=(PoolPtr &&Other) {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  ~PoolPtr() { Reset(); }

  T *Get() const { return Pointer_; }
  T *operator->() const { return Pointer_; }
  T &operator*() const { return *Pointer_; }
  T &operator[](UINTN Index) const { return Pointer_[Index]; }
  explicit operator bool() const { return Pointer_ != nullptr; }
  T *Release() {
    T *P = Pointer_;
    Pointer_ = nullptr;
    return P;
  }
  void Reset(T *Pointer = nullptr) {
    T *Old = Pointer_;
    Pointer_ = Pointer;
    if (Old != nullptr) {
      if constexpr (!std::is_trivially_destructible_v<T>) Old->~T();
      FreePool(Old);
    }
  }
  // For out-parameters of firmware calls that allocate.
  T **Out() {
    Reset();
    return &Pointer_;
  }

 private:
  T *Pointer_ = nullptr;
};

// Constructs one object in pool memory; null on allocation failure.
template <class T, class... Args>
PoolPtr<T> New(Args &&...Arguments) {
  void *Memory = AllocateZeroPool(sizeof(T));
  if (Memory == nullptr) return PoolPtr<T>();
  return PoolPtr<T>(::new (Memory) T(std::forward<Args>(Arguments)...));
}

// Frees an object made by New and released from its owner.
template <class T>
void Delete(T *Object) {
  PoolPtr<T> Owner(Object);
}
