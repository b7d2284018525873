/*
 * Serves monotonic time in 100 ns ticks and sets events at requested times from a worker thread
 * that the first advise starts. AdviseTime stores an absolute due time under a cookie and wakes
 * AdviseLoop, which fires what is due, erases it and sleeps until the earliest entry left. m_mutex
 * guards the map, the cookie counter and the quit flag. The destructor stops and joins the worker.
 */
#include "platform/graph/system_clock.h"

#include <chrono>
#include <new>

namespace {

REFERENCE_TIME SteadyNow() {
  using namespace std::chrono;
  // steady_clock counts from an arbitrary origin; one tick is 100 ns.
  return duration_cast<duration<REFERENCE_TIME, std::ratio<1, 10000000>>>(
             steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CSystemClock::CSystemClock() = default;

CSystemClock::~CSystemClock() {
  {
    // The flag is set under the lock so that AdviseLoop cannot test it, miss the notify and then
    // sleep on.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bQuit = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

HRESULT CSystemClock::Create(IReferenceClock** ppClock) {
  if (!ppClock) return E_POINTER;
  *ppClock = new (std::nothrow) CSystemClock;
  return *ppClock ? S_OK : E_OUTOFMEMORY;
}

HRESULT CSystemClock::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IReferenceClock) {
    *ppv = static_cast<IReferenceClock*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CSystemClock::AddRef() { return ++m_cRef; }

ULONG CSystemClock::Release() {
  ULONG n = --m_cRef;
  if (n == 0) delete this;
  return n;
}

REFERENCE_TIME CSystemClock::Now() const { return SteadyNow(); }

HRESULT CSystemClock::GetTime(REFERENCE_TIME* pTime) {
  if (!pTime) return E_POINTER;
  *pTime = SteadyNow();
  return S_OK;
}

HRESULT CSystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                 DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  if (!hEvent || baseTime + streamTime <= 0 || streamTime < 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) m_thread = std::thread(&CSystemClock::AdviseLoop, this);
    *pdwAdviseCookie = m_nextCookie++;
    // The stored time is absolute: base 1000 plus stream 500 falls due at 1500. Cookies start at
    // 1, so 0 marks a refused advise.
    m_advises[*pdwAdviseCookie] = Advise{baseTime + streamTime, hEvent};
  }
  m_wake.notify_all();
  return S_OK;
}

HRESULT CSystemClock::AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR* pdwAdviseCookie) {
  if (!pdwAdviseCookie) return E_POINTER;
  *pdwAdviseCookie = 0;
  return E_NOTIMPL;
}

HRESULT CSystemClock::Unadvise(DWORD_PTR dwAdviseCookie) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // AdviseLoop signals while holding this lock, so once Unadvise has returned, this cookie sets
  // its event no more.
  return m_advises.erase(dwAdviseCookie) ? S_OK : S_FALSE;
}

void CSystemClock::AdviseLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_bQuit) {
    REFERENCE_TIME now = SteadyNow();
    REFERENCE_TIME next = INT64_MAX;
    for (auto it = m_advises.begin(); it != m_advises.end();) {
      if (it->second.time <= now) {
        SetEvent(reinterpret_cast<HANDLE>(it->second.event));
        it = m_advises.erase(it);
      } else {
        if (it->second.time < next) next = it->second.time;
        ++it;
      }
    }
    if (next == INT64_MAX) {
      m_wake.wait(lock);
    } else {
      // Ticks are rounded up to whole microseconds, so 25 ticks wait 3 us; rounding down would
      // turn a remainder under 10 into 0 and make the loop spin.
      m_wake.wait_for(lock, std::chrono::microseconds((next - now + 9) / 10));
    }
  }
}
