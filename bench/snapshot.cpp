// Snapshot encode and decode time, and the encoded size, for a 200x50
// terminal holding 20,000 history lines of coloured output, for an empty
// one, and for an 80x24 one holding 4,000 short lines. `encode` is the
// snapshot taken again (the history pages keep their encoded sections);
// `encode_first` the first one, each page encoded anew; `decode_keeping`
// decodes keeping the history sections, as a daemon after an upgrade does.
// `image` is what a daemon does to take a snapshot before its first bytes go
// out (at an attach, a resync, a freeze); `image_sent` adds reading every
// piece as they are sent, with the digest over them, but without the copy
// into one buffer that `encode` makes. Each `_first` encodes every page anew.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/session_codec.hpp"
#include "daemon/session/terminal.hpp"

namespace {

// The terminals measured, by the benchmark's argument.
enum Kind { kEmpty = 0, kFullHistory = 1, kSmallShell = 2 };

std::unique_ptr<mq::vt::Terminal> make(int kind) {
  const bool small = kind == kSmallShell;
  auto t = std::make_unique<mq::vt::Terminal>(small ? 80 : 200, small ? 24 : 50);
  t->set_capture_limit(mq::daemon::kCaptureLimit);
  t->set_scrollback_lines(mq::daemon::kScrollbackLines);
  t->set_scrollback_bytes(mq::daemon::kScrollbackBytes);
  std::string s;
  if (kind == kFullHistory) {
    for (int i = 0; i < 20'050; ++i) {
      s += "\x1b[1;3" + std::to_string(i % 7 + 1) + "mdrwxr-xr-x\x1b[0m  user  staff  " +
           std::to_string(i * 37 % 100000) + "  \x1b[34mfile_" + std::to_string(i) +
           ".txt\x1b[0m some ordinary text after the name, up to about a hundred columns\r\n";
    }
  } else if (small) {
    // What the sessions of the upgrade benchmark hold: a shell's worth of short lines.
    for (int i = 0; i < 4000; ++i) s += "n" + std::to_string(i) + "\r\n";
  }
  t->feed(s);
  return t;
}

// Every history page forgets its encoded section, outside the timing.
void drop_kept_sections(benchmark::State& state, const mq::vt::Terminal& t) {
  state.PauseTiming();
  for (const auto& p : t.primary().pages()) p->drop_encoded();
  state.ResumeTiming();
}

void encode(benchmark::State& state) {
  auto t = make(int(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    auto r = mq::daemon::encode_snapshot(*t);
    if (!r.ok()) state.SkipWithError("encode failed");
    size = r.ok() ? r.value().size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["history_rows"] = static_cast<double>(t->primary().history_rows());
}

void encode_first(benchmark::State& state) {
  auto t = make(int(state.range(0)));
  for (auto _ : state) {
    drop_kept_sections(state, *t);
    auto r = mq::daemon::encode_snapshot(*t);
    if (!r.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(r);
  }
}

// Taken again, or `first` (every page encoded anew), and then read through
// its pieces when `sent`.
void image_with(benchmark::State& state, bool first, bool sent) {
  auto t = make(int(state.range(0)));
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (first) drop_kept_sections(state, *t);
    auto image = mq::daemon::snapshot_image(*t);
    if (!image.ok()) return state.SkipWithError("encode failed");
    bytes = 0;
    if (sent) {
      auto reader = image.value()->read();
      for (auto piece = reader->next(); !piece.empty(); piece = reader->next()) bytes += piece.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  if (sent) state.counters["bytes"] = static_cast<double>(bytes);
}
void image(benchmark::State& state) { image_with(state, false, false); }
void image_first(benchmark::State& state) { image_with(state, true, false); }
void image_sent(benchmark::State& state) { image_with(state, false, true); }
void image_sent_first(benchmark::State& state) { image_with(state, true, true); }

void decode_with(benchmark::State& state, mq::daemon::KeptSections kept) {
  auto t = make(int(state.range(0)));
  auto bytes = mq::daemon::encode_snapshot(*t);
  if (!bytes.ok()) return state.SkipWithError("encode failed");
  for (auto _ : state) {
    auto r = mq::daemon::terminal_from_snapshot(bytes.value(), kept);
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes.value().size());
}

// As a viewer decodes, and as a daemon taking sessions over does (keeping
// the history sections it read).
void decode(benchmark::State& state) { decode_with(state, mq::daemon::KeptSections::kDropped); }
void decode_keeping(benchmark::State& state) { decode_with(state, mq::daemon::KeptSections::kKept); }

// What a daemon taking sessions over does before any of them starts: the
// screens decoded and the whole snapshot checked, the history left for later.
void decode_screens(benchmark::State& state) {
  auto t = make(int(state.range(0)));
  auto bytes = mq::daemon::encode_snapshot(*t);
  if (!bytes.ok()) return state.SkipWithError("encode failed");
  const auto codec = mq::daemon::snapshot_codec();
  auto shared = std::make_shared<const std::vector<uint8_t>>(bytes.value());
  for (auto _ : state) {
    auto r = codec.decode_split({*shared, shared});
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes.value().size());
}

}  // namespace

BENCHMARK(encode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_first)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(image)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(image_first)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(image_sent)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(image_sent_first)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(decode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_keeping)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_screens)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
