// The seeking pass-throughs between two connected test filters: every call
// reaches the pin upstream of the given input pin, resolved afresh each time,
// and nothing is held afterwards.
#include <gtest/gtest.h>

#include "graph/test_filters.h"

using namespace graphtest;

namespace {

// Two possible upstream filters with different durations, so the value that comes back tells which
// of them answered. The pins are connected directly, without a graph.
class PosPassThruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_up = CTestFilter::Create("up", &m_log, {0, 1});
    m_other = CTestFilter::Create("other", &m_log, {0, 1});
    m_down = CTestFilter::Create("down", &m_log, {1, 0});
    // Seeking is switched on at the output pin, because a pass-through asks the connected pin and
    // not its filter.
    m_up->Output(0)->m_bSeeking = true;
    m_up->Output(0)->m_duration = 1230000;
    m_other->Output(0)->m_bSeeking = true;
    m_other->Output(0)->m_duration = 4560000;
  }
  // A connected pin holds a reference to its peer, so the filters would keep each other alive if
  // they were released while still connected.
  void TearDown() override {
    m_up->Output(0)->Disconnect();
    m_other->Output(0)->Disconnect();
    m_down->Input(0)->Disconnect();
    for (CTestFilter* p : {m_up, m_other, m_down}) p->Release();
  }
  // Disconnecting a pin clears only its own side, so all three pins are freed before the new
  // connection is made.
  void Connect(CTestFilter* up) {
    m_down->Input(0)->Disconnect();
    m_up->Output(0)->Disconnect();
    m_other->Output(0)->Disconnect();
    ASSERT_EQ(S_OK, up->Output(0)->Connect(m_down->Input(0), nullptr));
  }

  CallLog m_log;
  CTestFilter* m_up = nullptr;
  CTestFilter* m_other = nullptr;
  CTestFilter* m_down = nullptr;
};

TEST_F(PosPassThruTest, PassesEachCallToThePinUpstreamOfItsInputPin) {
  HRESULT hr = S_OK;
  CPosPassThru* pass = new CPosPassThru(NAME("pass"), nullptr, &hr, m_down->Input(0));
  ASSERT_EQ(S_OK, hr);
  // The object starts with a count of zero. This reference keeps it alive, and the release at the
  // end of the test destroys it.
  pass->NonDelegatingAddRef();
  LONGLONG duration = -1;
  // Unconnected: nothing to pass to.
  EXPECT_EQ(E_NOTIMPL, pass->GetDuration(&duration));
  EXPECT_EQ(E_NOTIMPL, pass->SetRate(2.0));

  Connect(m_up);
  // Taken after connecting, since the connection itself holds a reference. The same count at the
  // end shows that the calls between left nothing behind.
  const ULONG upRefs = RefCount(m_up);
  ASSERT_EQ(S_OK, pass->GetDuration(&duration));
  EXPECT_EQ(1230000, duration);
  // The two positions and their flags all differ, so a mix-up of current and stop would show in
  // the recorded call.
  LONGLONG current = 50, stop = 90;
  ASSERT_EQ(S_OK, pass->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop,
                                     AM_SEEKING_RelativePositioning | AM_SEEKING_SeekToKeyFrame));
  ASSERT_EQ(1u, m_up->Output(0)->m_setPositions.size());
  const SetPositionsCall& call = m_up->Output(0)->m_setPositions[0];
  EXPECT_EQ(50, call.current);
  EXPECT_EQ(DWORD(AM_SEEKING_AbsolutePositioning), call.currentFlags);
  EXPECT_EQ(90, call.stop);
  EXPECT_EQ(DWORD(AM_SEEKING_RelativePositioning | AM_SEEKING_SeekToKeyFrame), call.stopFlags);
  // The upstream result comes back as it is.
  m_up->Output(0)->m_hrSetRate = E_INVALIDARG;
  EXPECT_EQ(E_INVALIDARG, pass->SetRate(3.0));
  // The call did reach the upstream pin, so the error is its answer and not one made up on the
  // way.
  EXPECT_EQ(std::vector<double>{3.0}, m_up->Output(0)->m_rates);
  EXPECT_EQ(S_OK, pass->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME));
  EXPECT_EQ(S_FALSE, pass->IsFormatSupported(&TIME_FORMAT_BYTE));
  // Both the peer pin and its IMediaSeeking were let go again.
  EXPECT_EQ(upRefs, RefCount(m_up));

  // The upstream pin is looked up on every call, so a reconnection counts.
  Connect(m_other);
  ASSERT_EQ(S_OK, pass->GetDuration(&duration));
  EXPECT_EQ(4560000, duration);
  // Connected, but to a pin that no longer offers IMediaSeeking: the result is the same as with no
  // connection at all.
  m_other->Output(0)->m_bSeeking = false;
  EXPECT_EQ(E_NOTIMPL, pass->GetDuration(&duration));
  EXPECT_EQ(E_NOTIMPL, pass->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr, 0));
  pass->NonDelegatingRelease();
}

TEST_F(PosPassThruTest, MissingPinIsReportedByTheConstructor) {
  HRESULT hr = S_OK;
  CPosPassThru* pass = new CPosPassThru(NAME("pass"), nullptr, &hr, nullptr);
  EXPECT_EQ(E_POINTER, hr);
  // The object exists although its constructor reported an error, so it still needs a reference
  // and a release to be destroyed.
  pass->NonDelegatingAddRef();
  LONGLONG duration;
  // Without an input pin the calls fail like those on an unconnected one, rather than following a
  // null pointer.
  EXPECT_EQ(E_NOTIMPL, pass->GetDuration(&duration));
  pass->NonDelegatingRelease();
}

TEST_F(PosPassThruTest, SeekingPassThruAnswersMediaSeekingOnceInitialised) {
  HRESULT hr = S_OK;
  CUnknown* created = CSeekingPassThru::CreateInstance(nullptr, &hr);
  ASSERT_EQ(S_OK, hr);
  ASSERT_NE(nullptr, created);
  auto* seeking = static_cast<CSeekingPassThru*>(created);
  seeking->NonDelegatingAddRef();

  IMediaSeeking* pSeeking = nullptr;
  // There is nothing to pass calls to before Init, so the interface is not offered yet.
  EXPECT_EQ(E_NOINTERFACE,
            seeking->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)));
  EXPECT_EQ(nullptr, pSeeking);
  // A failed Init does not use up the one chance: the next call, with a pin, succeeds, and only
  // the one after that is refused.
  EXPECT_EQ(E_POINTER, seeking->Init(FALSE, nullptr));
  ASSERT_EQ(S_OK, seeking->Init(FALSE, m_down->Input(0)));
  EXPECT_EQ(E_FAIL, seeking->Init(FALSE, m_down->Input(0)));

  ASSERT_EQ(S_OK,
            seeking->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)));
  // The connection is made after Init, which works because the peer is looked up when a call
  // comes.
  Connect(m_up);
  LONGLONG duration = 0;
  ASSERT_EQ(S_OK, pSeeking->GetDuration(&duration));
  EXPECT_EQ(1230000, duration);

  // The pass-through's interface belongs to the object that made it: the
  // same identity and the same reference count.
  ISeekingPassThru* pInit = nullptr;
  ASSERT_EQ(S_OK, pSeeking->QueryInterface(IID_ISeekingPassThru, reinterpret_cast<void**>(&pInit)));
  EXPECT_EQ(static_cast<ISeekingPassThru*>(seeking), pInit);
  IUnknown* pFromSeeking = nullptr;
  IUnknown* pFromInit = nullptr;
  ASSERT_EQ(S_OK, pSeeking->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pFromSeeking)));
  ASSERT_EQ(S_OK, pInit->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pFromInit)));
  EXPECT_EQ(pFromInit, pFromSeeking);
  // Five references: the first one taken on the object, and one for each of the four interface
  // pointers obtained since.
  EXPECT_EQ(5u, RefCount(pFromInit));
  for (IUnknown* p :
       {static_cast<IUnknown*>(pSeeking), static_cast<IUnknown*>(pInit), pFromSeeking, pFromInit})
    p->Release();
  // The loop above gave back four of the five, so this release is the last and destroys the
  // object.
  EXPECT_EQ(0u, seeking->NonDelegatingRelease());
}

TEST_F(PosPassThruTest, RendererPassThruReportsTheRenderedMediaTime) {
  HRESULT hr = S_OK;
  CRendererPosPassThru* pass = new CRendererPosPassThru(NAME("pass"), nullptr, &hr, m_down->Input(0));
  pass->NonDelegatingAddRef();
  Connect(m_up);
  LONGLONG current = -1;
  // Nothing rendered yet: the upstream answers.
  ASSERT_EQ(S_OK, pass->GetCurrentPosition(&current));
  // The 0 comes from the upstream pin, not from a rendered sample.
  EXPECT_EQ(0, current);
  pass->RegisterMediaTime(700, 800);
  ASSERT_EQ(S_OK, pass->GetCurrentPosition(&current));
  // The position is the start of the sample registered last, 700, and not its end, 800.
  EXPECT_EQ(700, current);
  // At the end of the stream the position is the stop position.
  ASSERT_EQ(S_OK, pass->EOS());
  ASSERT_EQ(S_OK, pass->GetCurrentPosition(&current));
  // The stop position is asked of the upstream pin, which gives the duration set in SetUp.
  EXPECT_EQ(1230000, current);
  // Forgets both the rendered time and the end of the stream, so the upstream pin answers again
  // with 0.
  pass->ResetMediaTime();
  ASSERT_EQ(S_OK, pass->GetCurrentPosition(&current));
  EXPECT_EQ(0, current);
  pass->NonDelegatingRelease();
}

}  // namespace
