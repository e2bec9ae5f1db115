// Memory of a terminal holding a full history: 20,000 lines of `seq` output
// and 20,000 full-width coloured lines (CRLF line ends, as a terminal's line
// discipline sends them), fed to a terminal with the daemon's scrollback
// limits. Prints the heap the terminal holds and the growth of the process's
// resident set. First, what an idle terminal holds (a shell's prompt and
// nothing more) at 80x24 and at the size asked for: what every session pays
// before any output.
//
//   vt_memory [--cols N] [--rows N] [--write DIR]
//
// --write also saves the two streams as DIR/seq.bin and DIR/coloured.bin, so
// that bench/vt_memory_tmux.sh can show tmux the same bytes.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "daemon/session/terminal.hpp"
#include "platform/vt/terminal.hpp"

namespace {

constexpr int kLines = 20'000;

std::string seq_stream() {
  std::string s;
  for (int i = 1; i <= kLines; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

// Lines as wide as the screen of words in colours of the 256-colour
// palette, some on a background.
std::string coloured_stream(uint16_t cols) {
  std::mt19937 rng(5);
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    int col = 0;
    while (col < cols) {
      const int len = std::min<int>(1 + static_cast<int>(rng() % 10), cols - col);
      s += fmt::format("\x1b[38;5;{}m", rng() % 256);
      if (rng() % 4 == 0) s += fmt::format("\x1b[48;5;{}m", rng() % 16);
      for (int k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
      s += "\x1b[0m";
      col += len;
    }
    s += "\r\n";
  }
  return s;
}

size_t heap_bytes() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

size_t resident_bytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void measure(const char* name, const std::string& bytes, uint16_t cols, uint16_t rows) {
  const size_t heap0 = heap_bytes(), rss0 = resident_bytes();
  auto t = std::make_unique<mq::vt::Terminal>(cols, rows);
  t->set_scrollback_lines(mq::daemon::kScrollbackLines);
  t->set_scrollback_bytes(mq::daemon::kScrollbackBytes);
  for (size_t off = 0; off < bytes.size(); off += 4096) t->feed(std::string_view(bytes).substr(off, 4096));
  const size_t heap1 = heap_bytes(), rss1 = resident_bytes();
  std::printf("%-9s %ux%-4u history %6zu lines  heap %7.2f MiB  RSS +%7.2f MiB\n", name, cols, rows,
              t->primary().history_rows(), (heap1 - heap0) / 1048576.0,
              (rss1 > rss0 ? rss1 - rss0 : 0) / 1048576.0);
}

// The heap and the resident memory of a terminal that has shown a prompt,
// the terminal object included: the mean of many, as the resident set grows
// by whole memory pages.
void measure_idle(uint16_t cols, uint16_t rows) {
  constexpr int kTerminals = 200;
  std::vector<std::unique_ptr<mq::vt::Terminal>> terms;
  terms.reserve(kTerminals);
  const size_t heap0 = heap_bytes(), rss0 = resident_bytes();
  for (int i = 0; i < kTerminals; ++i) {
    auto t = std::make_unique<mq::vt::Terminal>(cols, rows);
    t->set_scrollback_lines(mq::daemon::kScrollbackLines);
    t->set_scrollback_bytes(mq::daemon::kScrollbackBytes);
    t->feed("\x1b]0;user@host: ~\x07\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ ");
    terms.push_back(std::move(t));
  }
  const size_t heap1 = heap_bytes(), rss1 = resident_bytes();
  std::printf("idle      %ux%-4u  a prompt              heap %7.2f KiB  RSS +%7.2f KiB\n", cols, rows,
              (heap1 - heap0) / 1024.0 / kTerminals, (rss1 > rss0 ? rss1 - rss0 : 0) / 1024.0 / kTerminals);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Memory of a terminal with a full history"};
  uint16_t cols = 200, rows = 50;
  std::string dir;
  app.add_option("--cols", cols, "screen width")->check(CLI::Range(1, 65535));
  app.add_option("--rows", rows, "screen height")->check(CLI::Range(1, 65535));
  app.add_option("--write", dir, "also save the streams in this folder");
  CLI11_PARSE(app, argc, argv);
  const std::string seq = seq_stream(), coloured = coloured_stream(cols);
  if (!dir.empty()) {
    std::ofstream(dir + "/seq.bin", std::ios::binary) << seq;
    std::ofstream(dir + "/coloured.bin", std::ios::binary) << coloured;
  }
  measure_idle(80, 24);
  if (cols != 80 || rows != 24) measure_idle(cols, rows);
  measure("seq", seq, cols, rows);
  measure("coloured", coloured, cols, rows);
  return 0;
}
