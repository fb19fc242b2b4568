// IUnknown, the reference-counted object base every engine and server class builds on, and ComPtr.
//
// Interfaces derive from IUnknown virtually, so an object that implements several interfaces has
// one IUnknown; CUnknown supplies AddRef/Release/QueryInterface once for all of them (dominance).
#pragma once
#include <atomic>
#include <utility>

#include "Guid.h"
#include "HResult.h"
#include "Types.h"

// {00000000-0000-0000-C000-000000000046}
constexpr IID IID_IUnknown = MakeGuid(0x00000000, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46});

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Reference-counted implementation of IUnknown. Objects start with a count of 0 and are deleted by
// the Release that brings the count back to 0. Derived classes answer their own interfaces in
// GetInterface and call the base for the rest.
class CUnknown : public virtual IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = GetInterface(iid);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG remaining = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
      OnFinalRelease();
      delete this;
    }
    return remaining;
  }
  ULONG RefCount() const { return refCount_.load(std::memory_order_relaxed); }

 protected:
  CUnknown() = default;
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;
  ~CUnknown() override = default;

  // Returns the interface pointer for iid without adding a reference, or nullptr.
  virtual void* GetInterface(REFIID iid) {
    if (iid == IID_IUnknown) return static_cast<IUnknown*>(this);
    return nullptr;
  }
  // Called once just before the object is deleted, while it is still whole.
  virtual void OnFinalRelease() {}

 private:
  std::atomic<ULONG> refCount_{0};
};

// Owning smart pointer over AddRef/Release.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) {
    ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }
  // Takes over a reference the caller already owns (an out argument's reference).
  static ComPtr Adopt(T* p) {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Hands the reference to the caller (an out argument).
  T* Detach() { return std::exchange(p_, nullptr); }
  // Address for an out argument; releases what is held first.
  T** AddressOf() {
    Reset();
    return &p_;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Builds a new counted object and returns it held by a ComPtr (count 1).
template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// QueryInterface into a typed ComPtr.
template <class T>
HRESULT QueryInterfaceAs(IUnknown* object, REFIID iid, ComPtr<T>& out) {
  if (object == nullptr) return E_POINTER;
  void* raw = nullptr;
  HRESULT hr = object->QueryInterface(iid, &raw);
  out = ComPtr<T>::Adopt(SUCCEEDED(hr) ? static_cast<T*>(raw) : nullptr);
  return hr;
}
