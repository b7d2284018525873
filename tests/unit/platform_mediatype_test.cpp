// CMediaType and the media type helpers: deep copies, ownership of the
// format block and of pUnk, and partial matching.
#include <gtest/gtest.h>

#include "platform/dshow.h"

namespace {

// Checks media type values by building a small video type and then copying, resizing, freeing and
// matching it. Distinct block addresses show that a copy is deep, and a reference count kept by
// hand shows what the helper functions take and give back through pUnk. The matching test sets one
// full type against a table of looser ones.
DEFINE_GUID(SUBTYPE_Test, 0x12345678, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9);

// Counts references, to see what the helpers take and give back.
struct CountedUnknown : IUnknown {
  // Starts at 1 for the test's own hold. Release deletes nothing, so the object can live on the
  // stack, and balanced helpers bring the count back to exactly 1.
  LONG refs = 1;
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
};

// The bytes die with this call, so the returned type is usable only because SetFormat stores a
// copy of them.
CMediaType VideoType(std::vector<BYTE> format) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&SUBTYPE_Test);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
  return mt;
}

TEST(MediaTypeTest, CopiesOwnTheirFormatBlock) {
  CMediaType a = VideoType({1, 2, 3, 4});
  CMediaType b(a);
  CMediaType c;
  c = a;
  // Equal addresses would mean one shared block, which both destructors would free.
  ASSERT_NE(a.Format(), b.Format());
  ASSERT_NE(a.Format(), c.Format());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == c);
  b.Format()[0] = 9;
  EXPECT_EQ(1, a.Format()[0]);
  EXPECT_TRUE(a != b);
  // Assigning over a type with a format frees the old one (ASan checks).
  c = VideoType({7});
  EXPECT_EQ(1u, c.FormatLength());
  CMediaType& self = c;
  c = self;  // assigning a type to itself keeps its format
  EXPECT_EQ(7, c.Format()[0]);
}

TEST(MediaTypeTest, DefaultsAndFormatBuffer) {
  CMediaType mt;
  EXPECT_FALSE(mt.IsValid());
  EXPECT_TRUE(mt.IsFixedSize());
  EXPECT_EQ(1u, mt.GetSampleSize());
  mt.SetVariableSize();
  // Variable size is reported as a sample size of 0, and setting 512 below makes the type fixed
  // again.
  EXPECT_EQ(0u, mt.GetSampleSize());
  mt.SetSampleSize(512);
  EXPECT_TRUE(mt.IsFixedSize());
  EXPECT_EQ(512u, mt.GetSampleSize());

  BYTE* p = mt.AllocFormatBuffer(4);
  ASSERT_NE(nullptr, p);
  std::memcpy(p, "\x01\x02\x03\x04", 4);
  p = mt.ReallocFormatBuffer(8);
  ASSERT_NE(nullptr, p);
  // Growing from 4 to 8 bytes must carry the old contents over. The upper four bytes are not
  // compared, since nothing has written them.
  EXPECT_EQ(0, std::memcmp(p, "\x01\x02\x03\x04", 4));
  EXPECT_EQ(8u, mt.FormatLength());
  mt.ResetFormatBuffer();
  EXPECT_EQ(nullptr, mt.Format());
  EXPECT_EQ(0u, mt.FormatLength());
  EXPECT_FALSE(mt.SetFormat(nullptr, 4));
}

TEST(MediaTypeTest, HelpersCopyAndFreeFormatAndUnknown) {
  CountedUnknown unk;
  CMediaType source = VideoType({5, 6});
  // Assigned directly, without AddRef, so the source holds no reference of its own and the count
  // stays 1.
  source.pUnk = &unk;

  AM_MEDIA_TYPE* pmt = CreateMediaType(&source);
  ASSERT_NE(nullptr, pmt);
  EXPECT_EQ(2, unk.refs);
  ASSERT_NE(source.pbFormat, pmt->pbFormat);
  EXPECT_EQ(6, pmt->pbFormat[1]);
  DeleteMediaType(pmt);
  EXPECT_EQ(1, unk.refs);

  // Left uninitialised on purpose to hold: CopyMediaType has to fill every field and may not free
  // what was there.
  AM_MEDIA_TYPE copy;
  ASSERT_EQ(S_OK, CopyMediaType(&copy, &source));
  EXPECT_EQ(2, unk.refs);
  FreeMediaType(copy);
  EXPECT_EQ(nullptr, copy.pbFormat);
  EXPECT_EQ(0u, copy.cbFormat);
  EXPECT_EQ(nullptr, copy.pUnk);
  EXPECT_EQ(1, unk.refs);
  FreeMediaType(copy);  // freeing twice is harmless

  // Clears the borrowed pointer before the destructor runs, which would otherwise release a
  // reference the source never took.
  source.pUnk = nullptr;
  DeleteMediaType(nullptr);
  EXPECT_EQ(nullptr, CreateMediaType(nullptr));
}

TEST(MediaTypeTest, PartialMatching) {
  CMediaType full = VideoType({1, 2});
  struct Case {
    const GUID* major;
    const GUID* sub;
    const GUID* format;
    std::vector<BYTE> bytes;
    bool matches;
    // Follows the major and format types only: the last row has a null subtype and still expects
    // false.
    bool partial;
  };
  for (const Case& c : {
           // A null GUID matches anything. Once a format type is given the bytes count too, so {1,
           // 3} fails against {1, 2} although all three GUIDs agree.
           Case{&GUID_NULL, &GUID_NULL, &GUID_NULL, {}, true, true},
           Case{&MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, {}, true, true},
           Case{&MEDIATYPE_Audio, &GUID_NULL, &GUID_NULL, {}, false, true},
           Case{&MEDIATYPE_Video, &SUBTYPE_Test, &GUID_NULL, {}, true, true},
           Case{&MEDIATYPE_Video, &MEDIATYPE_Audio, &GUID_NULL, {}, false, true},
           Case{&MEDIATYPE_Video, &SUBTYPE_Test, &FORMAT_VideoInfo, {1, 2}, true, false},
           Case{&MEDIATYPE_Video, &SUBTYPE_Test, &FORMAT_VideoInfo, {1, 3}, false, false},
           Case{&MEDIATYPE_Video, &SUBTYPE_Test, &FORMAT_WaveFormatEx, {1, 2}, false, false},
           Case{&MEDIATYPE_Video, &GUID_NULL, &FORMAT_VideoInfo, {1, 2}, true, false},
       }) {
    CMediaType partial(c.major);
    partial.SetSubtype(c.sub);
    partial.SetFormatType(c.format);
    // An empty vector may hand out a null pointer, so the format is left unset instead.
    if (!c.bytes.empty())
      partial.SetFormat(const_cast<BYTE*>(c.bytes.data()), static_cast<ULONG>(c.bytes.size()));
    EXPECT_EQ(c.matches, full.MatchesPartial(&partial) != FALSE);
    EXPECT_EQ(c.partial, partial.IsPartiallySpecified() != FALSE);
  }
}

}  // namespace
