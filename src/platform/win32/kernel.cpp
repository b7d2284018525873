// Kernel objects of the host layer: threads and events behind HANDLEs, the
// waits on them, critical sections, and the thread and clock services.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/win32/win32.h"

namespace {

thread_local DWORD t_lastError = 0;

// Handles point at one of these. A thread's object is shared by its handle
// and by the running thread, so it lives until both have let go.
struct KernelObject {
  enum class Kind : uint32_t { Event = 0x45564E54u, Thread = 0x54485244u };
  explicit KernelObject(Kind k) : kind(k) {}
  const Kind kind;
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::condition_variable changed;
  bool signaled = false;
  bool manualReset = true;
  DWORD exitCode = 0;  // threads: STILL_ACTIVE until they return

  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The handles that are open, so that a stale or foreign HANDLE is refused
// rather than dereferenced. A set: every event and wait looks its handle up,
// and a process may hold thousands.
std::mutex g_handlesMutex;
struct HandleSet {
  std::unordered_set<const void*> open;
};
HandleSet& Handles() {
  static HandleSet* set = new HandleSet;  // outlives threads still running at exit
  return *set;
}

HANDLE Open(KernelObject* object) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  Handles().open.insert(object);
  return object;
}

// Looks a handle up and takes a reference on its object, or fails.
KernelObject* Acquire(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  if (Handles().open.count(h)) {
    auto* object = static_cast<KernelObject*>(h);
    object->refs.fetch_add(1, std::memory_order_relaxed);
    return object;
  }
  t_lastError = ERROR_INVALID_HANDLE;
  return nullptr;
}

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return t_threadId;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

DWORD GetTickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Critical sections: recursive mutexes, as Windows' are.
void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}
void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&cs->mutex); }
void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(&cs->mutex); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->mutex); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return pthread_mutex_trylock(&cs->mutex) == 0; }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name) {  // named events are shared between processes: not on this host
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* event = new KernelObject(KernelObject::Kind::Event);
  event->manualReset = manualReset != FALSE;
  event->signaled = initialState != FALSE;
  return Open(event);
}

static BOOL SetEventState(HANDLE h, bool signaled) {
  KernelObject* object = Acquire(h);
  if (!object) return FALSE;
  BOOL ok = object->kind == KernelObject::Kind::Event;
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(object->mutex);
      object->signaled = signaled;
    }
    if (signaled) object->changed.notify_all();
  } else {
    t_lastError = ERROR_INVALID_HANDLE;
  }
  object->Unref();
  return ok;
}
BOOL SetEvent(HANDLE h) { return SetEventState(h, true); }
BOOL ResetEvent(HANDLE h) { return SetEventState(h, false); }

namespace {

// One CreateThread's routine, run on a system thread of the pool below.
struct ThreadRun {
  KernelObject* thread;
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
  DWORD id;
};

// System threads that have finished a routine wait a while for the next
// one before they end: a stream's workers start and end on every pause,
// seek and stop, and a new system thread costs far more than a handover.
// Each routine gets its own thread id and a cleared last error, and its
// handle is signalled when it returns, as for a thread of its own.
struct ThreadPool {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<ThreadRun> handed;  // given to an idle thread, not yet taken
  int idle = 0;                   // threads waiting, less the runs handed to them
};
ThreadPool& Pool() {
  static ThreadPool* pool = new ThreadPool;  // outlives threads still waiting at exit
  return *pool;
}
constexpr auto kIdleWait = std::chrono::seconds(2);

void Execute(const ThreadRun& run) {
  t_threadId = run.id;
  t_lastError = 0;
  const DWORD code = run.start(run.param);
  {
    std::lock_guard<std::mutex> lock(run.thread->mutex);
    run.thread->exitCode = code;
    run.thread->signaled = true;
  }
  run.thread->changed.notify_all();
  run.thread->Unref();
}

void PoolThread(ThreadRun run) {
  ThreadPool& pool = Pool();
  for (;;) {
    Execute(run);
    std::unique_lock<std::mutex> lock(pool.mutex);
    ++pool.idle;
    if (!pool.wake.wait_for(lock, kIdleWait, [&] { return !pool.handed.empty(); })) {
      --pool.idle;
      return;
    }
    run = pool.handed.back();
    pool.handed.pop_back();
  }
}

}  // namespace

size_t HostIdleThreads() {
  ThreadPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return static_cast<size_t>(pool.idle);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD,
                    LPDWORD threadId) {
  if (!start) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* thread = new KernelObject(KernelObject::Kind::Thread);
  thread->exitCode = STILL_ACTIVE;
  thread->refs.store(2, std::memory_order_relaxed);  // the handle and the thread
  const DWORD id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  HANDLE h = Open(thread);
  const ThreadRun run{thread, start, param, id};
  ThreadPool& pool = Pool();
  bool bHanded = false;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.idle > 0) {
      try {
        pool.handed.push_back(run);
        --pool.idle;
        bHanded = true;
      } catch (...) {
      }
    }
  }
  if (bHanded) {
    pool.wake.notify_one();
  } else {
    try {
      std::thread(PoolThread, run).detach();
    } catch (...) {
      thread->Unref();
      CloseHandle(h);
      t_lastError = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
  }
  if (threadId) *threadId = id;
  return h;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  KernelObject* object = Acquire(h);
  if (!object) return FALSE;
  BOOL ok = object->kind == KernelObject::Kind::Thread && code;
  if (ok) {
    std::lock_guard<std::mutex> lock(object->mutex);
    *code = object->exitCode;
  } else {
    t_lastError = ERROR_INVALID_PARAMETER;
  }
  object->Unref();
  return ok;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  KernelObject* object = Acquire(h);
  if (!object) return WAIT_FAILED;
  DWORD result = WAIT_OBJECT_0;
  {
    std::unique_lock<std::mutex> lock(object->mutex);
    auto isSignaled = [object] { return object->signaled; };
    if (milliseconds == INFINITE) {
      object->changed.wait(lock, isSignaled);
    } else if (!object->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), isSignaled)) {
      result = WAIT_TIMEOUT;
    }
    // An auto-reset event lets exactly one waiter through per SetEvent.
    if (result == WAIT_OBJECT_0 && object->kind == KernelObject::Kind::Event && !object->manualReset) {
      object->signaled = false;
    }
  }
  object->Unref();
  return result;
}

BOOL CloseHandle(HANDLE h) {
  KernelObject* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    if (Handles().open.erase(h)) object = static_cast<KernelObject*>(h);
  }
  if (!object) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  object->Unref();
  return TRUE;
}
