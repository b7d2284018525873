// The graph's reference clock when no filter offers one: monotonic time in
// 100 ns units, with one-shot advises that set an event when their time comes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dshow/dshow.h"

class CSystemClock final : public IReferenceClock {
 public:
  CSystemClock();
  CSystemClock(const CSystemClock&) = delete;
  CSystemClock& operator=(const CSystemClock&) = delete;

  // Creates a clock with one reference held by the caller.
  static HRESULT Create(IReferenceClock** ppClock);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetTime(REFERENCE_TIME* pTime) override;
  HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                     DWORD_PTR* pdwAdviseCookie) override;
  // Periodic advises need a semaphore, which the host layer does not have;
  // nothing in this system asks for one.
  HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                         DWORD_PTR* pdwAdviseCookie) override;
  HRESULT Unadvise(DWORD_PTR dwAdviseCookie) override;

  // The current time without going through the interface.
  REFERENCE_TIME Now() const;

 private:
  ~CSystemClock();
  void AdviseLoop();

  struct Advise {
    REFERENCE_TIME time;
    HEVENT event;
  };

  std::atomic<ULONG> m_cRef{1};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::map<DWORD_PTR, Advise> m_advises;  // by cookie
  DWORD_PTR m_nextCookie = 1;
  bool m_bQuit = false;
  std::thread m_thread;  // started with the first advise
};
