// The connection protocol of CBasePin and CBaseOutputPin: the order of the
// steps, the refusals, the media type search, and allocator agreement.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform_test_pins.h"

namespace platformtest {
namespace {

using Calls = std::vector<std::string>;

// Two filters with one output and one input pin, left unconnected so that each test drives the
// connection itself. Both filters write to the same log, which therefore shows the steps of the
// two pins interleaved in the order they ran.
class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest()
      : upstream(CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "up"))),
        downstream(CComRef<CLoggingFilter>::Retain(new CLoggingFilter(&log, "down"))) {
    out = upstream->AddOutput("out");
    in = downstream->AddInput("in");
    out->behaviour.offered.push_back(MakeType(SUBTYPE_One));
  }
  // Works from whatever state a test leaves: the filters are stopped so their pins may disconnect,
  // and disconnecting a free pin merely returns S_FALSE.
  ~ConnectionTest() override {
    upstream->Stop();
    downstream->Stop();
    out->Disconnect();
    in->Disconnect();
  }

  // Declared before the filters, which are given its address, so it is destroyed after them.
  CallLog log;
  CComRef<CLoggingFilter> upstream;
  CComRef<CLoggingFilter> downstream;
  CLoggingOutputPin* out;
  CLoggingInputPin* in;
};

TEST_F(ConnectionTest, StepsRunInTheDocumentedOrder) {
  CMediaType mt = MakeType(SUBTYPE_One);
  ASSERT_EQ(S_OK, out->Connect(in->AsPin(), &mt));
  // The output pin checks and sets the type on its own side before the input pin is asked at all.
  // The input pin then completes first, and the allocator is settled last, once the output pin's
  // CompleteConnect has been entered.
  EXPECT_EQ((Calls{"out.CheckConnect", "out.CheckMediaType", "out.SetMediaType", "in.CheckConnect",
                   "in.CheckMediaType", "in.SetMediaType", "in.CompleteConnect", "out.CompleteConnect",
                   "out.DecideBufferSize"}),
            log.Take());
  EXPECT_EQ(in->AsPin(), out->GetConnected());
  EXPECT_EQ(out->AsPin(), in->GetConnected());
  EXPECT_TRUE(out->ConnectedType() == mt);
  EXPECT_TRUE(in->ConnectedType() == mt);

  AM_MEDIA_TYPE got;
  ASSERT_EQ(S_OK, in->ConnectionMediaType(&got));
  EXPECT_EQ(SUBTYPE_One, got.subtype);
  // ConnectionMediaType fills in a copy whose format block belongs to the caller.
  FreeMediaType(got);
}

TEST_F(ConnectionTest, RefusedTypeLeavesBothPinsUnconnected) {
  in->behaviour.accepts = [](const CMediaType&) { return false; };
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, out->Connect(in->AsPin(), &mt));
  // The input pin refused before its SetMediaType, yet both pins get BreakConnect, the receiver
  // first, because the output pin had already taken the type.
  EXPECT_EQ((Calls{"out.CheckConnect", "out.CheckMediaType", "out.SetMediaType", "in.CheckConnect",
                   "in.CheckMediaType", "in.BreakConnect", "out.BreakConnect"}),
            log.Take());
  EXPECT_FALSE(out->IsConnected());
  EXPECT_FALSE(in->IsConnected());

  AM_MEDIA_TYPE got;
  EXPECT_EQ(VFW_E_NOT_CONNECTED, in->ConnectionMediaType(&got));
  // A failed query still clears the caller's structure, so it holds no stale type.
  EXPECT_EQ(GUID_NULL, got.majortype);
}

TEST_F(ConnectionTest, OwnRefusalIsReportedAsTypeNotAccepted) {
  for (HRESULT refusal : {S_FALSE, E_FAIL, E_INVALIDARG}) {
    out->behaviour.accepts = [](const CMediaType&) { return false; };
    out->behaviour.hrRefuse = refusal;
    CMediaType mt = MakeType(SUBTYPE_One);
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, out->Connect(in->AsPin(), &mt)) << std::hex << refusal;
    // The output pin's own refusal ends the attempt before the input pin hears of it, so no "in"
    // step appears. Take empties the log for the next round.
    EXPECT_EQ((Calls{"out.CheckConnect", "out.CheckMediaType", "out.BreakConnect"}), log.Take());
  }
  // A specific error is passed on as it is.
  out->behaviour.hrRefuse = VFW_E_INVALIDMEDIATYPE;
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, out->Connect(in->AsPin(), &mt));
}

TEST_F(ConnectionTest, CheckConnectFailureBreaksTheConnection) {
  in->behaviour.hrCheckConnect = E_ACCESSDENIED;
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(E_ACCESSDENIED, out->Connect(in->AsPin(), &mt));
  EXPECT_EQ((Calls{"out.CheckConnect", "out.CheckMediaType", "out.SetMediaType", "in.CheckConnect",
                   "in.BreakConnect", "out.BreakConnect"}),
            log.Take());
  EXPECT_FALSE(out->IsConnected());
  EXPECT_FALSE(in->IsConnected());
}

TEST_F(ConnectionTest, FailedCompleteConnectDisconnectsTheReceiver) {
  // By this point the input pin has completed its side, so the output pin must undo the receiver's
  // connection as well as its own.
  out->behaviour.hrCompleteConnect = E_OUTOFMEMORY;
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(E_OUTOFMEMORY, out->Connect(in->AsPin(), &mt));
  Calls calls = log.Take();
  // Must be fatal: the next line steps back two entries from the end of the list.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ((Calls{"in.BreakConnect", "out.BreakConnect"}), Calls(calls.end() - 2, calls.end()));
  EXPECT_FALSE(out->IsConnected());
  EXPECT_FALSE(in->IsConnected());
}

TEST_F(ConnectionTest, StateAndConnectionRefusals) {
  CMediaType mt = MakeType(SUBTYPE_One);
  ASSERT_EQ(S_OK, upstream->Pause());
  EXPECT_EQ(VFW_E_NOT_STOPPED, out->Connect(in->AsPin(), &mt));
  ASSERT_EQ(S_OK, upstream->Stop());

  ASSERT_EQ(S_OK, out->Connect(in->AsPin(), &mt));
  EXPECT_EQ(VFW_E_ALREADY_CONNECTED, out->Connect(in->AsPin(), &mt));
  // The receiving entry point keeps the same rule as Connect.
  EXPECT_EQ(VFW_E_ALREADY_CONNECTED, in->ReceiveConnection(out->AsPin(), &mt));

  ASSERT_EQ(S_OK, downstream->Pause());
  // The state that counts is that of the pin's own filter: downstream is paused while upstream is
  // stopped.
  EXPECT_EQ(VFW_E_NOT_STOPPED, in->Disconnect());
  ASSERT_EQ(S_OK, downstream->Stop());
  EXPECT_EQ(S_OK, in->Disconnect());
  EXPECT_EQ(S_FALSE, in->Disconnect());
  // Disconnecting the input pin did not touch this end, so the first call here still has a
  // connection to drop and returns S_OK.
  EXPECT_EQ(S_OK, out->Disconnect());
  EXPECT_EQ(S_FALSE, out->Disconnect());
}

TEST_F(ConnectionTest, PinsOfTheSameDirectionDoNotConnect) {
  CLoggingOutputPin* other = downstream->AddOutput("other");
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(VFW_E_INVALID_DIRECTION, out->Connect(other->AsPin(), &mt));
  EXPECT_FALSE(out->IsConnected());
}

TEST_F(ConnectionTest, WithoutATypeTheReceiversTypesComeFirstThenOurs) {
  in->behaviour.offered = {MakeType(SUBTYPE_Two), MakeType(SUBTYPE_Three)};
  out->behaviour.offered = {MakeType(SUBTYPE_One)};
  // Only our own type will do, so every candidate is tried.
  out->behaviour.accepts = [](const CMediaType& mt) { return mt.subtype == SUBTYPE_One; };
  ASSERT_EQ(S_OK, out->Connect(in->AsPin(), nullptr));
  // The input pin's Two and Three are tried and refused, then the output pin's One is accepted.
  EXPECT_EQ((std::vector<GUID>{SUBTYPE_Two, SUBTYPE_Three, SUBTYPE_One}), out->checked);
  EXPECT_EQ(SUBTYPE_One, in->ConnectedType().subtype);
}

TEST_F(ConnectionTest, PartialTypeFiltersTheCandidates) {
  out->behaviour.offered = {MakeType(SUBTYPE_One), MakeType(SUBTYPE_Two)};
  CMediaType partial(&MEDIATYPE_Video);
  partial.SetSubtype(&SUBTYPE_Two);  // no format type: partially specified
  ASSERT_TRUE(partial.IsPartiallySpecified());
  ASSERT_EQ(S_OK, out->Connect(in->AsPin(), &partial));
  // One does not match the partial type's subtype, so it is skipped without reaching
  // CheckMediaType.
  EXPECT_EQ((std::vector<GUID>{SUBTYPE_Two}), out->checked);
}

TEST_F(ConnectionTest, NoAcceptableTypeAndNoTypesAtAll) {
  in->behaviour.accepts = [](const CMediaType&) { return false; };
  // A search that runs out of candidates has its own error code, unlike the refusal of one fully
  // specified type. An empty list of candidates, below, gives the same code.
  EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, out->Connect(in->AsPin(), nullptr));
  out->behaviour.offered.clear();
  EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, out->Connect(in->AsPin(), nullptr));
  EXPECT_FALSE(out->IsConnected());
  EXPECT_FALSE(in->IsConnected());
}

TEST_F(ConnectionTest, QueryAcceptTurnsEveryFailureIntoFalse) {
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(S_OK, in->QueryAccept(&mt));
  in->behaviour.accepts = [](const CMediaType&) { return false; };
  for (HRESULT refusal : {S_FALSE, E_FAIL, VFW_E_INVALIDMEDIATYPE}) {
    in->behaviour.hrRefuse = refusal;
    // Connect passes VFW_E_INVALIDMEDIATYPE on unchanged, but a query has just yes or no as its
    // answer. A null type is the exception and gives E_POINTER.
    EXPECT_EQ(S_FALSE, in->QueryAccept(&mt));
  }
  EXPECT_EQ(E_POINTER, in->QueryAccept(nullptr));
}

TEST_F(ConnectionTest, OutputPinSizesTheAllocatorOfTheInputPin) {
  // Three buffers of 5000 bytes, aligned to 16, without a prefix. 5000 is not a multiple of 16, so
  // the size becomes 313 * 16 = 5008.
  out->behaviour.wanted = {3, 5000, 16, 0};
  CMediaType mt = MakeType(SUBTYPE_One);
  ASSERT_EQ(S_OK, out->Connect(in->AsPin(), &mt));
  ASSERT_NE(nullptr, in->Allocator());
  EXPECT_EQ(in->Allocator(), out->Allocator());
  ALLOCATOR_PROPERTIES props;
  ASSERT_EQ(S_OK, in->Allocator()->GetProperties(&props));
  EXPECT_EQ(3, props.cBuffers);
  EXPECT_EQ(5008, props.cbBuffer);  // rounded up to the alignment
  EXPECT_EQ(16, props.cbAlign);
}

TEST_F(ConnectionTest, DecideBufferSizeFailureFailsTheConnection) {
  out->behaviour.hrDecideBufferSize = E_OUTOFMEMORY;
  CMediaType mt = MakeType(SUBTYPE_One);
  EXPECT_EQ(E_OUTOFMEMORY, out->Connect(in->AsPin(), &mt));
  Calls calls = log.Take();
  // Once with the input pin's allocator, once with our own.
  EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "out.DecideBufferSize"));
  EXPECT_FALSE(out->IsConnected());
  EXPECT_FALSE(in->IsConnected());
  // After both attempts fail, the output pin keeps no allocator from either.
  EXPECT_EQ(nullptr, out->Allocator());
}

TEST_F(ConnectionTest, DeliveryNeedsAConnection) {
  EXPECT_EQ(VFW_E_NOT_CONNECTED, out->DeliverEndOfStream());
  EXPECT_EQ(VFW_E_NOT_CONNECTED, out->DeliverBeginFlush());
  EXPECT_EQ(VFW_E_NOT_CONNECTED, out->DeliverEndFlush());
  EXPECT_EQ(VFW_E_NOT_CONNECTED, out->DeliverNewSegment(0, 10, 1.0));
  IMediaSample* pSample = nullptr;
  EXPECT_TRUE(FAILED(out->GetDeliveryBuffer(&pSample, nullptr, nullptr, 0)));
  // Stream notices sent to an output pin are refused.
  EXPECT_EQ(E_UNEXPECTED, out->EndOfStream());
  EXPECT_EQ(E_UNEXPECTED, out->BeginFlush());
  EXPECT_EQ(E_UNEXPECTED, out->EndFlush());
}

}  // namespace
}  // namespace platformtest
