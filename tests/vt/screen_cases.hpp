#pragma once
// Cases of bytes fed to a fresh terminal and the screen they leave, shared by
// the terminal's own tests and the comparison with tmux.
#include <cstdint>
#include <string>
#include <vector>

namespace mq::vt::cases {

// Fed bytes, the screen shown (rows joined by '|', trailing blanks trimmed)
// and the cursor afterwards.
struct ScreenCase {
  const char* name;
  uint16_t cols, rows;
  std::string input;
  std::string screen;
  int cx, cy;
};

#define MQ_DOT_BELOW "\xcc\xa3"
#define MQ_ACUTE "\xcc\x81"
#define MQ_HAN "\xe4\xb8\xad"

// A combining mark joins what shows left of the cursor, however the cursor
// got there; with the cursor in the first column nothing is there and the
// mark goes. tmux 3.3a shows each of these the same way.
inline const std::vector<ScreenCase> kMarksAfterMotion = {
    {"after CUB", 10, 1, "ab\x1b[D" MQ_DOT_BELOW "|rest", "a" MQ_DOT_BELOW "|rest", 6, 0},
    {"two marks after CUB", 5, 1, "ab\x1b[D" MQ_DOT_BELOW MQ_ACUTE, "a" MQ_DOT_BELOW MQ_ACUTE "b", 1, 0},
    {"after CUB, clustering", 5, 1, "\x1b[?2027hab\x1b[D" MQ_DOT_BELOW "|", "a" MQ_DOT_BELOW "|", 2, 0},
    {"after backspace", 5, 1, "abc\b" MQ_DOT_BELOW, "ab" MQ_DOT_BELOW "c", 2, 0},
    {"after CUP", 5, 2, "abc\x1b[1;3H" MQ_DOT_BELOW, "ab" MQ_DOT_BELOW "c|", 2, 0},
    {"after CUP to the first column", 5, 2, "ab\x1b[1;1H" MQ_DOT_BELOW, "ab|", 0, 0},
    {"after CR", 5, 1, "ab\r" MQ_DOT_BELOW "x", "xb", 1, 0},
    {"after a control", 5, 1, "ab\x07" MQ_DOT_BELOW, "ab" MQ_DOT_BELOW, 2, 0},
    {"after CUF: on a blank", 5, 1, "a\x1b[C" MQ_DOT_BELOW, "a " MQ_DOT_BELOW, 2, 0},
    {"after CUP to another row: on a blank", 5, 2, "ab\x1b[2;2H" MQ_DOT_BELOW, "ab| " MQ_DOT_BELOW, 1, 1},
    {"after a wide character", 5, 1, MQ_HAN MQ_DOT_BELOW "x", MQ_HAN MQ_DOT_BELOW "x", 3, 0},
    {"after CUB past a wide character", 5, 1, MQ_HAN "a\x1b[D" MQ_DOT_BELOW, MQ_HAN MQ_DOT_BELOW "a", 2, 0},
    {"after CUB onto a wide character's right half", 5, 1, MQ_HAN "\x1b[D" MQ_DOT_BELOW, MQ_HAN MQ_DOT_BELOW, 1, 0},
    {"after CUB onto a wide character's left half", 5, 1, MQ_HAN "\x1b[2D" MQ_DOT_BELOW, MQ_HAN, 0, 0},
    {"waiting to wrap, after a control", 5, 1, "abcde\x07" MQ_DOT_BELOW, "abcde" MQ_DOT_BELOW, 4, 0},
};

// A cursor that waits to wrap at the last column keeps waiting through the
// erases and shifts that start at it: tmux 3.3a holds such a cursor one
// column past the edge, where they touch nothing of its row, and the next
// letter wraps. (xterm lets EL 0 and ECH cancel the wait.)
inline const std::vector<ScreenCase> kEditsAtPendingWrap = {
    {"EL 0", 5, 2, "abcd+\x1b[Kb", "abcd+|b", 1, 1},
    {"EL 1", 5, 2, "abcd+\x1b[1Kb", "|b", 1, 1},
    {"EL 2", 5, 2, "abcd+\x1b[2Kb", "|b", 1, 1},
    {"ECH", 5, 2, "abcd+\x1b[Xb", "abcd+|b", 1, 1},
    {"DCH", 5, 2, "abcd+\x1b[Pb", "abcd+|b", 1, 1},
    {"ICH", 5, 2, "abcd+\x1b[@b", "abcd+|b", 1, 1},
    {"ED 0", 5, 3, "\x1b[3;1Hzz\x1b[1;1Habcd+\x1b[Jb", "abcd+|b|", 1, 1},
    {"ED 1", 5, 2, "abcd+\x1b[1Jb", "|b", 1, 1},
    {"ED 2", 5, 2, "abcd+\x1b[2Jb", "|b", 1, 1},
    {"DCH on a later row", 5, 3, "\x1b[2;1Habcd+\x1b[2Pb", "|abcd+|b", 1, 2},
    {"a motion still ends the wait", 5, 2, "abcd+\x1b[1;5H\x1b[Kb", "abcdb|", 4, 0},
};

// CNL and CPL move as CUD and CUU do, then to the line's start: begun
// outside the scroll region they go on to the screen's edge, begun inside
// it (or on its far side) they stop at its margin. tmux 3.3a and xterm
// agree. The region is rows 4-5 of 8.
inline const std::vector<ScreenCase> kLineMotionsAroundTheScrollRegion = {
    {"CNL below the region goes to the last row", 6, 8, "\x1b[4;5r\x1b[6;3H\x1b[9Ex", "|||||||x", 1, 7},
    {"CPL above the region goes to the first row", 6, 8, "\x1b[4;5r\x1b[3;3H\x1b[9Fx", "x|||||||", 1, 0},
    {"CNL inside the region stops at its bottom", 6, 8, "\x1b[4;5r\x1b[4;3H\x1b[9Ex", "||||x|||", 1, 4},
    {"CPL inside the region stops at its top", 6, 8, "\x1b[4;5r\x1b[5;3H\x1b[9Fx", "|||x||||", 1, 3},
    {"CNL above the region stops at its bottom", 6, 8, "\x1b[4;5r\x1b[2;3H\x1b[9Ex", "||||x|||", 1, 4},
    {"CPL below the region stops at its top", 6, 8, "\x1b[4;5r\x1b[7;3H\x1b[9Fx", "|||x||||", 1, 3},
    // tmux has no left margin; xterm's CBT keeps to it only in origin mode.
    {"CBT past a left margin", 10, 2, "\x1b[?69h\x1b[5s\x1b[7G\x1b[Zx", "x|", 1, 0},
};

#undef MQ_DOT_BELOW
#undef MQ_ACUTE
#undef MQ_HAN

}  // namespace mq::vt::cases
