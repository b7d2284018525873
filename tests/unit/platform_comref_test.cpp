// CComRef: what it adopts, retains, hands over and releases, counted on an
// object that reports its reference count.
#include <gtest/gtest.h>

#include <utility>

#include "platform/dshow.h"

namespace {

// An IUnknown that counts its references and never frees itself, so the
// count can be read after the last release.
class CCounted : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
  STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
  ULONG m_cRef = 1;  // the reference its maker hands over
};

TEST(ComRef, AdoptsWhatItIsGivenAndReleasesItOnce) {
  CCounted object;
  {
    CComRef<CCounted> ref(&object);
    EXPECT_EQ(object.m_cRef, 1u);
    EXPECT_EQ(ref.get(), &object);
    EXPECT_TRUE(ref);
  }
  EXPECT_EQ(object.m_cRef, 0u);
}

TEST(ComRef, RetainTakesANewReference) {
  CCounted object;
  {
    auto ref = CComRef<CCounted>::Retain(&object);
    EXPECT_EQ(object.m_cRef, 2u);
  }
  EXPECT_EQ(object.m_cRef, 1u);
  EXPECT_FALSE(CComRef<CCounted>::Retain(nullptr));
}

TEST(ComRef, OutReleasesWhatWasHeldBeforeTheCallFillsIt) {
  CCounted first, second;
  CComRef<CCounted> ref(&first);
  CCounted** pp = ref.Out();
  EXPECT_EQ(first.m_cRef, 0u);
  EXPECT_EQ(*pp, nullptr);
  *pp = &second;  // as an out parameter hands over a reference
  EXPECT_EQ(ref.get(), &second);
  void** pv = ref.OutVoid();
  EXPECT_EQ(second.m_cRef, 0u);
  EXPECT_EQ(*pv, nullptr);
}

TEST(ComRef, MovesHandOverTheReferenceAndDetachGivesItAway) {
  CCounted a, b;
  CComRef<CCounted> ra(&a);
  CComRef<CCounted> moved(std::move(ra));
  EXPECT_FALSE(ra);
  EXPECT_EQ(moved.get(), &a);
  EXPECT_EQ(a.m_cRef, 1u);

  CComRef<CCounted> rb(&b);
  rb = std::move(moved);  // b's reference goes, a's comes
  EXPECT_EQ(b.m_cRef, 0u);
  EXPECT_EQ(rb.get(), &a);
  EXPECT_EQ(a.m_cRef, 1u);

  CCounted* p = rb.Detach();
  EXPECT_FALSE(rb);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(a.m_cRef, 1u);  // still the caller's to release
  rb.Reset(p);
  rb.Reset();
  EXPECT_EQ(a.m_cRef, 0u);
}

}  // namespace
