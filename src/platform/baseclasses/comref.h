// CComRef<T>: owns one reference on a COM object and releases it when it
// goes, on every path out of a scope. It adopts the reference it is given
// (the one an out parameter or a factory hands over); Retain takes a new one.
#pragma once

#include <utility>

template <class T>
class CComRef {
 public:
  CComRef() = default;
  // Adopts p's reference: no AddRef.
  explicit CComRef(T* p) : m_p(p) {}
  // A new reference on p, held.
  static CComRef Retain(T* p) {
    if (p) p->AddRef();
    return CComRef(p);
  }
  CComRef(const CComRef&) = delete;
  CComRef& operator=(const CComRef&) = delete;
  CComRef(CComRef&& other) noexcept : m_p(other.Detach()) {}
  CComRef& operator=(CComRef&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ~CComRef() { Reset(); }

  // Lets the held reference go and adopts p's, if any.
  void Reset(T* p = nullptr) {
    T* const pOld = m_p;
    m_p = p;
    if (pOld) pOld->Release();
  }
  // Hands the reference over to the caller.
  T* Detach() { return std::exchange(m_p, nullptr); }

  // For an out parameter that hands over a reference: the held one goes first.
  T** Out() {
    Reset();
    return &m_p;
  }
  // The same, typed for QueryInterface and CoCreateInstance.
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};
