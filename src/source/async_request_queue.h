// The engine behind the recording source's IAsyncReader: requests queue up,
// a reading thread of its own completes them one at a time by reading into
// the sample's buffer, and WaitForNext hands them back in completion order.
// Flushing completes every request not yet read with VFW_E_WRONG_STATE and
// refuses new ones until it ends; completed requests stay collectable.
//
// Byte positions are those of the stream the reader offers: llOffset bytes
// into the data, llLength bytes long.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow.h"

class CRecordingData;

class CAsyncRequestQueue {
 public:
  // Called on the reading thread with the bytes of each request it read, at
  // their stream position, before the request is handed back.
  using ReadObserver = std::function<void(LONGLONG llPos, const BYTE* p, LONG cb)>;

  CAsyncRequestQueue(CRecordingData* pData, LONGLONG llOffset, LONGLONG llLength,
                     ReadObserver onRead = ReadObserver());
  // Ends the reading thread and releases every sample still held.
  ~CAsyncRequestQueue();
  CAsyncRequestQueue(const CAsyncRequestQueue&) = delete;
  CAsyncRequestQueue& operator=(const CAsyncRequestQueue&) = delete;

  LONGLONG Length() const { return m_llLength; }

  // The sample's times give the byte range (times 10^7), which must fit in
  // its buffer. The queue keeps the caller's reference until WaitForNext
  // hands the sample back.
  HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser);
  // The next completed request, in completion order: S_OK, S_FALSE when it
  // was cut short by the end of the stream, a failure when it failed or was
  // flushed. *ppSample is written on every return, null when no request came
  // back: VFW_E_TIMEOUT when the time ran out or nothing was outstanding,
  // VFW_E_WRONG_STATE while flushing.
  HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser);
  HRESULT SyncReadAligned(IMediaSample* pSample);
  HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer);
  HRESULT BeginFlush();
  HRESULT EndFlush();

 private:
  struct Item {
    IMediaSample* pSample;
    DWORD_PTR dwUser;
    LONGLONG llPos;
    LONG cb;
    HRESULT hr;
  };

  // A first-in first-out ring that grows but never shrinks, so that a
  // steady stream of requests allocates nothing.
  class CRing {
   public:
    bool Empty() const { return m_nCount == 0; }
    size_t Count() const { return m_nCount; }
    // Makes room for n items; may throw std::bad_alloc.
    void Reserve(size_t n);
    // Needs room for one more item.
    void Push(const Item& item);
    Item Pop();

   private:
    std::vector<Item> m_items;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
  };

  static HRESULT RangeOf(IMediaSample* pSample, LONGLONG* pllPos, LONG* pcb);
  HRESULT ReadRange(LONGLONG llPos, LONG cb, BYTE* pBuffer, LONG* pcbRead);
  void ThreadMain();

  CRecordingData* const m_pData;
  const LONGLONG m_llOffset;
  const LONGLONG m_llLength;
  const ReadObserver m_onRead;

  std::mutex m_mutex;
  std::condition_variable m_cvWork;  // a request is waiting, or the thread must end
  std::condition_variable m_cvDone;  // a request completed
  CRing m_pending;
  CRing m_done;
  int m_nReading = 0;  // requests taken by the thread and not yet completed
  bool m_bFlushing = false;
  bool m_bExit = false;
  std::thread m_thread;
};
