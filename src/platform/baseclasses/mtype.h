// CMediaType, an AM_MEDIA_TYPE that owns its format block, and the helpers
// for media types handed across interfaces in task memory.
#pragma once

// Frees the format block and the pUnk of a media type, leaving it empty.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a media type allocated with CreateMediaType (or by an enumerator).
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Allocates a copy of a media type in task memory; null when out of memory.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Deep-copies pmtSource into pmtTarget (whose previous content is not freed).
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* type);
  CMediaType(const AM_MEDIA_TYPE& rmt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& rmt, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& rmt);
  CMediaType& operator=(const AM_MEDIA_TYPE& rmt);
  BOOL operator==(const CMediaType& rmt) const;
  BOOL operator!=(const CMediaType& rmt) const;

  HRESULT Set(const CMediaType& rmt);
  HRESULT Set(const AM_MEDIA_TYPE& rmt);

  BOOL IsValid() const;
  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* ptype) { majortype = *ptype; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* ptype) { subtype = *ptype; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const;
  void SetSampleSize(ULONG sz);
  void SetVariableSize();
  void SetTemporalCompression(BOOL bCompressed);

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }
  BOOL SetFormat(BYTE* pFormat, ULONG length);
  void ResetFormatBuffer();
  BYTE* AllocFormatBuffer(ULONG length);
  BYTE* ReallocFormatBuffer(ULONG length);

  void InitMediaType();
  BOOL MatchesPartial(const CMediaType* ppartial) const;
  BOOL IsPartiallySpecified() const;
};
