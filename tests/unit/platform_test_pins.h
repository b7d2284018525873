// Small filters and pins for the base class tests: they log the connection
// and state calls made on them, in order, and fail on command.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow.h"

namespace platformtest {

// Gives the base class tests a graph, filters and pins whose steps can be watched and made to
// fail. A test passes one log to a filter, and the pins added to that filter write "<pin>.<call>"
// to it before they act. What a pin answers comes from its behaviour member, which the test can
// change between calls. The fake graph stands on the other side, counting references and keeping
// the events it is sent. Filters and pins hold the log by bare pointer, so it has to outlive them.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  // Moves the list out under the lock and leaves it empty, so a second call returns just what was
  // logged in between.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_calls);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// A media type of major type Video with the given subtype and format bytes.
inline CMediaType MakeType(const GUID& subtype, std::vector<BYTE> format = {}) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_None);
  // Without bytes the type keeps no format block, and SetFormat is not handed the null pointer an
  // empty vector may give.
  if (!format.empty()) mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
  return mt;
}

DEFINE_GUID(SUBTYPE_One, 0x11111111, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
DEFINE_GUID(SUBTYPE_Two, 0x22222222, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
DEFINE_GUID(SUBTYPE_Three, 0x33333333, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3);

// What a test pin does: the types it offers, the types it takes, and the
// results its steps give.
struct PinBehaviour {
  std::vector<CMediaType> offered;
  std::function<bool(const CMediaType&)> accepts = [](const CMediaType&) { return true; };
  // S_FALSE passes SUCCEEDED, so a caller notices this refusal only by comparing with S_OK. Set a
  // failure code to test the other kind.
  HRESULT hrRefuse = S_FALSE;  // what CheckMediaType gives for a refused type
  HRESULT hrCheckConnect = S_OK;
  HRESULT hrCompleteConnect = S_OK;
  HRESULT hrActive = S_OK;
  HRESULT hrInactive = S_OK;
  HRESULT hrDecideBufferSize = S_OK;  // output pins
  // Two buffers of 1024 bytes, alignment 1, no prefix.
  ALLOCATOR_PROPERTIES wanted{2, 1024, 1, 0};
};

// Base has to be a pin class with the five-argument constructor used below. One template then
// serves both directions.
template <class Base>
class CLoggingPin : public Base {
 public:
  // The name is widened char by char, which suits plain ASCII names.
  CLoggingPin(CBaseFilter* pFilter, CCritSec* pLock, CallLog* pLog, const std::string& name, HRESULT* phr)
      : Base(NAME("test pin"), pFilter, pLock, phr, std::wstring(name.begin(), name.end()).c_str()),
        m_pLog(pLog),
        m_name(name) {}

  PinBehaviour behaviour;
  std::vector<GUID> checked;  // subtypes CheckMediaType saw, in order

  HRESULT CheckConnect(IPin* pPin) override {
    Log("CheckConnect");
    // The base runs first and its failure wins. Otherwise the chosen result is returned as it is,
    // success codes included.
    HRESULT hr = Base::CheckConnect(pPin);
    return FAILED(hr) ? hr : behaviour.hrCheckConnect;
  }
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    Log("CheckMediaType");
    // Recorded before the verdict, so refused types are listed as well.
    checked.push_back(pmt->subtype);
    return behaviour.accepts(*pmt) ? S_OK : behaviour.hrRefuse;
  }
  HRESULT SetMediaType(const CMediaType* pmt) override {
    Log("SetMediaType");
    return Base::SetMediaType(pmt);
  }
  HRESULT CompleteConnect(IPin* pReceivePin) override {
    Log("CompleteConnect");
    // A failure chosen here comes after the base has done its part, so the caller has a completed
    // step to undo.
    HRESULT hr = Base::CompleteConnect(pReceivePin);
    return FAILED(hr) ? hr : behaviour.hrCompleteConnect;
  }
  HRESULT BreakConnect() override {
    Log("BreakConnect");
    return Base::BreakConnect();
  }
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
    if (iPosition < 0) return E_INVALIDARG;
    // The end of the list is a success code, not an error. With two types offered, positions 0 and
    // 1 give a type, 2 gives this code and -1 gives E_INVALIDARG.
    if (static_cast<size_t>(iPosition) >= behaviour.offered.size()) return VFW_S_NO_MORE_ITEMS;
    *pmt = behaviour.offered[static_cast<size_t>(iPosition)];
    return S_OK;
  }
  HRESULT Active() override {
    Log("Active");
    HRESULT hr = Base::Active();
    // Only a failure replaces the base's result: setting hrActive to S_FALSE changes nothing. The
    // base has been activated even when this reports failure.
    return FAILED(behaviour.hrActive) ? behaviour.hrActive : hr;
  }
  HRESULT Inactive() override {
    Log("Inactive");
    HRESULT hr = Base::Inactive();
    return FAILED(behaviour.hrInactive) ? behaviour.hrInactive : hr;
  }
  HRESULT Run(REFERENCE_TIME t) override {
    Log("Run");
    return Base::Run(t);
  }

  // The members belong to a base that depends on the template argument, so they are found only
  // through this->.
  const CMediaType& ConnectedType() const { return this->m_mt; }
  IMemAllocator* Allocator() const { return this->m_pAllocator; }

 protected:
  void Log(const char* call) { m_pLog->Add(m_name + "." + call); }
  CallLog* m_pLog;
  std::string m_name;
};

class CLoggingOutputPin : public CLoggingPin<CBaseOutputPin> {
 public:
  using CLoggingPin::CLoggingPin;
  // Ignores the properties passed in and asks the allocator for behaviour.wanted. A chosen failure
  // returns before the allocator is touched.
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES*) override {
    Log("DecideBufferSize");
    if (FAILED(behaviour.hrDecideBufferSize)) return behaviour.hrDecideBufferSize;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(&behaviour.wanted, &actual);
  }
  // The pin's own IPin, as the graph would hold it.
  IPin* AsPin() { return this; }
};

class CLoggingInputPin : public CLoggingPin<CBaseInputPin> {
 public:
  using CLoggingPin::CLoggingPin;
  IPin* AsPin() { return this; }
};

// A filter whose pins are created by the test; the state calls are logged
// as "<filter>.Pause" and so on.
class CLoggingFilter : public CBaseFilter {
 public:
  // The base receives the address of m_lock before that member is constructed, so its constructor
  // may keep the pointer but not lock it.
  CLoggingFilter(CallLog* pLog, std::string name)
      : CBaseFilter(NAME("test filter"), nullptr, &m_lock, GUID_NULL),
        m_pLog(pLog),
        m_name(std::move(name)) {}

  CLoggingOutputPin* AddOutput(const std::string& name) {
    HRESULT hr = S_OK;
    auto* pin = new CLoggingOutputPin(this, &m_lock, m_pLog, name, &hr);
    // The filter owns the pin, and the pointer returned is good only while the filter lives.
    m_pins.emplace_back(pin);
    // Tells pin enumerators already handed out that their list is out of date.
    IncrementPinVersion();
    return pin;
  }
  CLoggingInputPin* AddInput(const std::string& name) {
    HRESULT hr = S_OK;
    auto* pin = new CLoggingInputPin(this, &m_lock, m_pLog, name, &hr);
    m_pins.emplace_back(pin);
    IncrementPinVersion();
    return pin;
  }

  int GetPinCount() override { return static_cast<int>(m_pins.size()); }
  CBasePin* GetPin(int n) override {
    return n >= 0 && n < GetPinCount() ? m_pins[static_cast<size_t>(n)].get() : nullptr;
  }
  STDMETHODIMP Pause() override {
    // Logged before the base call, so this entry comes ahead of the "Active" entries of the
    // filter's pins.
    m_pLog->Add(m_name + ".Pause");
    return CBaseFilter::Pause();
  }
  FILTER_STATE State() const { return m_State; }

 private:
  CCritSec m_lock;
  CallLog* m_pLog;
  std::string m_name;
  // Declared last and so destroyed first, while the lock the pins point to still exists.
  std::vector<std::unique_ptr<CBasePin>> m_pins;
};

// The graph side as a filter sees it: IFilterGraph and IMediaEventSink,
// with the references taken on it counted.
class FakeGraph : public IFilterGraph, public IMediaEventSink {
 public:
  // Starts at 0, so it counts just what others hold. Reaching 0 again deletes nothing, and the
  // test owns the object.
  std::atomic<LONG> refs{0};
  struct Event {
    long code;
    LONG_PTR p1, p2;
  };
  std::vector<Event> events;  // guarded by mutex: filters notify from any thread
  std::mutex mutex;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // Both bases derive from IUnknown. Answering it through IFilterGraph each time keeps one
    // identity for the object.
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
      *ppv = static_cast<IFilterGraph*>(this);
    } else if (riid == IID_IMediaEventSink) {
      *ppv = static_cast<IMediaEventSink*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
  STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }
  STDMETHODIMP Notify(long code, LONG_PTR p1, LONG_PTR p2) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({code, p1, p2});
    return S_OK;
  }
  size_t Count(long code) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    // The comparison adds 1 for a matching event and 0 otherwise.
    for (const Event& e : events) n += e.code == code;
    return n;
  }
};

}  // namespace platformtest
