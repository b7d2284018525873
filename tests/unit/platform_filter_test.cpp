// CBaseFilter: state changes across its pins, the graph it joins, events,
// pin lookup, and the pin and media type enumerators.
#include <gtest/gtest.h>

#include "platform_test_pins.h"

namespace platformtest {
namespace {

using Calls = std::vector<std::string>;

// Three connected output pins on one filter and an unconnected fourth.
class FilterStateTest : public ::testing::Test {
 protected:
  // Connects a, b and c to input pins on the peer. The fourth pin stays free to show that state
  // changes pass it by.
  FilterStateTest()
      : filter(CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "f"))),
        peer(CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "peer"))) {
    for (const char* name : {"a", "b", "c"}) {
      CLoggingOutputPin* out = filter->AddOutput(name);
      out->behaviour.offered.push_back(MakeType(SUBTYPE_One));
      CLoggingInputPin* in = peer->AddInput(std::string("in_") + name);
      CMediaType mt = MakeType(SUBTYPE_One);
      // A non-fatal check, because googletest's fatal assertions return from the function and
      // cannot be used in a constructor.
      EXPECT_EQ(S_OK, out->Connect(in->AsPin(), &mt));
      outs.push_back(out);
      ins.push_back(in);
    }
    filter->AddOutput("unconnected");
    // Drops the entries made while connecting, so each test starts with an empty log.
    log.Take();
  }
  // The peer is never started by these tests, so stopping the one filter is enough to let both
  // ends disconnect.
  ~FilterStateTest() override {
    filter->Stop();
    for (size_t i = 0; i < outs.size(); ++i) {
      outs[i]->Disconnect();
      ins[i]->Disconnect();
    }
  }

  CallLog log;
  CComRef<CLoggingFilter> filter;
  CComRef<CLoggingFilter> peer;
  // Parallel to ins: outs[i] is connected to ins[i]. The unconnected pin is in neither list.
  std::vector<CLoggingOutputPin*> outs;
  std::vector<CLoggingInputPin*> ins;
};

TEST_F(FilterStateTest, PauseActivatesConnectedPinsInOrderAndRunFollows) {
  ASSERT_EQ(S_OK, filter->Run(0));
  // Run on a stopped filter goes through Pause first, so every connected pin is active before the
  // first one runs. The unconnected pin gets neither call.
  EXPECT_EQ((Calls{"f.Pause", "a.Active", "b.Active", "c.Active", "a.Run", "b.Run", "c.Run"}), log.Take());
  EXPECT_EQ(State_Running, filter->State());
  // Paused from running: no pin is activated again.
  ASSERT_EQ(S_OK, filter->Pause());
  EXPECT_EQ((Calls{"f.Pause"}), log.Take());
  EXPECT_EQ(State_Paused, filter->State());
}

TEST_F(FilterStateTest, PauseStopsAtTheFirstFailureAndStaysStopped) {
  outs[1]->behaviour.hrActive = E_OUTOFMEMORY;
  EXPECT_EQ(E_OUTOFMEMORY, filter->Pause());
  // Pin c is never reached once b fails, and the log shows no Inactive call for a.
  EXPECT_EQ((Calls{"f.Pause", "a.Active", "b.Active"}), log.Take());
  EXPECT_EQ(State_Stopped, filter->State());
  // Run needs the same pause, so it fails with the same error and leaves the state alone.
  EXPECT_EQ(E_OUTOFMEMORY, filter->Run(0));
  EXPECT_EQ(State_Stopped, filter->State());
}

TEST_F(FilterStateTest, StopDeactivatesEveryConnectedPinAndReturnsTheFirstFailure) {
  ASSERT_EQ(S_OK, filter->Pause());
  log.Take();
  outs[0]->behaviour.hrInactive = E_FAIL;
  outs[1]->behaviour.hrInactive = E_ABORT;
  // The failures of a and b do not keep c from being deactivated. The first error, E_FAIL, is
  // returned and the later E_ABORT is dropped.
  EXPECT_EQ(E_FAIL, filter->Stop());
  EXPECT_EQ((Calls{"a.Inactive", "b.Inactive", "c.Inactive"}), log.Take());
  EXPECT_EQ(State_Stopped, filter->State());
  // Stopping when stopped touches no pin.
  EXPECT_EQ(S_OK, filter->Stop());
  EXPECT_TRUE(log.Take().empty());
}

TEST_F(FilterStateTest, ActiveOutputPinsCommitTheirAllocators) {
  ASSERT_EQ(S_OK, filter->Pause());
  IMediaSample* pSample = nullptr;
  ASSERT_EQ(S_OK, outs[0]->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0));
  pSample->Release();
  ASSERT_EQ(S_OK, filter->Stop());
  // The same call as before Stop: deactivating the pin decommits its allocator, so no buffer is
  // handed out.
  EXPECT_EQ(VFW_E_NOT_COMMITTED, outs[0]->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0));
}

TEST(FilterTest, JoinFilterGraphHoldsNoReferenceAndEventsGoToTheSink) {
  CallLog log;
  auto filter = CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "f"));
  FakeGraph graph;
  EXPECT_EQ(E_NOTIMPL, filter->NotifyEvent(EC_COMPLETE, S_OK, 0));  // no graph yet
  ASSERT_EQ(S_OK, filter->JoinFilterGraph(&graph, L"Name"));
  // A graph normally holds references on its filters, so a counted pointer back would form a cycle
  // that is never freed.
  EXPECT_EQ(0, graph.refs.load());
  EXPECT_EQ(&graph, static_cast<IFilterGraph*>(filter->GetFilterGraph()));

  FILTER_INFO info;
  ASSERT_EQ(S_OK, filter->QueryFilterInfo(&info));
  EXPECT_STREQ(L"Name", info.achName);
  EXPECT_EQ(static_cast<IFilterGraph*>(&graph), info.pGraph);
  // QueryFilterInfo adds a reference for the caller. Without this release the final count of zero
  // could not hold.
  info.pGraph->Release();

  ASSERT_EQ(S_OK, filter->NotifyEvent(EC_COMPLETE, S_OK, 0));
  ASSERT_EQ(S_OK, filter->NotifyEvent(EC_ERRORABORT, E_FAIL, 7));
  ASSERT_EQ(2u, graph.events.size());
  EXPECT_EQ(EC_COMPLETE, graph.events[0].code);
  // The 0 passed as the last argument is replaced by the filter's own pointer for EC_COMPLETE,
  // while the 7 sent with EC_ERRORABORT arrives unchanged.
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter.get())), graph.events[0].p2);
  EXPECT_EQ(7, graph.events[1].p2);

  ASSERT_EQ(S_OK, filter->JoinFilterGraph(nullptr, nullptr));
  EXPECT_EQ(E_NOTIMPL, filter->NotifyEvent(EC_COMPLETE, S_OK, 0));
  EXPECT_EQ(0, graph.refs.load());
}

TEST(FilterTest, IdentityAndSetup) {
  CallLog log;
  auto filter = CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "f"));
  filter->AddInput("In");
  IBaseFilter* pBase = nullptr;
  ASSERT_EQ(S_OK, filter->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&pBase)));
  IUnknown* pUnk1 = nullptr;
  IUnknown* pUnk2 = nullptr;
  ASSERT_EQ(S_OK, pBase->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk1)));
  ASSERT_EQ(S_OK, filter->GetPin(0)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk2)));
  EXPECT_NE(pUnk1, pUnk2);  // a pin is an object of its own, counted with its filter
  pUnk1->Release();
  pUnk2->Release();
  pBase->Release();
  // Without setup data there is nothing to register.
  EXPECT_EQ(S_FALSE, filter->Register());
  EXPECT_EQ(S_FALSE, filter->Unregister());

  IPin* pPin = nullptr;
  ASSERT_EQ(S_OK, filter->FindPin(L"In", &pPin));
  EXPECT_EQ(static_cast<IPin*>(filter->GetPin(0)), pPin);
  pPin->Release();
  EXPECT_EQ(VFW_E_NOT_FOUND, filter->FindPin(L"Out", &pPin));
  // A failed lookup clears the output, so the pointer released above is not left in it.
  EXPECT_EQ(nullptr, pPin);
}

TEST(FilterTest, PinsShareTheFiltersReferenceCount) {
  CallLog log;
  auto* filter = new CLoggingFilter(&log, "f");
  // The count is worked by hand here: a new filter starts at 0, this makes it 1, and the pin's
  // AddRef returns 2 because it counts on the filter.
  filter->AddRef();
  CBasePin* pin = filter->AddInput("In");
  EXPECT_EQ(2u, pin->AddRef());
  EXPECT_EQ(1u, filter->Release());
  EXPECT_EQ(0u, pin->Release());  // the pin's last reference was the filter's
}

TEST(EnumeratorTest, PinEnumeratorWalksTheFiltersPins) {
  CallLog log;
  auto filter = CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "f"));
  filter->AddInput("a");
  filter->AddOutput("b");
  filter->AddOutput("c");

  IEnumPins* pEnum = nullptr;
  ASSERT_EQ(S_OK, filter->EnumPins(&pEnum));
  std::vector<IPin*> seen;
  IPin* pPin = nullptr;
  while (pEnum->Next(1, &pPin, nullptr) == S_OK) seen.push_back(pPin);
  ASSERT_EQ(3u, seen.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<IPin*>(filter->GetPin(i)), seen[static_cast<size_t>(i)]);
    seen[static_cast<size_t>(i)]->Release();
  }

  IPin* pins[4] = {};
  ULONG fetched = 99;
  // With more than one pin requested, the caller must be able to learn how many came, so a null
  // count is refused; for a single pin the return code is enough.
  EXPECT_EQ(E_INVALIDARG, pEnum->Next(2, pins, nullptr));
  ASSERT_EQ(S_OK, pEnum->Reset());
  EXPECT_EQ(S_OK, pEnum->Skip(1));
  // One of three pins is skipped, so a request for four yields the remaining two and S_FALSE.
  EXPECT_EQ(S_FALSE, pEnum->Next(4, pins, &fetched));
  ASSERT_EQ(2u, fetched);
  pins[0]->Release();
  pins[1]->Release();
  EXPECT_EQ(S_FALSE, pEnum->Skip(1));

  ASSERT_EQ(S_OK, pEnum->Reset());
  IEnumPins* pClone = nullptr;
  ASSERT_EQ(S_OK, pEnum->Skip(2));
  ASSERT_EQ(S_OK, pEnum->Clone(&pClone));
  // The clone takes over the position after two pins, so its first pin is number 2.
  ASSERT_EQ(S_OK, pClone->Next(1, &pPin, nullptr));
  EXPECT_EQ(static_cast<IPin*>(filter->GetPin(2)), pPin);
  pPin->Release();

  // A change of pins puts the enumerators out of date until Reset.
  filter->AddOutput("d");
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, pEnum->Next(1, &pPin, nullptr));
  // The clone has its own position but goes out of date by the same change.
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, pClone->Skip(1));
  ASSERT_EQ(S_OK, pEnum->Reset());
  ASSERT_EQ(S_OK, pEnum->Skip(3));
  ASSERT_EQ(S_OK, pEnum->Next(1, &pPin, &fetched));
  EXPECT_EQ(static_cast<IPin*>(filter->GetPin(3)), pPin);
  pPin->Release();
  pClone->Release();
  pEnum->Release();
}

TEST(EnumeratorTest, MediaTypeEnumeratorHandsOutCopiesTheCallerFrees) {
  CallLog log;
  auto filter = CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "f"));
  CLoggingOutputPin* out = filter->AddOutput("out");
  out->behaviour.offered = {MakeType(SUBTYPE_One, {1, 2, 3}), MakeType(SUBTYPE_Two)};

  IEnumMediaTypes* pEnum = nullptr;
  ASSERT_EQ(S_OK, out->EnumMediaTypes(&pEnum));
  AM_MEDIA_TYPE* pmt = nullptr;
  ASSERT_EQ(S_OK, pEnum->Next(1, &pmt, nullptr));
  EXPECT_EQ(SUBTYPE_One, pmt->subtype);
  ASSERT_EQ(3u, pmt->cbFormat);
  EXPECT_EQ(3, pmt->pbFormat[2]);
  // Frees the format block and the structure itself, since the enumerator allocated both.
  DeleteMediaType(pmt);

  AM_MEDIA_TYPE* pmts[3] = {};
  ULONG fetched = 0;
  // One of the two types is already taken, so a request for three returns the last one with
  // S_FALSE.
  EXPECT_EQ(S_FALSE, pEnum->Next(3, pmts, &fetched));
  ASSERT_EQ(1u, fetched);
  EXPECT_EQ(SUBTYPE_Two, pmts[0]->subtype);
  DeleteMediaType(pmts[0]);
  EXPECT_EQ(S_FALSE, pEnum->Next(1, &pmt, nullptr));

  ASSERT_EQ(S_OK, pEnum->Reset());
  EXPECT_EQ(S_OK, pEnum->Skip(2));
  // Skipping exactly to the end succeeds; a step beyond it gives S_FALSE.
  EXPECT_EQ(S_FALSE, pEnum->Skip(1));
  // Raising the version marks the type list as changed, which outdates the enumerator just as a
  // new pin outdates a pin enumerator.
  out->IncrementTypeVersion();
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, pEnum->Next(1, &pmt, nullptr));
  pEnum->Release();
}

}  // namespace
}  // namespace platformtest
