// The names probe gives what it shows: the stream kinds, media types and
// codec tags the splitter knows by name, any other by its value, so that
// nothing is shown blank or as another's name.
#include <gtest/gtest.h>

#include <string>

#include "ids/ids.h"
#include "session.h"

namespace {

TEST(ProbeNames, KnownByNameAnyOtherByValue) {
  const struct {
    uint16_t kind;
    const char* name;
  } kinds[] = {{0x1001, "video"},          {0x1002, "audio"},
               {0x1003, "multimedia"},     {0x1000, "unknown (0x1000)"},
               {0x0a, "unknown (0x000a)"}, {0xffff, "unknown (0xffff)"}};
  for (const auto& k : kinds) EXPECT_EQ(StreamKindName(k.kind), k.name) << k.kind;

  const struct {
    GUID guid;
    const char* name;
  } guids[] = {
      {MEDIATYPE_RecorderStream, "RecorderStream"},
      {MEDIASUBTYPE_RecorderAudioG711, "RecorderAudioG711"},
      {FORMAT_WaveFormatEx, "WaveFormatEx"},
      {GUID_NULL, "none"},
      // Each field in its own width and order, Data4's bytes as they lie.
      {{0x0123abcd, 0x0045, 0xef06, {0x00, 0x01, 0x02, 0x30, 0x40, 0x5a, 0x6b, 0xff}},
       "{0123abcd-0045-ef06-0001-0230405a6bff}"},
      {{0xffffffff, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
       "{ffffffff-ffff-ffff-ffff-ffffffffffff}"},
  };
  for (const auto& g : guids) EXPECT_EQ(GuidName(g.guid), g.name);

  const BYTE tag[] = {'V', 'K', 0x01, 0x7f};
  EXPECT_EQ(CodecTagText(tag), "VK??");
  EXPECT_EQ(Hex(0x1001, 4), "0x1001");
  EXPECT_EQ(Hex(0xabc, 8), "0x00000abc");
  EXPECT_EQ(Hex(0xfffffffe, 4), "0xfffffffe");
}

}  // namespace
