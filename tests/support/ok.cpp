/*
 * Builds the text shown under a failed assertion: the error's kind first, then its chain with one
 * entry per line, the first as the error itself and the later ones as its causes.
 */
#include "tests/support/ok.hpp"

namespace mq::testing {

namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Refused: return "Refused";
    case ErrorKind::Invalid: return "Invalid";
    case ErrorKind::Failed: return "Failed";
    case ErrorKind::TooLarge: return "TooLarge";
    case ErrorKind::Stopped: return "Stopped";
  }
  // Without a default label above, compilers can warn when a new kind has no case.
  return "?";
}

}  // namespace

std::string describe(const Error& error) {
  std::string out = std::string("  kind ") + kind_name(error.kind()) + "\n";
  for (std::size_t i = 0; i < error.chain().size(); ++i)
    out += (i == 0 ? "  error: " : "  caused by: ") + error.chain()[i] + "\n";
  return out;
}

}  // namespace mq::testing
