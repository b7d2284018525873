/*
 * Copies, frees and compares media types, each of which owns its format block and one reference on
 * pUnk. CopyMediaType and FreeMediaType do the basic work, and CMediaType ties them to
 * construction, assignment and destruction. Format blocks come from CoTaskMemAlloc throughout, so
 * a block can move between a CMediaType and a plain AM_MEDIA_TYPE by struct assignment, provided
 * one side then gives up its pointers. Code that changes the format must keep cbFormat and
 * pbFormat in step, because copying and comparing trust the length.
 */
#include "platform/dshow.h"

void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
  // Either field is enough to enter, so a length left without a block is cleared too.
  // CoTaskMemFree ignores null.
  if (mt.cbFormat != 0 || mt.pbFormat) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (!pmtTarget || !pmtSource) return E_POINTER;
  // Copying a type onto itself would overwrite the only pointer to its block before the bytes were
  // read.
  if (pmtTarget == pmtSource) return S_OK;
  *pmtTarget = *pmtSource;
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
    pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (!pmtTarget->pbFormat) {
      // The struct assignment above also copied pUnk, which has not been referenced yet. Clearing
      // it and the length keeps a later FreeMediaType, such as the one in ~CMediaType, from
      // releasing what belongs to the source.
      pmtTarget->cbFormat = 0;
      pmtTarget->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
  } else {
    // A length without a block, or a block without a length, becomes no format at all.
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
  }
  if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  if (!pSrc) return nullptr;
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!pmt) return nullptr;
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

// A failed copy is reported through phr only. The object then has the GUIDs of rmt but no format
// block.
CMediaType::CMediaType(const AM_MEDIA_TYPE& rmt, HRESULT* phr) {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &rmt);
  if (FAILED(hr) && phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rmt, HRESULT* phr)
    : CMediaType(static_cast<const AM_MEDIA_TYPE&>(rmt), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& rmt) {
  Set(rmt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rmt) {
  Set(rmt);
  return *this;
}

// The sample size, the flags and pUnk take no part, so types that differ only in lSampleSize are
// equal. The test for zero length keeps memcmp away from null blocks.
BOOL CMediaType::operator==(const CMediaType& rmt) const {
  return majortype == rmt.majortype && subtype == rmt.subtype && formattype == rmt.formattype &&
         cbFormat == rmt.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, rmt.pbFormat, cbFormat) == 0);
}

BOOL CMediaType::operator!=(const CMediaType& rmt) const { return !(*this == rmt); }

HRESULT CMediaType::Set(const CMediaType& rmt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rmt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rmt) {
  if (&rmt == this) return S_OK;
  // Copy first, so that an allocation failure leaves this type as it was.
  AM_MEDIA_TYPE copy;
  HRESULT hr = CopyMediaType(&copy, &rmt);
  if (FAILED(hr)) return E_OUTOFMEMORY;
  // The struct assignment below moves the block and the pUnk reference out of copy, which is a
  // plain struct without a destructor, so they have one owner afterwards.
  FreeMediaType(*this);
  *static_cast<AM_MEDIA_TYPE*>(this) = copy;
  return S_OK;
}

BOOL CMediaType::IsValid() const { return majortype != GUID_NULL; }

// SetVariableSize clears only the flag: after SetSampleSize(4) and then SetSampleSize(0),
// lSampleSize is still 4, but this returns 0.
ULONG CMediaType::GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

void CMediaType::SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

BOOL CMediaType::SetFormat(BYTE* pFormat, ULONG length) {
  if (length != 0 && !pFormat) return FALSE;
  // AllocFormatBuffer returns null for length 0 after clearing the format, so null is a failure
  // only for other lengths.
  if (!AllocFormatBuffer(length) && length != 0) return FALSE;
  if (length != 0) std::memcpy(pbFormat, pFormat, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat) CoTaskMemFree(pbFormat);
  cbFormat = 0;
  pbFormat = nullptr;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  // With an unchanged length the buffer keeps its old bytes. With a new length the contents are
  // uninitialised, unlike those from ReallocFormatBuffer.
  if (cbFormat == length) return pbFormat;
  auto* pNew = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!pNew) return nullptr;  // the old format stays
  ResetFormatBuffer();
  pbFormat = pNew;
  cbFormat = length;
  return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  if (cbFormat == length) return pbFormat;
  auto* pNew = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!pNew) return nullptr;
  if (pbFormat) {
    // Keeps the part both sizes share: growing from 40 to 60 bytes copies 40 and leaves the last
    // 20 uninitialised, while shrinking from 60 to 40 copies the first 40.
    std::memcpy(pNew, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  pbFormat = pNew;
  cbFormat = length;
  return pbFormat;
}

// Overwrites the pointers without freeing them, so it must run only on an object that owns nothing
// yet, as in the constructors.
void CMediaType::InitMediaType() {
  std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
  lSampleSize = 1;
  bFixedSizeSamples = TRUE;
}

// GUID_NULL in ppartial matches anything. The format bytes count only if ppartial names a format
// type.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
  if (ppartial->majortype != GUID_NULL && majortype != ppartial->majortype) return FALSE;
  if (ppartial->subtype != GUID_NULL && subtype != ppartial->subtype) return FALSE;
  if (ppartial->formattype != GUID_NULL) {
    if (formattype != ppartial->formattype) return FALSE;
    if (cbFormat != ppartial->cbFormat) return FALSE;
    if (cbFormat != 0 && std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

// The subtype is not looked at: with a format type given, a type with no
// subtype is complete.
BOOL CMediaType::IsPartiallySpecified() const { return majortype == GUID_NULL || formattype == GUID_NULL; }
