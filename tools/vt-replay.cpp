// Replays bytes recorded from a program into a terminal and prints what the
// screen shows: plain text by default (one line per row, trailing blanks
// trimmed), or the formatter's VT or HTML output.
//
//   vt-replay [--cols N] [--rows N] [--history] [--format plain|vt|html]
//             [--snapshot-roundtrip] [FILE]
//
// --snapshot-roundtrip passes the terminal through the snapshot codec first
// and prints the decoded terminal (see below).
//
// Without FILE (or with "-") the bytes come from standard input.
//
// Exit status: 0 done, 1 a failure (unreadable input, a terminal that cannot
// be made, a snapshot round trip that differs), 2 a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/vt/format.hpp"
#include "platform/vt/terminal.hpp"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// All bytes of a descriptor.
mq::Result<std::string> read_all(int fd) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return mq::Error::system();
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
}

mq::Result<std::string> read_input(const std::string& file) {
  if (file == "-") {
    auto r = read_all(STDIN_FILENO);
    if (!r.ok()) return std::move(r.error()).context("reading standard input");
    return r;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mq::Error::from_errno("cannot open " + file);
  auto r = read_all(fd);
  ::close(fd);
  if (!r.ok()) return std::move(r.error()).context("reading " + file);
  return r;
}

int fail(const mq::Error& e) {
  std::fprintf(stderr, "vt-replay: %s\n", e.report().c_str());
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{"Replay terminal output and print the resulting screen"};
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool history = false;
  std::string format = "plain";
  std::string file = "-";
  app.add_option("--cols", cols, "screen width in cells")->check(CLI::Range(1, 65535));
  app.add_option("--rows", rows, "screen height in cells")->check(CLI::Range(1, 65535));
  app.add_flag("--history", history, "print the history above the screen too");
  app.add_option("--format", format, "output format")->check(CLI::IsMember({"plain", "vt", "html"}));
  bool roundtrip = false;
  app.add_flag("--snapshot-roundtrip", roundtrip, "print the terminal decoded from its snapshot");
  app.add_option("file", file, "recorded bytes (default: standard input)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version are "errors" of status 0.
    return app.exit(e) == 0 ? 0 : kUsage;
  }

  auto input = read_input(file);
  if (!input.ok()) return fail(input.error());
  const std::string& bytes = input.value();

  std::unique_ptr<mq::vt::Terminal> made;
  if (mq::vt::Terminal::create(cols, rows, made) != mq::vt::kOk)
    return fail(mq::Error("out of memory").context(fmt::format("cannot make a terminal of {}x{}", cols, rows)));
  mq::vt::Terminal& term = *made;
  if (roundtrip) term.set_capture_limit(mq::daemon::kCaptureLimit);
  term.feed(bytes);

  // Snapshot round trip: encode, decode, encode the decoded terminal; the two
  // snapshots must be the same bytes and the decoded screen the same text.
  std::unique_ptr<mq::vt::Terminal> decoded;
  if (roundtrip) {
    auto first = mq::daemon::encode_snapshot(term);
    if (!first.ok()) return fail(first.error());
    auto t1 = mq::daemon::terminal_from_snapshot(first.value());
    if (!t1.ok()) return fail(t1.error());
    auto second = mq::daemon::encode_snapshot(*t1.value());
    if (!second.ok()) return fail(second.error());
    if (second.value() != first.value() || t1.value()->plain_text() != term.plain_text()) {
      std::fprintf(stderr, "vt-replay: snapshot round trip differs (%zu and %zu bytes)\n",
                   first.value().size(), second.value().size());
      return kFailure;
    }
    decoded = std::move(t1.value());
  }
  const mq::vt::Terminal& shown = decoded ? *decoded : term;

  mq::vt::FormatOptions opts;
  opts.format = format == "vt" ? mq::vt::Format::kVt
                : format == "html" ? mq::vt::Format::kHtml
                                   : mq::vt::Format::kPlain;
  // Plain text shows the active screen unless asked for history; the other
  // formats carry the whole terminal.
  opts.history = history || opts.format != mq::vt::Format::kPlain;
  if (opts.format == mq::vt::Format::kVt) opts.line_end = "\r\n";
  std::string out;
  mq::vt::format_terminal(shown, opts, out);
  out += opts.line_end;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
} catch (const std::bad_alloc&) {
  std::fprintf(stderr, "vt-replay: out of memory\n");
  return kFailure;
}
