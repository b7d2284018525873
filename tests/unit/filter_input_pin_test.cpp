// "Stream In": the types it accepts and offers, connection through the pull
// reader, and judging types while the stream runs.
#include "filter_fixture.h"

namespace filter_test {
namespace {

TEST_F(SplitterTest, InputCheckMediaTypeMatchesTypesBeforeTheHeader) {
  CSplitterInputPin* pIn = Input();
  EXPECT_EQ(pIn->CheckMediaType(nullptr), E_FAIL);

  struct Case {
    const char* what;
    GUID major, sub, format;
    bool bBlock;
    HRESULT hr;
  };
  const Case cases[] = {
      {"wrong major", MEDIATYPE_Stream, MEDIASUBTYPE_RecorderSystem, FORMAT_RecorderHeader, true, E_FAIL},
      {"wrong subtype", MEDIATYPE_RecorderStream, MEDIASUBTYPE_RecorderVideoA, FORMAT_RecorderHeader, true,
       E_FAIL},
      {"wrong format type", MEDIATYPE_RecorderStream, MEDIASUBTYPE_RecorderSystem, FORMAT_VideoInfo, true,
       E_UNEXPECTED},
      {"no format block", MEDIATYPE_RecorderStream, MEDIASUBTYPE_RecorderSystem, FORMAT_RecorderHeader, false,
       E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InputType t(Header(STREAM_MULTIMEDIA));
    t.mt.majortype = c.major;
    t.mt.subtype = c.sub;
    t.mt.formattype = c.format;
    if (!c.bBlock) {
      t.mt.cbFormat = 0;
      t.mt.pbFormat = nullptr;
    }
    CMediaType mt(t.mt);
    EXPECT_EQ(pIn->CheckMediaType(&mt), c.hr);
    EXPECT_EQ(m_pFilter->GetPinCount(), 1) << "no stream description recorded";
  }
  CMediaType good(InputType(Header(STREAM_MULTIMEDIA)).mt);
  EXPECT_EQ(pIn->CheckMediaType(&good), S_OK);
  EXPECT_EQ(m_pFilter->GetPinCount(), 3);
}

TEST_F(SplitterTest, InputOffersOneTypeWithoutHeader) {
  CSplitterInputPin* pIn = Input();
  CMediaType mt;
  EXPECT_EQ(pIn->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pIn->GetMediaType(-1, &mt), VFW_S_NO_MORE_ITEMS);

  mt.AllocFormatBuffer(16);  // whatever the caller held is replaced
  ASSERT_EQ(pIn->GetMediaType(0, &mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_RecorderStream);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RecorderSystem);
  EXPECT_EQ(mt.formattype, FORMAT_RecorderHeader);
  EXPECT_FALSE(mt.bFixedSizeSamples);
  EXPECT_TRUE(mt.bTemporalCompression);
  EXPECT_EQ(mt.lSampleSize, 0u);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(mt.pbFormat, nullptr);
  EXPECT_EQ(mt.pUnk, nullptr);
  EXPECT_EQ(pIn->CheckMediaType(&mt), E_UNEXPECTED) << "its own offer has no header to accept";

  IPin* pOther = nullptr;
  EXPECT_EQ(pIn->QueryInternalConnections(&pOther, nullptr), E_NOTIMPL);
}

// A connection that fails leaves the pin unconnected and holds nothing of the
// upstream: the reader is queried first and let go when the type is refused.
TEST_F(SplitterTest, RefusedConnectionsHoldNothing) {
  struct Case {
    const char* what;
    bool bAsyncReader;
    GUID sub;
    bool bBlock;
    HRESULT hr;
  };
  const Case cases[] = {
      {"no IAsyncReader", false, MEDIASUBTYPE_RecorderSystem, true, E_NOINTERFACE},
      {"wrong subtype", true, MEDIASUBTYPE_RecorderAudioG711, true, VFW_E_TYPE_NOT_ACCEPTED},
      {"no format block", true, MEDIASUBTYPE_RecorderSystem, false, E_UNEXPECTED},
  };
  FakeAllocator alloc;
  m_upstream.m_pAllocator = &alloc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_upstream.m_bAsyncReader = c.bAsyncReader;
    InputType t(Header(STREAM_VIDEO));
    t.mt.subtype = c.sub;
    if (!c.bBlock) {
      t.mt.cbFormat = 0;
      t.mt.pbFormat = nullptr;
    }
    EXPECT_EQ(ConnectInput(t), c.hr);
    EXPECT_FALSE(Input()->IsConnected());
    EXPECT_EQ(m_upstream.References(), 1);
    EXPECT_EQ(alloc.References(), 1);
  }
  m_upstream.m_bAsyncReader = true;
  ASSERT_EQ(ConnectInput(STREAM_VIDEO), S_OK);
  EXPECT_GT(m_upstream.References(), 1) << "the reader is held while connected";
  EXPECT_EQ(alloc.m_requested.cBuffers, 4);
  EXPECT_EQ(alloc.m_requested.cbBuffer, 102400);
  EXPECT_EQ(Input()->ReceiveConnection(&m_upstream, &m_inputType.mt), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(Input()->Disconnect(), S_OK);
  EXPECT_EQ(m_upstream.References(), 1);
  EXPECT_EQ(alloc.References(), 1);
}

TEST_F(SplitterTest, QueryAcceptWhileStoppedRecordsTheHeader) {
  ASSERT_EQ(ConnectInput(STREAM_VIDEO), S_OK);
  EXPECT_EQ(m_pFilter->GetPinCount(), 2);
  InputType multimedia(Header(STREAM_MULTIMEDIA), 30);
  EXPECT_EQ(Input()->QueryAccept(&multimedia.mt), S_OK);
  EXPECT_EQ(m_pFilter->GetPinCount(), 3);
  EXPECT_EQ(m_pFilter->Demux().FrameRate(), 30);

  InputType bad(Header(0x1004));
  EXPECT_EQ(Input()->QueryAccept(&bad.mt), S_FALSE);
  bad.mt.subtype = GUID_NULL;
  EXPECT_EQ(Input()->QueryAccept(&bad.mt), S_FALSE);
}

// While the worker runs, the stream description is its own: a type is judged
// against the connection and nothing is recorded.
TEST_F(SplitterTest, QueryAcceptWhileStreamingRecordsNothing) {
  ASSERT_EQ(ConnectInput(InputType(Header(STREAM_VIDEO), 25)), S_OK);
  ASSERT_EQ(m_pFilter->Pause(), S_OK);
  const StreamHeader before = m_pFilter->Demux().Header();

  InputType other(Header(STREAM_MULTIMEDIA), 30);
  EXPECT_EQ(Input()->QueryAccept(&other.mt), S_FALSE);
  EXPECT_EQ(Input()->QueryAccept(&m_inputType.mt), S_OK) << "the connected type stays acceptable";
  EXPECT_EQ(m_pFilter->GetPinCount(), 2);
  EXPECT_EQ(m_pFilter->Demux().FrameRate(), 25);
  EXPECT_EQ(std::memcmp(&before, &m_pFilter->Demux().Header(), sizeof(before)), 0);

  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_EQ(Input()->QueryAccept(&other.mt), S_OK);
  EXPECT_EQ(m_pFilter->GetPinCount(), 3);
}

TEST_F(SplitterTest, ConnectionIsRefusedWhileNotStopped) {
  ASSERT_EQ(m_pFilter->Pause(), S_OK);
  EXPECT_EQ(ConnectInput(STREAM_VIDEO), VFW_E_NOT_STOPPED);
  EXPECT_EQ(m_upstream.References(), 1);
}

// Each pause reads from the start, or from the last seek; an idle seek only
// moves the start.
TEST_F(SplitterTest, ActiveReadsFromTheStartPosition) {
  m_upstream.m_stream.assign(1000000, 0);
  ASSERT_EQ(ConnectInput(STREAM_VIDEO), S_OK);
  CSplitterInputPin* pIn = Input();
  EXPECT_EQ(pIn->Seek(50 * UNITS, 100 * UNITS), S_OK);
  EXPECT_EQ(pIn->PullReader()->GetStart(), 500000 * UNITS);
  EXPECT_TRUE(m_upstream.RequestedStarts().empty()) << "an idle seek reads nothing";

  ASSERT_EQ(m_pFilter->Pause(), S_OK);
  ASSERT_TRUE(m_upstream.WaitUntilRead());
  ASSERT_EQ(m_pFilter->Stop(), S_OK);
  EXPECT_EQ(m_upstream.RequestedStarts().front(), 500000);
}

}  // namespace
}  // namespace filter_test
