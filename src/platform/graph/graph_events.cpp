// The graph's events: notices from the filters, the completion count over
// the renderers, and the event queue the application reads.
#include "platform/graph/filter_graph.h"

#include <chrono>
#include <climits>

// ---------------------------------------------------------------------------
// Events

void CFilterGraph::QueueEvent(long code, LONG_PTR param1, LONG_PTR param2) {
  // Takes no lock of its own: Notify calls it with m_csEvents held, which guards the queue.
  m_events.push_back(Event{code, param1, param2});
  if (m_hEventSignal) SetEvent(m_hEventSignal);
  // Two kinds of waiter share this condition, one for a queued event and one for a completion
  // code, so all are woken and each tests its own predicate.
  m_evChanged.notify_all();
}

HRESULT CFilterGraph::Notify(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  std::lock_guard<std::mutex> lock(m_csEvents);
  switch (EventCode) {
    case EC_COMPLETE:
      // Counted: the application hears of completion once all renderers have
      // finished.
      if (++m_nCompletes >= m_nRenderers && m_lCompletion == 0) {
        // With two renderers the first notice only raises the count to 1; the second sets the code
        // and queues one event. A code already set, an abort included, keeps later completions out
        // of the queue until ResetCompletion clears it.
        m_lCompletion = EC_COMPLETE;
        QueueEvent(EC_COMPLETE, S_OK, 0);
      }
      break;
    case EC_ERRORABORT:
    case EC_USERABORT:
      if (m_lCompletion == 0) m_lCompletion = EventCode;
      QueueEvent(EventCode, EventParam1, EventParam2);
      break;
    default:
      QueueEvent(EventCode, EventParam1, EventParam2);
      break;
  }
  return S_OK;
}

HRESULT CFilterGraph::GetEventHandle(OAEVENT* hEvent) {
  if (!hEvent) return E_POINTER;
  *hEvent = reinterpret_cast<OAEVENT>(m_hEventSignal);
  return m_hEventSignal ? S_OK : E_FAIL;
}

namespace {
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, long msTimeout, Pred pred) {
  // A negative time-out waits without limit; zero gives the predicate's answer without blocking.
  if (msTimeout < 0 || static_cast<unsigned long>(msTimeout) == INFINITE) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(msTimeout), pred);
}
}  // namespace

HRESULT CFilterGraph::GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) {
  if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
  std::unique_lock<std::mutex> lock(m_csEvents);
  if (!WaitFor(m_evChanged, lock, msTimeout, [&] { return !m_events.empty(); })) {
    *lEventCode = 0;
    *lParam1 = *lParam2 = 0;
    return E_ABORT;
  }
  const Event e = m_events.front();
  m_events.pop_front();
  // The signal stays set while events remain. Clearing it under the lock keeps it from wiping out
  // the signal of an event queued in between.
  if (m_events.empty() && m_hEventSignal) ResetEvent(m_hEventSignal);
  *lEventCode = e.code;
  *lParam1 = e.param1;
  *lParam2 = e.param2;
  return S_OK;
}

HRESULT CFilterGraph::WaitForCompletion(long msTimeout, long* pEvCode) {
  if (!pEvCode) return E_POINTER;
  *pEvCode = 0;
  {
    // The graph's lock is released before the wait, since Pause, Stop and the runner thread need
    // it meanwhile.
    std::lock_guard<std::recursive_mutex> lock(m_csGraph);
    if (m_state != State_Running) return VFW_E_WRONG_STATE;
  }
  std::unique_lock<std::mutex> lock(m_csEvents);
  // Takes nothing from the queue: GetEvent can still read the event itself.
  if (!WaitFor(m_evChanged, lock, msTimeout, [&] { return m_lCompletion != 0; })) return E_ABORT;
  *pEvCode = m_lCompletion;
  return S_OK;
}

HRESULT CFilterGraph::CancelDefaultHandling(long) { return S_OK; }
HRESULT CFilterGraph::RestoreDefaultHandling(long) { return S_OK; }
HRESULT CFilterGraph::FreeEventParams(long, LONG_PTR, LONG_PTR) { return S_OK; }
