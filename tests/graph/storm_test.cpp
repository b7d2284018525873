// The state storm: a seeded, bounded sequence of random operations on a host
// graph streaming a generated recording: Run, Pause, Stop, seeks to random
// positions (some far outside the stream), rates accepted and refused, sinks
// that hold a delivery for a while, and disconnection and reconnection while
// stopped. Every operation must return within 2 seconds (else the watchdog
// prints where each thread is and fails the run); start times never go
// backwards on a pin within a run; and afterwards a run to completion from
// the start, without seeks, delivers exactly what a clean graph delivers.
// The sinks present at once, or hold their first sample while paused as the
// system's renderers do (without a clock, so that the storm keeps its pace).
// LeakSanitizer (asan preset) and ThreadSanitizer (tsan preset) watch it all.
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording.h"
#include "storm_rig.h"

namespace {

using storm::SplitterGraph;
using testsupport::CaptureEvent;

constexpr auto kOperationLimit = std::chrono::milliseconds(2000);

struct StormParam {
  const char* name;
  uint16_t kind;
  uint64_t seed;
  int operations;
  bool damaged = false;  // flipped bytes, noise and a cut through the stream
  // Renderers that hold while paused, on the graph's clock or without one
  // (on the clock, every run plays in real time).
  testsupport::SinkMode sinks = testsupport::SinkMode::Immediate;
  bool clock = true;
};

// Run and Pause answer S_OK, or S_FALSE while holding sinks finish pausing.
::testing::AssertionResult StateChanged(HRESULT hr, const SplitterGraph& g) {
  if (hr == S_OK || (hr == S_FALSE && g.Holding())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered 0x" << std::hex << static_cast<unsigned long>(hr);
}

void PrintTo(const StormParam& p, std::ostream* os) { *os << p.name; }

std::vector<uint8_t> Recording(const StormParam& p, uint16_t kind) {
  recording::GenerateOptions o;
  o.kind = kind;
  o.groups = kind == recording::kStreamAudio ? 120 : 60;
  o.audio_codec = 0x1011;  // has an audio output subtype, so the audio pin connects
  o.seed = p.seed;
  std::vector<uint8_t> file = recording::GenerateRecording(o);
  if (!p.damaged) return file;
  // Damage in file offsets, past the 40-byte header, spread over the stream.
  std::mt19937_64 rng(p.seed);
  std::vector<recording::Damage> damage;
  for (int i = 0; i < 12; ++i) {
    recording::Damage d;
    d.offset = 40 + rng() % (file.size() - 40);
    switch (i % 3) {
      case 0:
        d.kind = recording::Damage::kFlip;
        d.mask = static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        d.kind = recording::Damage::kNoise;
        d.length = 1 + rng() % 3000;
        d.seed = rng();
        break;
      default:
        d.kind = recording::Damage::kCut;
        d.length = 1 + rng() % 3000;
        break;
    }
    damage.push_back(d);
  }
  return recording::ApplyDamage(file, damage);
}

HRESULT ConnectAll(SplitterGraph& g) {
  HRESULT hr = g.ConnectInput();
  return FAILED(hr) ? hr : g.ConnectOutputs();
}

// What a clean graph delivers for the recording, pin by pin.
struct Delivery {
  std::vector<testsupport::CapturedSample> samples[2];
};

bool SameSamples(const std::vector<testsupport::CapturedSample>& a,
                 const std::vector<testsupport::CapturedSample>& b, std::string* why) {
  if (a.size() != b.size()) {
    *why = std::to_string(a.size()) + " samples, clean run " + std::to_string(b.size());
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].bytes != b[i].bytes || a[i].start != b[i].start || a[i].stop != b[i].stop ||
        a[i].syncPoint != b[i].syncPoint || a[i].discontinuity != b[i].discontinuity) {
      *why = "sample " + std::to_string(i) + " differs: " + std::to_string(a[i].start) + ".." +
             std::to_string(a[i].stop) + ", clean run " + std::to_string(b[i].start) + ".." +
             std::to_string(b[i].stop);
      return false;
    }
  }
  return true;
}

Delivery CleanRun(const std::vector<uint8_t>& file) {
  Delivery d;
  SplitterGraph g;
  EXPECT_EQ(g.Load(file), S_OK);
  EXPECT_EQ(ConnectAll(g), S_OK);
  EXPECT_EQ(g.Run(), S_OK);
  EXPECT_TRUE(g.WaitForCompletion(20000)) << g.Where();
  EXPECT_EQ(g.Stop(), S_OK);
  for (int n = 0; n < 2; ++n) d.samples[n] = g.Captured(n).samples;
  return d;
}

// Checks the events recorded since the last call: within a run (between
// flushes) the start times on each pin never go backwards, and every stop
// is at or after its start.
class TimeOrder {
 public:
  void NewRun() { m_last[0] = m_last[1] = std::numeric_limits<REFERENCE_TIME>::min(); }

  void Check(SplitterGraph& g, const std::string& where) {
    const std::vector<CaptureEvent> events = g.Recorder()->Events();
    g.Recorder()->Clear();
    for (const auto& e : events) {
      const int n = e.sink == "video" ? 0 : 1;
      switch (e.kind) {
        case CaptureEvent::Kind::BeginFlush:
        case CaptureEvent::Kind::EndFlush:
          m_last[n] = std::numeric_limits<REFERENCE_TIME>::min();
          break;
        case CaptureEvent::Kind::Sample:
          ++m_samples;
          if (!e.sample.hasStart) break;
          EXPECT_GE(e.sample.start, m_last[n]) << e.sink << " start went backwards, after " << where;
          EXPECT_GE(e.sample.stop, e.sample.start)
              << e.sink << " sample ends before it starts, after " << where;
          m_last[n] = e.sample.start;
          break;
        default:
          break;
      }
    }
  }
  uint64_t Samples() const { return m_samples; }

 private:
  REFERENCE_TIME m_last[2] = {std::numeric_limits<REFERENCE_TIME>::min(),
                              std::numeric_limits<REFERENCE_TIME>::min()};
  uint64_t m_samples = 0;
};

class Storm : public ::testing::TestWithParam<StormParam> {};

// VELKARO_STORM_SEED=N replaces every storm's seed, to explore beyond the
// fixed ones; a failure prints the seed that reproduces it.
StormParam WithSeedFromEnvironment(StormParam p) {
  if (const char* seed = std::getenv("VELKARO_STORM_SEED")) p.seed = std::strtoull(seed, nullptr, 0);
  return p;
}

TEST_P(Storm, EveryOperationReturnsAndTheStreamStaysWhole) {
  const StormParam p = WithSeedFromEnvironment(GetParam());
  // The storm's own recording, and one of each other kind that it switches
  // to now and then while disconnected; each has its clean run, made when
  // first needed.
  const uint16_t kKinds[3] = {recording::kStreamMultimedia, recording::kStreamVideo, recording::kStreamAudio};
  std::vector<uint8_t> files[3];
  files[0] = Recording(p, p.kind);
  for (int k = 0, n = 1; k < 3; ++k) {
    if (kKinds[k] != p.kind) files[n++] = Recording(p, kKinds[k]);
  }
  Delivery cleans[3];
  bool bCleanMade[3] = {};
  int current = 0;

  SplitterGraph g(p.sinks);
  if (!p.clock) {
    ASSERT_EQ(g.UseNoClock(), S_OK);
  }
  ASSERT_EQ(g.Load(files[current]), S_OK);
  ASSERT_EQ(ConnectAll(g), S_OK);
  // Seeks and rates go to the output pins that are connected, as a
  // downstream filter would send them.
  auto seekingPin = [&](int pin) {
    return g.OutputConnected(pin)       ? g.Seeking(pin)
           : g.OutputConnected(1 - pin) ? g.Seeking(1 - pin)
                                        : nullptr;
  };
  // The duration counts video frames: an audio stream has none, and its
  // seeks change nothing. Positions are drawn from a range all the same.
  LONGLONG range = 0;
  auto measure = [&] {
    LONGLONG duration = 0;
    EXPECT_EQ(seekingPin(0)->GetDuration(&duration), S_OK);
    range = duration > 0 ? duration : 10 * 10000000LL;
  };
  measure();

  std::mt19937_64 rng(p.seed);
  auto pick = [&](uint64_t n) { return static_cast<int>(rng() % n); };
  storm::Watchdog watchdog(kOperationLimit);
  TimeOrder order;
  FILTER_STATE state = State_Stopped;
  int counts[10] = {};
  SCOPED_TRACE("seed " + std::to_string(p.seed));

  for (int i = 0; i < p.operations && !HasFatalFailure(); ++i) {
    std::string what;
    const int op = pick(100);
    const int pin = pick(2);
    IMediaSeeking* pSeeking = seekingPin(pin);
    char text[160];
    if (op < 14) {
      what = "Run";
      watchdog.Begin(std::to_string(i) + ": " + what);
      EXPECT_TRUE(StateChanged(g.Run(), g)) << what;
      state = State_Running;
      ++counts[0];
    } else if (op < 26) {
      what = "Pause";
      watchdog.Begin(std::to_string(i) + ": " + what);
      EXPECT_TRUE(StateChanged(g.Pause(), g)) << what;
      state = State_Paused;
      ++counts[1];
    } else if (op < 38) {
      what = "Stop";
      watchdog.Begin(std::to_string(i) + ": " + what);
      EXPECT_EQ(g.Stop(), S_OK) << what;
      state = State_Stopped;
      ++counts[2];
    } else if (op < 58) {
      // Mostly inside the stream, sometimes at its ends or far outside.
      LONGLONG pos;
      switch (pick(10)) {
        case 0:
          pos = -1 - static_cast<LONGLONG>(rng() % 100000000);
          break;
        case 1:
          pos = range + static_cast<LONGLONG>(rng() % 100000000);
          break;
        case 2:
          pos = pick(2) ? std::numeric_limits<LONGLONG>::max() : std::numeric_limits<LONGLONG>::min();
          break;
        case 3:
          pos = pick(2) ? 0 : range;
          break;
        default:
          pos = static_cast<LONGLONG>(rng() % static_cast<uint64_t>(range));
          break;
      }
      std::snprintf(text, sizeof(text), "SetPositions(%" PRId64 ") on pin %d", static_cast<int64_t>(pos),
                    pin);
      what = text;
      watchdog.Begin(std::to_string(i) + ": " + what);
      LONGLONG current = pos;
      // Refused or not, a seek returns; the pin's result is the upstream's.
      pSeeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
      order.NewRun();
      ++counts[3];
    } else if (op < 74) {
      static const double kRates[] = {1.0,  2.0,  0.5,   3.0,    0.25,     8.0,       1.5, 0.0,    -1.0,
                                      -0.5, 1e-9, 1e300, -1e300, INFINITY, -INFINITY, NAN, 1e-300, 100.0};
      double rate = kRates[pick(sizeof(kRates) / sizeof(kRates[0]))];
      if (pick(4) == 0) rate = 0.1 + 3.9 * static_cast<double>(rng() % 10000) / 10000.0;
      std::snprintf(text, sizeof(text), "SetRate(%g) then GetRate on pin %d", rate, pin);
      what = text;
      watchdog.Begin(std::to_string(i) + ": " + what);
      pSeeking->SetRate(rate);
      double now = 0;
      EXPECT_EQ(pSeeking->GetRate(&now), S_OK) << what;
      ++counts[4];
    } else if (op < 82) {
      const int n = g.Sink(pin) && g.OutputConnected(pin) ? pin : 1 - pin;
      what = std::string("hold the ") + (n == 0 ? "video" : "audio") + " sink's next delivery";
      watchdog.Begin(std::to_string(i) + ": " + what);
      g.Sink(n)->BlockReceiveFrom(g.Sink(n)->ReceiveCalls() + static_cast<size_t>(pick(4)));
      // Until the worker is in fact held (or the stream gives it nothing to
      // deliver): the sink decides whether a call blocks only after its
      // streaming check, so a stop and a flush that both come between the
      // two would leave the call blocked for good. That is the sink's race,
      // not the splitter's; waiting here keeps the storm clear of it.
      g.Sink(n)->WaitUntilBlocked(30);
      ++counts[5];
    } else if (op < 92) {
      what = "let both sinks go";
      watchdog.Begin(std::to_string(i) + ": " + what);
      g.Sink(0)->Unblock();
      g.Sink(1)->Unblock();
      ++counts[6];
    } else if (op < 96) {
      what = "wait a little";
      watchdog.Begin(std::to_string(i) + ": " + what);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(5)));
      ++counts[7];
    } else {
      const int next = pick(2) ? current : pick(3);
      what = next == current
                 ? "disconnect everything and connect again"
                 : "disconnect everything, load recording " + std::to_string(next) + " and connect";
      watchdog.Begin(std::to_string(i) + ": " + what);
      if (state != State_Stopped) {
        // Connections change only while stopped: stop first.
        EXPECT_EQ(g.Stop(), S_OK);
        state = State_Stopped;
      }
      EXPECT_EQ(g.DisconnectAll(), S_OK) << what;
      EXPECT_FALSE(g.InputConnected());
      if (next != current) {
        EXPECT_EQ(g.Load(files[next]), S_OK) << what;
        current = next;
      }
      EXPECT_EQ(ConnectAll(g), S_OK) << what;
      measure();
      ++counts[8];
    }
    watchdog.End();
    // Let the worker stream for a moment now and then, so that operations
    // land in the middle of deliveries as well as between them.
    if (pick(3) == 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(3000)));
    if (what == "Stop" || what.rfind("disconnect", 0) == 0) order.NewRun();
    order.Check(g, std::to_string(i) + ": " + what);
  }

  // From the start, at rate 1.0, with nothing held: exactly the clean run.
  watchdog.Begin("final: stop, rate 1.0, seek to 0");
  EXPECT_EQ(g.Stop(), S_OK);
  g.Sink(0)->Unblock();
  g.Sink(1)->Unblock();
  for (int n = 0; n < 2; ++n) {
    if (IMediaSeeking* pS = g.OutputConnected(n) ? g.Seeking(n) : nullptr) {
      EXPECT_EQ(pS->SetRate(1.0), S_OK);
    }
  }
  LONGLONG zero = 0;
  seekingPin(0)->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  watchdog.End();
  order.Check(g, "final seek");
  g.Recorder()->Clear();
  watchdog.Begin("final: run to completion");
  ASSERT_TRUE(StateChanged(g.Run(), g));
  watchdog.End();
  ASSERT_TRUE(g.WaitForCompletion(30000)) << g.Where();
  watchdog.Begin("final: stop");
  EXPECT_EQ(g.Stop(), S_OK);
  watchdog.End();
  if (!bCleanMade[current]) {
    cleans[current] = CleanRun(files[current]);
    bCleanMade[current] = true;
  }
  const Delivery& clean = cleans[current];
  ASSERT_FALSE(clean.samples[0].empty() && clean.samples[1].empty());
  for (int n = 0; n < 2; ++n) {
    std::string why;
    EXPECT_TRUE(SameSamples(g.Captured(n).samples, clean.samples[n], &why))
        << (n == 0 ? "video" : "audio") << ": " << why;
  }
  std::printf(
      "[ storm    ] %d operations: %d Run, %d Pause, %d Stop, %d seeks, %d rates, %d holds, %d releases, %d "
      "waits, "
      "%d reconnections; %" PRIu64 " samples checked; ends on recording %d\n",
      p.operations, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7],
      counts[8], order.Samples(), current);
}

INSTANTIATE_TEST_SUITE_P(
    Graph, Storm,
    ::testing::Values(StormParam{"Multimedia", recording::kStreamMultimedia, 20261222, 2500},
                      StormParam{"VideoOnly", recording::kStreamVideo, 7, 2000},
                      StormParam{"AudioOnly", recording::kStreamAudio, 11, 2000},
                      StormParam{"DamagedMultimedia", recording::kStreamMultimedia, 5, 2000, true},
                      StormParam{"MultimediaHolding", recording::kStreamMultimedia, 23, 2000, false,
                                 testsupport::SinkMode::Holding, false},
                      StormParam{"DamagedAudioOnlyHolding", recording::kStreamAudio, 29, 2000, true,
                                 testsupport::SinkMode::Holding, false}),
    [](const ::testing::TestParamInfo<StormParam>& info) { return std::string(info.param.name); });

}  // namespace
