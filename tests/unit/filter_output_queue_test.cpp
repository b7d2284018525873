// An output pin's delivery queue on its own, with a downstream that holds
// the first sample in Receive until told, as a paused renderer does: the
// worker's side must never wait where the other pin could starve.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/output_queue.h"
#include "platform/dshow.h"

namespace {

// A downstream input that holds its first Receive until Release and records
// the number written at the start of each sample. Lives on the stack: its
// reference count is not kept.
class CHoldingInput : public IMemInputPin {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMemInputPin) {
      *ppv = static_cast<IMemInputPin*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetAllocator(IMemAllocator**) override { return VFW_E_NO_ALLOCATOR; }
  STDMETHODIMP NotifyAllocator(IMemAllocator*, BOOL) override { return S_OK; }
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  STDMETHODIMP ReceiveMultiple(IMediaSample**, long, long*) override { return E_NOTIMPL; }
  STDMETHODIMP ReceiveCanBlock() override { return S_OK; }
  STDMETHODIMP Receive(IMediaSample* pSample) override {
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    uint32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bHold) {
      m_bHolding = true;
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return !m_bHold; });
      m_bHolding = false;
    }
    m_received.push_back(n);
    m_cv.notify_all();
    return S_OK;
  }

  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_bHolding; });
  }
  void Let() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHold = false;
    m_cv.notify_all();
  }
  std::vector<uint32_t> WaitForReceived(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_received.size() >= n; });
    return m_received;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bHold = true;
  bool m_bHolding = false;
  std::vector<uint32_t> m_received;
};

class OutputQueueTest : public ::testing::Test {
 protected:
  ~OutputQueueTest() override {
    m_input.Let();
    m_queue.Stop();
    if (m_pAlloc) {
      m_pAlloc->Decommit();
      m_pAlloc->Release();
    }
  }
  // A committed allocator of `count` small buffers and the queue started on it.
  void Start(LONG count) {
    HRESULT hr = S_OK;
    CMemAllocator::CreateInstance(nullptr, &hr)
        ->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&m_pAlloc));
    ALLOCATOR_PROPERTIES want{count, 64, 1, 0}, got{};
    ASSERT_EQ(S_OK, m_pAlloc->SetProperties(&want, &got));
    ASSERT_EQ(S_OK, m_pAlloc->Commit());
    ASSERT_EQ(S_OK, m_queue.Start(&m_input, m_pAlloc));
    ASSERT_TRUE(m_queue.IsQueued());
  }
  // Fills sample n (its number at the start) and queues it.
  HRESULT Send(uint32_t n, bool (*pStarving)(void*), void* pContext) {
    IMediaSample* pSample = nullptr;
    HRESULT hr = m_queue.GetBuffer(&pSample, pStarving, pContext);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    std::memcpy(p, &n, sizeof n);
    pSample->SetActualDataLength(sizeof n);
    hr = m_queue.Receive(pSample);
    pSample->Release();
    return hr;
  }

  CHoldingInput m_input;
  IMemAllocator* m_pAlloc = nullptr;
  COutputQueue m_queue{nullptr, nullptr, nullptr};
};

bool Never(void*) { return false; }
bool WhenSet(void* pFlag) { return static_cast<std::atomic<bool>*>(pFlag)->load(); }

// An allocator granting more buffers than the ring's least size: queuing
// every one of them while the downstream holds the first must not wait.
TEST_F(OutputQueueTest, QueuesEveryBufferOfALargeAllocatorWithoutWaiting) {
  constexpr uint32_t kCount = static_cast<uint32_t>(COutputQueue::kEntries) + 80;
  Start(static_cast<LONG>(kCount));
  auto sent = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kCount; ++i)
      if (Send(i, Never, nullptr) != S_OK) return false;
    return true;
  });
  ASSERT_TRUE(m_input.WaitUntilHolding());
  const bool bInTime = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  m_input.Let();
  EXPECT_TRUE(bInTime);
  EXPECT_TRUE(sent.get());
  const std::vector<uint32_t> got = m_input.WaitForReceived(kCount);
  ASSERT_EQ(kCount, got.size());
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(i, got[i]);
}

// The worker waiting for a buffer looks again when nudged: once the other
// pin starves it builds the sample in the spill area, and the samples still
// reach downstream in order once it lets go.
TEST_F(OutputQueueTest, WaitingForABufferSpillsOnceTheOtherPinStarves) {
  Start(2);
  std::atomic<bool> bOtherStarving{false};
  ASSERT_EQ(S_OK, Send(0, WhenSet, &bOtherStarving));
  ASSERT_TRUE(m_input.WaitUntilHolding());
  ASSERT_EQ(S_OK, Send(1, WhenSet, &bOtherStarving));
  auto sent = std::async(std::launch::async, [&] { return Send(2, WhenSet, &bOtherStarving); });
  // Both buffers are out: plain flow control waits.
  EXPECT_EQ(std::future_status::timeout, sent.wait_for(std::chrono::milliseconds(200)));
  bOtherStarving = true;
  m_queue.Nudge();
  const bool bInTime = sent.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  m_input.Let();
  EXPECT_TRUE(bInTime);
  EXPECT_EQ(S_OK, sent.get());
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), m_input.WaitForReceived(3));
}

}  // namespace
