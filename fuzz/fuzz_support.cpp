#include "fuzz_support.h"

CFileSplitter* FuzzNewSplitter() {
  HRESULT hr = S_OK;
  CUnknown* pUnk = CFileSplitter::CreateInstance(nullptr, &hr);
  FUZZ_CHECK(pUnk != nullptr && SUCCEEDED(hr));
  pUnk->NonDelegatingAddRef();
  return static_cast<CFileSplitter*>(pUnk);
}

void FuzzReleaseSplitter(CFileSplitter* pSplitter) { pSplitter->NonDelegatingRelease(); }
