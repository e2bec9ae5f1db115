// Feed throughput of our terminal against libvterm on the same byte streams:
// plain ASCII, CSI-heavy output, Unicode with wide characters and truecolor
// SGR. Both terminals have a full screen model, at 80x24 and at 200x50 (the
// cols and rows arguments); ours keeps the session's scrollback limits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

extern "C" {
#include <vterm.h>
}

#include "platform/vt/terminal.hpp"

namespace {

constexpr size_t kStreamBytes = 4 << 20;

std::string ascii_stream() {
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < kStreamBytes) {
    int len = 20 + static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(' ' + rng() % 95));
    s += "\r\n";
  }
  return s;
}

std::string csi_stream() {
  std::mt19937 rng(2);
  std::string s;
  while (s.size() < kStreamBytes) {
    s += "\x1b[" + std::to_string(1 + rng() % 24) + ";" + std::to_string(1 + rng() % 80) + "H";
    s += "\x1b[K\x1b[1;33mok\x1b[0m\x1b[2A\x1b[3C\x1b[?25l\x1b[?25h";
  }
  return s;
}

std::string unicode_stream() {
  const char* pieces[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "\xc3\xa9", "a", "\xf0\x9f\x98\x80",
                          "\xe2\x94\x80", "\xce\xbb", " "};
  std::mt19937 rng(3);
  std::string s;
  int col = 0;
  while (s.size() < kStreamBytes) {
    s += pieces[rng() % 8];
    if (++col == 50) {
      s += "\r\n";
      col = 0;
    }
  }
  return s;
}

std::string truecolor_stream() {
  std::mt19937 rng(4);
  std::string s;
  int col = 0;
  while (s.size() < kStreamBytes) {
    s += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
         std::to_string(rng() % 256) + ";48;2;" + std::to_string(rng() % 256) + ";" +
         std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + "m#";
    if (++col == 80) {
      s += "\x1b[0m\r\n";
      col = 0;
    }
  }
  return s;
}

const std::string& stream(int which) {
  static const std::string streams[] = {ascii_stream(), csi_stream(), unicode_stream(), truecolor_stream()};
  return streams[which];
}

void ours(benchmark::State& state) {
  const std::string& s = stream(static_cast<int>(state.range(0)));
  mq::vt::Terminal t(static_cast<uint16_t>(state.range(1)), static_cast<uint16_t>(state.range(2)));
  t.set_scrollback_bytes(67'108'864);
  t.set_scrollback_lines(20'000);
  for (auto _ : state) {
    for (size_t off = 0; off < s.size(); off += 4096)
      t.feed(std::string_view(s).substr(off, 4096));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void libvterm(benchmark::State& state) {
  const std::string& s = stream(static_cast<int>(state.range(0)));
  VTerm* vt = vterm_new(static_cast<int>(state.range(2)), static_cast<int>(state.range(1)));
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    // In pieces the size a pty read gives: one call with megabytes of
    // input crashed libvterm 0.3 in our runs.
    for (size_t off = 0; off < s.size(); off += 4096)
      vterm_input_write(vt, s.data() + off, std::min<size_t>(4096, s.size() - off));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  vterm_free(vt);
}

// The parser alone with a handler that does nothing, to tell the parser's
// share of the terminal's time from the screen model's.
struct NullHandler {
  size_t n = 0;
  void print(char32_t) { ++n; }
  void print_ascii(const char*, size_t k) { n += k; }
  void print_text(const char32_t*, size_t k) { n += k; }
  void execute(uint8_t) { ++n; }
  void csi_dispatch(const mq::vt::Params&, mq::vt::Intermediates, uint8_t) { ++n; }
  void esc_dispatch(mq::vt::Intermediates, uint8_t) { ++n; }
  void osc_dispatch(std::string_view, uint8_t) { ++n; }
  void dcs_hook(const mq::vt::Params&, mq::vt::Intermediates, uint8_t) {}
  void dcs_put(std::string_view) {}
  void dcs_unhook() {}
};

void parser_only(benchmark::State& state) {
  const std::string& s = stream(static_cast<int>(state.range(0)));
  NullHandler h;
  mq::vt::Parser<NullHandler> p(h);
  for (auto _ : state) {
    for (size_t off = 0; off < s.size(); off += 4096) p.feed(std::string_view(s).substr(off, 4096));
    benchmark::DoNotOptimize(h.n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void streams(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stream", "cols", "rows"});
  for (auto [cols, rows] : {std::pair{80, 24}, std::pair{200, 50}})
    for (int i = 0; i < 4; ++i) b->Args({i, cols, rows});
  b->Unit(benchmark::kMillisecond);
}

void parser_streams(benchmark::internal::Benchmark* b) {
  b->ArgName("stream");
  for (int i = 0; i < 4; ++i) b->Arg(i);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

// stream: 0 ASCII, 1 CSI-heavy, 2 Unicode with wide characters, 3 truecolor SGR
BENCHMARK(ours)->Apply(streams);
BENCHMARK(libvterm)->Apply(streams);
BENCHMARK(parser_only)->Apply(parser_streams);

BENCHMARK_MAIN();
