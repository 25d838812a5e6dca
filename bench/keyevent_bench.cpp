// One input report through the dispatcher to its decision (events and action), without the HTTP
// send. Reported as the median of repeated runs; it should stay well under 5 microseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qyx-service/internal/pkg/keyevent/dispatcher.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "qyx-service/internal/pkg/keyevent/testing/inert_actions.h"
#include "qyx/logger.h"

namespace {

using namespace qyx::keyevent;

using qyx::keyevent::testing::InMemoryProfileStore;
using qyx::keyevent::testing::MakeInert;

ActionFields ShowDesktop() {
  ActionFields f;
  f.Type = kShowDesktopEvent;
  return f;
}

struct Fixture {
  // The callback ignores the fields it is given and returns the same inert action each time.
  InMemoryProfileStore held{[](ActionFields) -> Action { return MakeInert(ShowDesktop()); }};
  ProfileStore& store = held.store;
  Fixture() {
    qyx::log::SetGlobalLevel(qyx::log::Level::Error);
    // The profile is loaded before a key is bound under the same serial number.
    store.LoadProfileData("KB0000000001");
    store.HandleKeyEventBinding("KB0000000001", 0x0002, MakeInert(ShowDesktop()));
  }
};

// Carries the serial number that Fixture loads and binds, so the reports refer to that profile.
qyx::records::KeyEventData Report(uint16_t pid, std::vector<uint8_t> data) {
  qyx::records::KeyEventData d;
  d.ProductID = pid;
  d.SerialNumber = "KB0000000001";
  d.Data = std::move(data);
  return d;
}

// The static fixture is built on the first call, before the timed loop, and is then shared by the
// three benchmarks and their repetitions. Anything a decision changed in the store would carry
// over to the next one.
void Run(benchmark::State& state, const qyx::records::KeyEventData& report) {
  static Fixture fixture;
  for (auto _ : state) {
    Decision d = DecideKeyEvent(report, fixture.store);
    benchmark::DoNotOptimize(d);
  }
}

void BM_HotKeyEvent(benchmark::State& state) { Run(state, Report(6787, {0x70, 0x00, 0x00, 0x04})); }
// Differs from BM_HotKeyEvent only in the first data byte, 0x71 in place of 0x70.
void BM_BoundKey(benchmark::State& state) { Run(state, Report(6787, {0x71, 0x00, 0x00, 0x04})); }
void BM_MouseDpi(benchmark::State& state) {
  Run(state, Report(6802, {0x12, 0x08, 0x05, 0x00, 0x02, 0x20, 0x03, 0x40, 0x06}));
}

BENCHMARK(BM_HotKeyEvent)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_BoundKey)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_MouseDpi)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
