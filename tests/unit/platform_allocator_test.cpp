// CMemAllocator and CMediaSample: properties, commit and decommit, blocking
// GetBuffer, and what a sample keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dshow.h"

namespace {

// A memory allocator that tells how many GetBuffer callers are waiting.
class WatchedAllocator : public CMemAllocator {
 public:
  // A CUnknown starts with no references: the first query for an interface takes one, and the
  // Release that drops the last deletes the object.
  WatchedAllocator(HRESULT* phr) : CMemAllocator("watched", nullptr, phr) {}
  LONG Waiting() {
    // Callers change the count on their own threads, so it is read under the lock.
    CAutoLock lock(&m_cs);
    return m_lWaiting;
  }
};

// Waits up to two seconds until n callers are blocked in GetBuffer.
bool WaitForWaiters(WatchedAllocator* pAlloc, LONG n) {
  // A blocked caller cannot report that it sleeps, so the count is polled. It is read once more at
  // the end, and a count above n fails as well.
  for (int i = 0; i < 2000 && pAlloc->Waiting() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pAlloc->Waiting() == n;
}

// A committed-or-not memory allocator held through its interface.
class AllocatorTest : public ::testing::Test {
 protected:
  AllocatorTest() {
    HRESULT hr = S_OK;
    CUnknown* pUnk = CMemAllocator::CreateInstance(nullptr, &hr);
    // The query takes the only reference, which the destructor gives back.
    pUnk->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  }
  ~AllocatorTest() override {
    // Some tests end while still committed and others never commit; both are wound up here.
    alloc->Decommit();
    alloc->Release();
  }
  // What was granted lands in the member actual, and may be larger than what was asked for.
  HRESULT Set(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
    ALLOCATOR_PROPERTIES want{count, size, align, prefix};
    return alloc->SetProperties(&want, &actual);
  }

  IMemAllocator* alloc = nullptr;
  ALLOCATOR_PROPERTIES actual{};
};

TEST_F(AllocatorTest, SetPropertiesChecksAlignmentAndRoundsTheSize) {
  struct Case {
    LONG size, align, prefix;
    HRESULT hr;
    // Rounding covers prefix and size together: 1000 bytes at alignment 16 grow to 1008, but with
    // a prefix of 8 the sum is already 1008, 63 times 16, so the size stays 1000. Rows that expect
    // an error do not compare this field.
    LONG actualSize;
  };
  for (const Case& c :
       {Case{1000, 0, 0, VFW_E_BADALIGN, 0}, Case{1000, 3, 0, VFW_E_BADALIGN, 0},
        Case{1000, -4, 0, VFW_E_BADALIGN, 0}, Case{1000, 1, 0, S_OK, 1000}, Case{1000, 16, 0, S_OK, 1008},
        Case{1000, 16, 8, S_OK, 1000}, Case{1, 4096, 0, S_OK, 4096}, Case{-1, 1, 0, E_INVALIDARG, 0}}) {
    // Cleared so that values from the case before cannot pass for this one's.
    actual = {};
    EXPECT_EQ(c.hr, Set(2, c.size, c.align, c.prefix)) << c.size << "/" << c.align << "/" << c.prefix;
    if (c.hr == S_OK) {
      EXPECT_EQ(c.actualSize, actual.cbBuffer);
      EXPECT_EQ(c.align, actual.cbAlign);
      EXPECT_EQ(2, actual.cBuffers);
    }
  }
}

TEST_F(AllocatorTest, BuffersAreAlignedAfterTheirPrefixAndDistinct) {
  // By the same rounding, 8 + 100 = 108 grows to 128, which leaves 120 bytes after the prefix; the
  // test relies only on at least 100.
  ASSERT_EQ(S_OK, Set(3, 100, 64, 8));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* samples[3];
  for (IMediaSample*& s : samples) {
    ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    BYTE* p = nullptr;
    ASSERT_EQ(S_OK, s->GetPointer(&p));
    // The data pointer is what must be aligned, not the start of the block; the prefix lies in the
    // 8 bytes before it.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
    EXPECT_GE(s->GetSize(), 100);
    std::memset(p - 8, 0xAB, static_cast<size_t>(s->GetSize()) + 8);  // prefix and buffer are ours to write
  }
  EXPECT_NE(samples[0], samples[1]);
  for (IMediaSample* s : samples) s->Release();
}

TEST_F(AllocatorTest, PropertiesAreFixedWhileCommittedOrBuffersAreOut) {
  ASSERT_EQ(S_OK, Set(1, 64));
  // Properties alone are not enough: before Commit there is no buffer to hand out.
  EXPECT_EQ(VFW_E_NOT_COMMITTED, [&] {
    IMediaSample* s = nullptr;
    return alloc->GetBuffer(&s, nullptr, nullptr, 0);
  }());
  ASSERT_EQ(S_OK, alloc->Commit());
  EXPECT_EQ(VFW_E_ALREADY_COMMITTED, Set(2, 64));
  IMediaSample* s = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  ASSERT_EQ(S_OK, alloc->Decommit());
  // Decommitted, yet the sample still uses its buffer, so the properties stay fixed until it is
  // released.
  EXPECT_EQ(VFW_E_BUFFERS_OUTSTANDING, Set(2, 64));
  s->Release();
  EXPECT_EQ(S_OK, Set(2, 64));
  // Commit without a size set is refused.
  EXPECT_EQ(S_OK, Set(0, 0));
  EXPECT_EQ(VFW_E_SIZENOTSET, alloc->Commit());
}

TEST_F(AllocatorTest, GetBufferWaitsForAFreeBuffer) {
  ASSERT_EQ(S_OK, Set(1, 64));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* first = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&first, nullptr, nullptr, 0));
  // A junk value that is never followed: it shows that a timeout sets the caller's pointer to
  // null.
  IMediaSample* none = reinterpret_cast<IMediaSample*>(1);
  EXPECT_EQ(VFW_E_TIMEOUT, alloc->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT));
  EXPECT_EQ(nullptr, none);

  std::atomic<bool> got{false};
  IMediaSample* second = nullptr;
  std::thread waiter([&] {
    EXPECT_EQ(S_OK, alloc->GetBuffer(&second, nullptr, nullptr, 0));
    got = true;
  });
  // Gives the waiter time to block. A thread that starts late still passes the check, so a slow
  // machine cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  first->Release();
  // The join also makes the waiter's write to second visible before it is read.
  waiter.join();
  EXPECT_EQ(first, second);  // the one buffer, back again
  second->Release();
}

TEST(AllocatorWaitTest, DecommitReleasesEveryBlockedCallerAtOnce) {
  HRESULT hr = S_OK;
  // Made directly rather than through CreateInstance, because the test needs the derived type to
  // ask for the waiting count.
  WatchedAllocator* pAlloc = new WatchedAllocator(&hr);
  IMemAllocator* alloc = nullptr;
  pAlloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  // One buffer, held by this thread throughout, so that all three callers must block.
  ALLOCATOR_PROPERTIES want{1, 64, 1, 0}, actual{};
  ASSERT_EQ(S_OK, alloc->SetProperties(&want, &actual));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* held = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&held, nullptr, nullptr, 0));

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      IMediaSample* s = nullptr;
      EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(&s, nullptr, nullptr, 0));
      EXPECT_EQ(nullptr, s);
      ++released;
    });
  }
  // Every waiter must be asleep in GetBuffer before the Decommit, or a late
  // one would find the allocator committed again and wait for good.
  ASSERT_TRUE(WaitForWaiters(pAlloc, 3));
  EXPECT_EQ(0, released.load());
  // A Commit right after the Decommit must not put the waiters back to sleep.
  ASSERT_EQ(S_OK, alloc->Decommit());
  ASSERT_EQ(S_OK, alloc->Commit());
  // The held sample keeps the only buffer out, so a waiter that went back to sleep after the new
  // Commit would hang this join.
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(3, released.load());
  held->Release();
  alloc->Decommit();
  alloc->Release();
}

// A release wakes a blocked caller only when one waits: with several
// asleep, each buffer that comes home must reach one of them, and none may
// be left asleep while a buffer is free.
TEST(AllocatorWaitTest, EachReleaseWakesOneBlockedCaller) {
  HRESULT hr = S_OK;
  WatchedAllocator* pAlloc = new WatchedAllocator(&hr);
  IMemAllocator* alloc = nullptr;
  pAlloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  ALLOCATOR_PROPERTIES want{3, 64, 1, 0}, actual{};
  ASSERT_EQ(S_OK, alloc->SetProperties(&want, &actual));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* held[3] = {};
  for (IMediaSample*& s : held) ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));

  std::atomic<int> got{0};
  IMediaSample* taken[3] = {};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_EQ(S_OK, alloc->GetBuffer(&taken[i], nullptr, nullptr, 0));
      ++got;
    });
  }
  ASSERT_TRUE(WaitForWaiters(pAlloc, 3));
  for (int i = 0; i < 3; ++i) {
    held[i]->Release();
    // One more caller is served, and the rest still wait.
    for (int j = 0; j < 2000 && got.load() < i + 1; ++j)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(i + 1, got.load());
    EXPECT_TRUE(WaitForWaiters(pAlloc, 2 - i));
  }
  if (got.load() != 3) alloc->Decommit();  // lets a caller left asleep go, so that the failure shows
  for (std::thread& t : waiters) t.join();
  for (IMediaSample* s : taken) {
    EXPECT_NE(nullptr, s);
    if (s) s->Release();
  }
  alloc->Decommit();
  alloc->Release();
}

// One thread takes buffers, blocking when none is free, and hands them to
// another that lets them go, as an upstream and a downstream thread do: no
// buffer is lost or handed out twice, no taker is left asleep, and a
// Decommit while buffers are still on their way home frees them once the
// last is back (AddressSanitizer and ThreadSanitizer watch the rest).
TEST(AllocatorWaitTest, BuffersReleasedOnAnotherThreadAllComeHome) {
  HRESULT hr = S_OK;
  CMemAllocator* pAlloc = new CMemAllocator("two threads", nullptr, &hr);
  IMemAllocator* alloc = nullptr;
  pAlloc->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  constexpr LONG kBuffers = 4;
  ALLOCATOR_PROPERTIES want{kBuffers, 64, 1, 0}, actual{};
  ASSERT_EQ(S_OK, alloc->SetProperties(&want, &actual));
  ASSERT_EQ(S_OK, alloc->Commit());

  constexpr int kSamples = 20000;
  std::mutex m;
  std::condition_variable cv;
  std::vector<IMediaSample*> handed;
  bool bDone = false;
  std::thread releaser([&] {
    for (;;) {
      std::vector<IMediaSample*> batch;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return bDone || !handed.empty(); });
        if (handed.empty()) return;
        batch.swap(handed);
      }
      for (IMediaSample* s : batch) s->Release();
    }
  });
  std::set<IMediaSample*> seen;
  int nOut = 0;
  for (int i = 0; i < kSamples; ++i) {
    IMediaSample* s = nullptr;
    ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    seen.insert(s);
    {
      std::lock_guard<std::mutex> lock(m);
      handed.push_back(s);
      nOut = static_cast<int>(handed.size());
    }
    EXPECT_LE(nOut, kBuffers);
    cv.notify_one();
  }
  EXPECT_EQ(static_cast<size_t>(kBuffers), seen.size());
  // Decommitted while the releaser may still hold some of them.
  EXPECT_EQ(S_OK, alloc->Decommit());
  {
    std::lock_guard<std::mutex> lock(m);
    bDone = true;
  }
  cv.notify_one();
  releaser.join();
  // Every buffer is home: they can be taken again, all of them, at once.
  ASSERT_EQ(S_OK, alloc->Commit());
  std::vector<IMediaSample*> all(kBuffers);
  for (IMediaSample*& s : all) EXPECT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT));
  for (IMediaSample* s : all) {
    if (s) s->Release();
  }
  alloc->Decommit();
  EXPECT_EQ(0u, alloc->Release());
}

TEST_F(AllocatorTest, RecommitWhileASampleIsOutKeepsIt) {
  ASSERT_EQ(S_OK, Set(2, 64));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* s = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  // With a sample out the decommit cannot finish, and the Commit after it takes the same buffers
  // back into use.
  ASSERT_EQ(S_OK, alloc->Decommit());
  ASSERT_EQ(S_OK, alloc->Commit());
  BYTE* p = nullptr;
  ASSERT_EQ(S_OK, s->GetPointer(&p));
  p[63] = 1;  // still the sample's memory (ASan checks)
  s->Release();
  IMediaSample* a = nullptr;
  IMediaSample* b = nullptr;
  // Either buffer may be handed out first, so both are taken before looking for the old sample
  // among them.
  ASSERT_EQ(S_OK, alloc->GetBuffer(&a, nullptr, nullptr, 0));
  ASSERT_EQ(S_OK, alloc->GetBuffer(&b, nullptr, nullptr, 0));
  EXPECT_TRUE(a == s || b == s);
  a->Release();
  b->Release();
}

// A pin's allocator is committed and decommitted on every pause and stop:
// the buffers are kept for the next Commit, and made anew only when the
// properties change.
TEST_F(AllocatorTest, RecommitKeepsTheBuffersUntilThePropertiesChange) {
  // Plays one pause and stop. The address returned is for comparing only, as its buffer is
  // decommitted by then.
  auto bufferAfterCommit = [&] {
    EXPECT_EQ(S_OK, alloc->Commit());
    IMediaSample* s = nullptr;
    EXPECT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    BYTE* p = nullptr;
    EXPECT_EQ(S_OK, s->GetPointer(&p));
    p[0] = 7;  // writable again after the Decommit before (ASan checks)
    s->Release();
    EXPECT_EQ(S_OK, alloc->Decommit());
    return p;
  };
  ASSERT_EQ(S_OK, Set(1, 4096));
  BYTE* const first = bufferAfterCommit();
  // The same address twice means that the buffer was kept, not freed and allocated anew.
  EXPECT_EQ(first, bufferAfterCommit());
  ASSERT_EQ(S_OK, Set(1, 8192));
  BYTE* const bigger = bufferAfterCommit();
  // Not compared with the first address, since the heap may hand out the same one again.
  EXPECT_NE(bigger, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro and Clang through __has_feature; both end in this
// one switch.
#define ALLOCATOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOCATOR_TEST_ASAN 1
#endif
#endif
#ifdef ALLOCATOR_TEST_ASAN
// The kept buffers of a decommitted allocator are out of bounds for
// AddressSanitizer: a sample written after its allocator was decommitted is
// reported as a use after the memory went away would be.
TEST(AllocatorDeathTest, BufferUsedAfterDecommitIsReported) {
  // This style runs the test program anew for the dying statement instead of only forking, which
  // matters in a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto writeAfterDecommit = [](bool bDecommit) {
    HRESULT hr = S_OK;
    IMemAllocator* alloc = nullptr;
    CMemAllocator::CreateInstance(nullptr, &hr)
        ->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
    ALLOCATOR_PROPERTIES want{2, 256, 1, 0}, actual{};
    alloc->SetProperties(&want, &actual);
    alloc->Commit();
    IMediaSample* s = nullptr;
    alloc->GetBuffer(&s, nullptr, nullptr, 0);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // The sample must be home before the Decommit: while it is out, its memory stays usable and
    // the write would not be reported.
    s->Release();
    if (bDecommit) alloc->Decommit();
    // Volatile keeps the compiler from dropping a write that nobody reads.
    volatile BYTE* q = p;
    q[100] = 1;
    alloc->Decommit();
    alloc->Release();
  };
  writeAfterDecommit(false);  // committed: the write is fine
  EXPECT_DEATH(writeAfterDecommit(true), "use-after-poison");
}
#endif

TEST(AllocatorLifetime, SampleOutHoldsTheAllocatorUntilItComesHome) {
  HRESULT hr = S_OK;
  IMemAllocator* alloc = nullptr;
  CMemAllocator::CreateInstance(nullptr, &hr)
      ->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  ALLOCATOR_PROPERTIES want{1, 64, 1, 0}, actual{};
  ASSERT_EQ(S_OK, alloc->SetProperties(&want, &actual));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* s = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  // The sample is still out, so its buffer must outlast both this and the Release below.
  ASSERT_EQ(S_OK, alloc->Decommit());
  EXPECT_EQ(1u, alloc->Release());  // the sample's reference remains
  BYTE* p = nullptr;
  ASSERT_EQ(S_OK, s->GetPointer(&p));
  p[0] = 2;
  EXPECT_EQ(0u, s->Release());  // home: buffers and allocator go (ASan checks)
}

TEST_F(AllocatorTest, SampleKeepsWhatIsSetAndStartsCleanWhenReused) {
  // With a single buffer the second GetBuffer has to return the same sample, which is what makes
  // the checks for leftovers at the end meaningful.
  ASSERT_EQ(S_OK, Set(1, 100));
  ASSERT_EQ(S_OK, alloc->Commit());
  IMediaSample* s = nullptr;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));

  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &stop));
  start = 10;
  // With a start but no stop, GetTime reports a stop one unit later, here 10 and 11, and says so
  // with its own success code.
  ASSERT_EQ(S_OK, s->SetTime(&start, nullptr));
  start = stop = 0;
  EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&start, &stop));
  EXPECT_EQ(10, start);
  EXPECT_EQ(11, stop);
  REFERENCE_TIME t0 = 400000, t1 = 800000;
  ASSERT_EQ(S_OK, s->SetTime(&t0, &t1));
  ASSERT_EQ(S_OK, s->GetTime(&start, &stop));
  EXPECT_EQ(400000, start);
  EXPECT_EQ(800000, stop);

  // Valid lengths run from 0 to the buffer's size of 100; one past the end and a negative length
  // are both refused.
  EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(101));
  EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(-1));
  ASSERT_EQ(S_OK, s->SetActualDataLength(100));
  ASSERT_EQ(S_OK, s->SetActualDataLength(37));
  EXPECT_EQ(37, s->GetActualDataLength());

  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  ASSERT_EQ(S_OK, s->SetSyncPoint(TRUE));
  ASSERT_EQ(S_OK, s->SetPreroll(TRUE));
  ASSERT_EQ(S_OK, s->SetDiscontinuity(TRUE));
  EXPECT_EQ(S_OK, s->IsSyncPoint());
  EXPECT_EQ(S_OK, s->IsPreroll());
  EXPECT_EQ(S_OK, s->IsDiscontinuity());

  AM_MEDIA_TYPE* pmt = nullptr;
  // S_FALSE means that the sample carries no type of its own, not that the call failed.
  EXPECT_EQ(S_FALSE, s->GetMediaType(&pmt));
  CMediaType mt(&MEDIATYPE_Audio);
  BYTE format[4] = {9, 8, 7, 6};
  mt.SetFormat(format, 4);
  ASSERT_EQ(S_OK, s->SetMediaType(&mt));
  ASSERT_EQ(S_OK, s->GetMediaType(&pmt));
  EXPECT_EQ(MEDIATYPE_Audio, pmt->majortype);
  EXPECT_EQ(0, std::memcmp(format, pmt->pbFormat, 4));
  // GetMediaType hands the caller a copy, format block included, to be freed here.
  DeleteMediaType(pmt);

  s->Release();
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &stop));
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  EXPECT_EQ(S_FALSE, s->IsPreroll());
  EXPECT_EQ(S_FALSE, s->IsDiscontinuity());
  EXPECT_EQ(S_FALSE, s->GetMediaType(&pmt));
  s->Release();
}

TEST(MemoryAllocatorClass, CoCreateInstanceMakesOne) {
  IMemAllocator* pAlloc = nullptr;
  // Has to come before CoInitialize, and counts on no earlier test having left COM initialized on
  // this thread.
  EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IMemAllocator, reinterpret_cast<void**>(&pAlloc)));
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                   reinterpret_cast<void**>(&pAlloc)));
  ALLOCATOR_PROPERTIES want{1, 10, 1, 0}, got{};
  EXPECT_EQ(S_OK, pAlloc->SetProperties(&want, &got));
  // Released while COM is still initialized.
  pAlloc->Release();
  CoUninitialize();
}

}  // namespace
