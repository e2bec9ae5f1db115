#include "platform/vt/terminal.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include <fmt/format.h>
#include <utf8proc.h>

#include "platform/base/product.hpp"
#include "platform/base/utf8.hpp"
#include "platform/vt/color.hpp"
#include "platform/vt/format.hpp"

namespace mq::vt {

namespace {

constexpr char32_t kDecSpecial[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

uint8_t char_width(char32_t cp) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return static_cast<uint8_t>(w < 0 ? 0 : (w > 2 ? 2 : w));
}

// The width a program gives one code point when it counts with the C
// library's wcwidth. It parts from utf8proc's cluster-minded widths where a
// code point only shows its width inside a cluster: spacing marks and the
// prepended concatenation marks take columns of their own, the vowels and
// finals of conjoining jamo none (the syllable's first jamo is wide), and
// two blocks of symbols are wide.
uint8_t code_point_width(char32_t cp) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  if (p->category == UTF8PROC_CATEGORY_MC)
    return (cp >= 0x302E && cp <= 0x302F) || (cp >= 0x16FF0 && cp <= 0x16FF1) ? 2 : 1;
  if (p->category == UTF8PROC_CATEGORY_CF && p->boundclass == UTF8PROC_BOUNDCLASS_PREPEND) return 1;
  if (p->boundclass == UTF8PROC_BOUNDCLASS_V || p->boundclass == UTF8PROC_BOUNDCLASS_T) return 0;
  if ((cp >= 0x3248 && cp <= 0x324F) || (cp >= 0x4DC0 && cp <= 0x4DFF)) return 2;
  return char_width(cp);
}

std::string color_reply(Rgb c) {
  return fmt::format("rgb:{:02x}{:02x}/{:02x}{:02x}/{:02x}{:02x}", c.r, c.r, c.g, c.g, c.b, c.b);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::optional<unsigned> to_uint(std::string_view s) {
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The controls and sequences the terminal acts on, by their mnemonics. A
// final byte may serve several sequences, told apart by the private marker
// ('?', '>', '<', '=') or the intermediates before it.
namespace c0 {
constexpr uint8_t kBel = 0x07;  // BEL: bell
constexpr uint8_t kBs = 0x08;   // BS: backspace
constexpr uint8_t kHt = 0x09;   // HT: horizontal tab
constexpr uint8_t kLf = 0x0A;   // LF: line feed
constexpr uint8_t kVt = 0x0B;   // VT: vertical tab, taken as a line feed
constexpr uint8_t kFf = 0x0C;   // FF: form feed, taken as a line feed
constexpr uint8_t kCr = 0x0D;   // CR: carriage return
constexpr uint8_t kSo = 0x0E;   // SO (LS1): G1 into GL
constexpr uint8_t kSi = 0x0F;   // SI (LS0): G0 into GL
}  // namespace c0

// ESC Fs and ESC Fp, without intermediates unless named.
namespace esc {
constexpr uint8_t kDecsc = '7';    // DECSC: save cursor
constexpr uint8_t kDecrc = '8';    // DECRC: restore cursor
constexpr uint8_t kDecid = 'Z';    // DECID: identify, answered as DA
constexpr uint8_t kInd = 'D';      // IND: index
constexpr uint8_t kNel = 'E';      // NEL: next line
constexpr uint8_t kHts = 'H';      // HTS: set a tab stop
constexpr uint8_t kRi = 'M';       // RI: reverse index
constexpr uint8_t kRis = 'c';      // RIS: full reset
constexpr uint8_t kDeckpam = '=';  // DECKPAM: application keypad
constexpr uint8_t kDeckpnm = '>';  // DECKPNM: numeric keypad
constexpr uint8_t kSs2 = 'N';      // SS2: single shift G2
constexpr uint8_t kSs3 = 'O';      // SS3: single shift G3
constexpr uint8_t kLs2 = 'n';      // LS2: G2 into GL
constexpr uint8_t kLs3 = 'o';      // LS3: G3 into GL
constexpr uint8_t kLs1r = '~';     // LS1R: G1 into GR
constexpr uint8_t kLs2r = '}';     // LS2R: G2 into GR
constexpr uint8_t kLs3r = '|';     // LS3R: G3 into GR
constexpr uint8_t kSpa = 'V';      // SPA: start of protected area
constexpr uint8_t kEpa = 'W';      // EPA: end of protected area
// DECALN (ESC # 8): fill the screen with 'E'.
constexpr char kDecalnIntermediate = '#';
constexpr uint8_t kDecaln = '8';
// SCS (ESC ( F, ESC ) F, ESC * F, ESC + F): designate G0 to G3.
constexpr char kScsG0 = '(', kScsG1 = ')', kScsG2 = '*', kScsG3 = '+';
constexpr uint8_t kScsDecSpecial = '0';  // DEC special graphics
constexpr uint8_t kScsBritish = 'A';     // United Kingdom
constexpr uint8_t kScsAscii = 'B';       // US ASCII
}  // namespace esc

namespace csi {
// No marker, no intermediates.
constexpr uint8_t kIch = '@';       // ICH: insert characters
constexpr uint8_t kCuu = 'A';       // CUU: cursor up
constexpr uint8_t kCud = 'B';       // CUD: cursor down
constexpr uint8_t kCuf = 'C';       // CUF: cursor forward
constexpr uint8_t kCub = 'D';       // CUB: cursor backward
constexpr uint8_t kCnl = 'E';       // CNL: cursor next line
constexpr uint8_t kCpl = 'F';       // CPL: cursor previous line
constexpr uint8_t kCha = 'G';       // CHA: cursor to column
constexpr uint8_t kCup = 'H';       // CUP: cursor position
constexpr uint8_t kCht = 'I';       // CHT: tab forward
constexpr uint8_t kEd = 'J';        // ED: erase in display
constexpr uint8_t kEl = 'K';        // EL: erase in line
constexpr uint8_t kIl = 'L';        // IL: insert lines
constexpr uint8_t kDl = 'M';        // DL: delete lines
constexpr uint8_t kDch = 'P';       // DCH: delete characters
constexpr uint8_t kSu = 'S';        // SU: scroll up
constexpr uint8_t kSd = 'T';        // SD: scroll down
constexpr uint8_t kEch = 'X';       // ECH: erase characters
constexpr uint8_t kCbt = 'Z';       // CBT: tab backward
constexpr uint8_t kHpa = '`';       // HPA: cursor to column
constexpr uint8_t kHpr = 'a';       // HPR: cursor forward
constexpr uint8_t kRep = 'b';       // REP: repeat the last character
constexpr uint8_t kDa = 'c';        // DA: primary device attributes
constexpr uint8_t kVpa = 'd';       // VPA: cursor to row
constexpr uint8_t kVpr = 'e';       // VPR: cursor down
constexpr uint8_t kHvp = 'f';       // HVP: cursor position
constexpr uint8_t kTbc = 'g';       // TBC: clear tab stops
constexpr uint8_t kSm = 'h';        // SM: set ANSI modes
constexpr uint8_t kRm = 'l';        // RM: reset ANSI modes
constexpr uint8_t kSgr = 'm';       // SGR: select graphic rendition
constexpr uint8_t kDsr = 'n';       // DSR: device status report
constexpr uint8_t kDecstbm = 'r';   // DECSTBM: top and bottom margins
constexpr uint8_t kDecslrm = 's';   // DECSLRM: left and right margins (with DECLRMM), else SCOSC: save cursor
constexpr uint8_t kXtwinops = 't';  // XTWINOPS: window reports
constexpr uint8_t kScorc = 'u';     // SCORC: restore cursor
// With '?'.
constexpr uint8_t kDecset = 'h';     // DECSET: set DEC private modes
constexpr uint8_t kDecrst = 'l';     // DECRST: reset DEC private modes
constexpr uint8_t kDecsed = 'J';     // DECSED: selective erase in display
constexpr uint8_t kDecsel = 'K';     // DECSEL: selective erase in line
constexpr uint8_t kDecdsr = 'n';     // DECDSR: DEC device status report
constexpr uint8_t kXtsave = 's';     // XTSAVE: save DEC private modes
constexpr uint8_t kXtrestore = 'r';  // XTRESTORE: restore DEC private modes
constexpr uint8_t kKittyKeys = 'u';  // kitty keyboard: query ('?'), push ('>'), pop ('<'), set ('=')
// With '>'.
constexpr uint8_t kDa2 = 'c';            // DA2: secondary device attributes
constexpr uint8_t kXtmodkeys = 'm';      // XTMODKEYS: modifyOtherKeys
constexpr uint8_t kXtshiftescape = 's';  // XTSHIFTESCAPE: shift overrides mouse reporting
constexpr uint8_t kXtversion = 'q';      // XTVERSION: the terminal's name and version
// With intermediates.
constexpr std::string_view kDecrqmIntermediates = "$";           // DECRQM: request an ANSI mode
constexpr std::string_view kDecrqmPrivateIntermediates = "?$";  // DECRQM: request a DEC private mode
constexpr uint8_t kDecrqm = 'p';
constexpr std::string_view kDecscusrIntermediates = " ";  // DECSCUSR: cursor style
constexpr uint8_t kDecscusr = 'q';
constexpr std::string_view kDecscaIntermediates = "\"";  // DECSCA: character protection
constexpr uint8_t kDecsca = 'q';
constexpr std::string_view kDecsasdIntermediates = "$";  // DECSASD: active status display
constexpr uint8_t kDecsasd = '}';
constexpr std::string_view kDecstrIntermediates = "!";  // DECSTR: soft reset
constexpr uint8_t kDecstr = 'p';
}  // namespace csi

// DCS sequences.
namespace dcs {
constexpr std::string_view kDecrqssIntermediates = "$";  // DECRQSS: request a setting
constexpr uint8_t kDecrqss = 'q';
// The settings DECRQSS reports, by the final bytes (and intermediates) of
// the sequences that set them.
constexpr std::string_view kSgr = "m";
constexpr std::string_view kDecstbm = "r";
constexpr std::string_view kDecslrm = "s";
constexpr std::string_view kDecscusr = " q";
constexpr std::string_view kDecsca = "\"q";
constexpr std::string_view kDecscl = "\"p";
// No request is longer than its setting's final and intermediate: more
// than this is no request, and is not kept.
constexpr size_t kMaxDecrqssRequest = 4;
}  // namespace dcs

// Parameters that choose what a sequence does.
constexpr uint16_t kDsrStatus = 5;          // DSR 5: operating status
constexpr uint16_t kDsrCursor = 6;          // DSR 6: CPR, cursor position report
// DECDSR, with '?'.
constexpr uint16_t kDecdsrPrinter = 15;       // printer status
constexpr uint16_t kDecdsrUdk = 25;           // user-defined keys: locked or not
constexpr uint16_t kDecdsrKeyboard = 26;      // keyboard language and state
constexpr uint16_t kDecdsrLocator = 55;       // locator status
constexpr uint16_t kDecdsrLocatorType = 56;   // locator type
constexpr uint16_t kDecdsrMacroSpace = 62;    // DECMSR: macro space left
constexpr uint16_t kDecdsrChecksum = 63;      // DECCKSR: checksum of the macros
constexpr uint16_t kDecdsrIntegrity = 75;     // data integrity
constexpr uint16_t kDecdsrMultiSession = 85;  // multiple sessions
constexpr uint16_t kTbcHere = 0;            // TBC 0: the tab stop at the cursor
constexpr uint16_t kTbcAll = 3;             // TBC 3: every tab stop
constexpr uint16_t kWinopsPixels = 14;      // XTWINOPS 14: text area in pixels
constexpr uint16_t kWinopsCellPixels = 16;  // XTWINOPS 16: cell size in pixels
constexpr uint16_t kWinopsChars = 18;       // XTWINOPS 18: text area in characters
constexpr uint16_t kWinopsPushTitle = 22;   // XTWINOPS 22: save the title(s)
constexpr uint16_t kWinopsPopTitle = 23;    // XTWINOPS 23: restore the title(s)
// Which titles XTWINOPS 22 and 23 save and restore: both, the icon name
// (which this terminal does not keep) or the window title.
constexpr uint16_t kTitlesBoth = 0, kTitleIcon = 1, kTitleWindow = 2;
// xterm keeps ten saved titles; a program that pushes and never pops must
// not grow the terminal without end, so the oldest goes.
constexpr size_t kMaxSavedTitles = 10;

// What the terminal answers.
// DA: a VT220-class terminal with ANSI colour.
constexpr std::string_view kDaReply = "\x1b[?62;22c";
// DA2, in xterm's form: terminal type 1 (the VT220 that DA names: claiming
// a VT420, 41, would promise its rectangle operations, which this terminal
// has not), the terminal's own firmware version 10 (not an xterm patch
// level, on which programs turn on xterm's own extensions), no ROM
// cartridge.
constexpr std::string_view kDa2Reply = "\x1b[>1;10;0c";
// DSR 5: ready, no malfunction.
constexpr std::string_view kDsrOkReply = "\x1b[0n";
// CPR: row, column.
constexpr char kCprReply[] = "\x1b[{};{}R";
// DECXCPR: row, column and page (there is one page).
constexpr char kDecxcprReply[] = "\x1b[?{};{};1R";
// DECDSR: no printer; user-defined keys unlocked; a North American LK201
// keyboard, ready; no locator (the DEC locator is not implemented), so of no
// known type; no macro space and an empty macro store (whose checksum,
// labelled with the request's id, is 0); no malfunction; no multiple
// sessions.
constexpr std::string_view kPrinterReply = "\x1b[?13n";
constexpr std::string_view kUdkReply = "\x1b[?20n";
constexpr std::string_view kKeyboardReply = "\x1b[?27;1;0;0n";
constexpr std::string_view kLocatorReply = "\x1b[?53n";
constexpr std::string_view kLocatorTypeReply = "\x1b[?57;0n";
constexpr std::string_view kMacroSpaceReply = "\x1b[0*{";
constexpr char kChecksumReply[] = "\x1bP{}!~0000\x1b\\";
constexpr std::string_view kIntegrityReply = "\x1b[?70n";
constexpr std::string_view kMultiSessionReply = "\x1b[?83n";
// DECRQSS: valid with the setting, or invalid.
constexpr char kDecrqssReply[] = "\x1bP1$r{}\x1b\\";
constexpr std::string_view kDecrqssInvalid = "\x1bP0$r\x1b\\";
// DECSCL as DECRQSS reports it: the VT200 level that DA reports, with 7-bit
// controls.
constexpr std::string_view kDecsclSetting = "62;1\"p";
// DECRPM: marker ('?' for a DEC private mode), mode, its state.
constexpr char kDecrpmReply[] = "\x1b[{}{};{}$y";
constexpr int kDecrpmUnknown = 0, kDecrpmSet = 1, kDecrpmReset = 2, kDecrpmAlwaysSet = 3, kDecrpmAlwaysReset = 4;
// Modes of the DEC terminals this one knows but does not have, which stay
// reset whatever a program sets. ANSI: GATM, CRM, SRTM, VEM, HEM, PUM, FEAM,
// FETM, MATM, TTM, SATM, TSM, EBM.
constexpr uint16_t kAnsiModesAlwaysReset[] = {1, 3, 5, 7, 10, 11, 13, 14, 15, 16, 17, 18, 19};
// DEC: DECRLM, DECHEBM, DECHEM, DECNRCM, DECNAKB, DECIPEM, DECKKDM, DECHCCM,
// DECVCCM, DECPCCM, DECKBUM, DECXRLM, DECKPM, DECNCSM, DECRLCM, DECCRTSM,
// DECARSM, DECMCM, DECAAM, DECCANSM, DECNULM, DECHDPXM, DECESKM, DECOSCNM,
// DECNUMLK, DECCAPSLK, DECKLHIM, DECFWM, DECRPL, DECHWUM, DECATCUM, DECATCBM,
// DECBBSM and DECECM (erased cells always take the pen's background).
constexpr uint16_t kDecModesAlwaysReset[] = {34,  35,  36,  42,  57,  58,  59,  60,  61,  64,  68,  73,
                                             81,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 106,
                                             108, 109, 110, 111, 112, 113, 114, 115, 116, 117};
// DECANM: there is no VT52 mode to leave ANSI mode for.
constexpr uint16_t kDecanm = 2;
// XTVERSION: the product's name.
constexpr char kXtversionReply[] = "\x1bP>|{}\x1b\\";
// The kitty keyboard flags in effect.
constexpr char kKittyFlagsReply[] = "\x1b[?{}u";
// XTWINOPS 14, 16, 18: height then width.
constexpr char kWinopsPixelsReply[] = "\x1b[4;{};{}t";
constexpr char kWinopsCellPixelsReply[] = "\x1b[6;{};{}t";
constexpr char kWinopsCharsReply[] = "\x1b[8;{};{}t";
// In-band resize (mode 2048): rows, columns, height and width in pixels.
constexpr char kInBandSizeReply[] = "\x1b[48;{};{};{};{}t";
// OSC 10, 11, 12 and OSC 4 queries: the number (and palette index), the
// colour, then the query's own terminator.
constexpr char kOscColorReply[] = "\x1b]{};{}{}";
constexpr char kOscPaletteReply[] = "\x1b]4;{};{}{}";

// OSC numbers.
namespace osc {
constexpr unsigned kIconAndTitle = 0;        // icon name and window title
constexpr unsigned kTitle = 2;               // window title
constexpr unsigned kPalette = 4;             // set or query palette colours
constexpr unsigned kCwd = 7;                 // the working directory
constexpr unsigned kHyperlink = 8;           // start or end a hyperlink
constexpr unsigned kForeground = 10;         // default foreground colour
constexpr unsigned kBackground = 11;         // default background colour
constexpr unsigned kCursorColor = 12;        // cursor colour
constexpr unsigned kPointerShape = 22;       // mouse pointer shape
constexpr unsigned kResetPalette = 104;      // reset palette colours
constexpr unsigned kResetForeground = 110;   // reset OSC 10
constexpr unsigned kResetBackground = 111;   // reset OSC 11
constexpr unsigned kResetCursorColor = 112;  // reset OSC 12
constexpr unsigned kSemanticPrompt = 133;    // shell integration marks
}  // namespace osc

// An OSC query is answered with the terminator it came with: BEL, else ST.
std::string_view osc_terminator(uint8_t term) { return term == c0::kBel ? "\x07" : "\x1b\\"; }

std::string in_band_size_reply(const TerminalState& st) {
  return fmt::format(kInBandSizeReply, st.rows, st.cols, st.height_px, st.width_px);
}

}  // namespace

Terminal::Terminal(uint16_t cols, uint16_t rows) : parser_(*this) {
  st_.cols = std::max<uint16_t>(cols, 1);
  st_.rows = std::max<uint16_t>(rows, 1);
  st_.scroll_bottom = static_cast<uint16_t>(st_.rows - 1);
  st_.scroll_right = static_cast<uint16_t>(st_.cols - 1);
  st_.reset_tabstops();
  primary_ = Screen::blank(st_.cols, st_.rows, st_.scrollback_bytes, st_.scrollback_lines);
}

namespace {

// A screen is held in pages of at most `kMaxPageCells` cells, each allocated
// on its own, so a screen far larger than memory would not fail at once: it
// would take memory page by page until the system ran out. A screen of more
// cells than one page holds is refused as out of memory before anything is
// allocated (that is 8192x8192, or 65535x1024).
bool screen_too_large(uint16_t cols, uint16_t rows) {
  return static_cast<uint64_t>(cols) * rows > kMaxPageCells;
}

}  // namespace

int Terminal::create(uint16_t cols, uint16_t rows, std::unique_ptr<Terminal>& out) {
  if (cols == 0 || rows == 0) return kInvalidValue;
  if (screen_too_large(cols, rows)) return kOutOfMemory;
  try {
    out = std::make_unique<Terminal>(cols, rows);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kOk;
}

Terminal::Terminal(TerminalState state, std::unique_ptr<Screen> primary, std::unique_ptr<Screen> alt,
                   bool alt_active)
    : st_(std::move(state)),
      primary_(std::move(primary)),
      alt_(std::move(alt)),
      alt_active_(alt_active && alt_ != nullptr),
      parser_(*this) {
  primary_->compact_history();
}

Terminal::~Terminal() = default;

int Terminal::set_capture_limit(size_t bytes) {
  parser_.set_capture_limit(bytes);
  return kOk;
}

int Terminal::set_scrollback_bytes(uint64_t bytes) {
  st_.scrollback_bytes = bytes;
  primary_->set_limits(st_.scrollback_bytes, st_.scrollback_lines);
  return kOk;
}

int Terminal::set_scrollback_lines(uint64_t lines) {
  st_.scrollback_lines = lines;
  primary_->set_limits(st_.scrollback_bytes, st_.scrollback_lines);
  return kOk;
}

int Terminal::mode(uint16_t number, bool ansi, bool& on) const {
  auto m = mode_from_number(number, ansi);
  if (!m) return kInvalidValue;
  on = st_.mode(*m);
  return kOk;
}

void Terminal::touch(uint16_t y) {
  if (RowRef r = screen().active_row(y)) r.meta().dirty = true;
  if (dirty_ == Dirty::kClean) dirty_ = Dirty::kPartial;
}

// ---------------------------------------------------------------------------
// Printing

char32_t Terminal::map_charset(char32_t cp) {
  Screen& s = screen();
  uint8_t slot = s.charset.gl;
  if (s.charset.single_shift >= 0) {
    slot = static_cast<uint8_t>(s.charset.single_shift);
    s.charset.single_shift = -1;
  }
  Charset cs = s.charset.g[slot & 3];
  if (cs == Charset::kDecSpecial && cp >= 0x5F && cp <= 0x7E) return kDecSpecial[cp - 0x5F];
  if (cs == Charset::kBritish && cp == '#') return 0xA3;
  return cp;
}

uint64_t Terminal::blank_word(Page& page) {
  // Erased cells take the pen's background only (the rest of the style goes).
  const Style& pen = screen().cursor.pen;
  if (pen.bg.kind == Color::kPalette) return cell::make_bg_palette(pen.bg.index());
  if (pen.bg.kind == Color::kRgb) return cell::make_bg_rgb(pen.bg.r, pen.bg.g, pen.bg.b);
  (void)page;
  return 0;
}

void Terminal::wrap_line() {
  Screen& s = screen();
  if (RowRef r = s.active_row(s.cursor.y)) r.meta().set_wrap(true);
  index();
  s.cursor.x = full_width_region() || !st_.mode(Mode::kLeftRightMargins) ? 0 : st_.scroll_left;
  if (s.cursor.x >= st_.cols) s.cursor.x = 0;
  if (RowRef r = s.active_row(s.cursor.y)) r.meta().set_wrap_continuation(true);
}

void Terminal::put_cell(char32_t cp, uint8_t width) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  const uint16_t right = static_cast<uint16_t>(right_limit(c.x));
  if (c.pending_wrap) {
    if (st_.mode(Mode::kAutoWrap)) wrap_line();
    c.pending_wrap = false;
  }
  if (width == 2 && c.x == right) {
    if (right == 0) return;  // no room for a wide character at all
    if (st_.mode(Mode::kAutoWrap)) {
      RowRef r = s.active_row(c.y);
      clear_row_range(c.y, c.x, c.x + 1);
      if (c.x == st_.cols - 1) r.page->set_cell(r.y, c.x, cell::make(0, 0, cell::kSpacerHead));
      wrap_line();
    } else {
      width = 1;  // the character can not fit: shown narrow
    }
  }
  RowRef r = s.active_row(c.y);
  if (st_.mode(Mode::kInsert)) insert_chars(width);
  fix_wide_edges(r, c.x);
  if (width == 2) fix_wide_edges(r, static_cast<uint16_t>(c.x + 1));
  uint16_t link = c.hyperlink ? s.pen_link(*r.page, *c.hyperlink) : 0;
  // One look at the pen serves both halves of a wide character.
  const uint64_t pen = pen_word(*r.page, 0, cell::kNarrow);
  r.page->set_cell(r.y, c.x, cell::with_width(pen | cell::make(cp), width == 2 ? cell::kWide : cell::kNarrow),
                   link);
  last_valid_ = true;
  last_x_ = c.x;
  last_y_ = c.y;
  if (width == 2) r.page->set_cell(r.y, static_cast<uint16_t>(c.x + 1), cell::with_width(pen, cell::kSpacerTail), link);
  // set_cell marked the row itself.
  if (dirty_ == Dirty::kClean) dirty_ = Dirty::kPartial;
  uint16_t next = static_cast<uint16_t>(c.x + width);
  if (next > right) {
    c.x = right;
    c.pending_wrap = true;
  } else {
    c.x = next;
  }
}

// A cell about to be overwritten that is half of a wide character takes its
// other half with it.
void Terminal::fix_wide_edges(uint16_t y, uint16_t x) { fix_wide_edges(screen().active_row(y), x); }

void Terminal::split_wide(RowRef r, uint16_t x) {
  uint64_t w = r.cells()[x];
  uint8_t wd = cell::width(w);
  if (wd == cell::kWide && x + 1 < st_.cols) {
    r.page->set_cell(r.y, static_cast<uint16_t>(x + 1), 0);
    r.page->set_cell(r.y, x, cell::with_width(w, cell::kNarrow) & ~cell::kContentMask);
  } else if (wd == cell::kSpacerTail && x > 0) {
    r.page->set_cell(r.y, static_cast<uint16_t>(x - 1), 0);
    r.page->set_cell(r.y, x, 0);
  } else if (wd == cell::kSpacerHead) {
    r.page->set_cell(r.y, x, 0);
  }
}

const Terminal::CodepointMemo& Terminal::learn_codepoint(char32_t cp) {
  if (!cp_memo_) cp_memo_ = std::make_unique<CodepointMemo[]>(kMemoSize);
  CodepointMemo& m = cp_memo_[(cp ^ (cp >> 8)) & (kMemoSize - 1)];
  m.cp = cp;
  m.start_state = 0;
  utf8proc_grapheme_break_stateful(0, static_cast<utf8proc_int32_t>(cp), &m.start_state);
  m.width = char_width(cp);
  m.code_point_width = code_point_width(cp);
  return m;
}

int32_t Terminal::ascii_start_state() {
  static const int32_t state = [] {
    utf8proc_int32_t s = 0;
    utf8proc_grapheme_break_stateful(0, 'a', &s);
    return static_cast<int32_t>(s);
  }();
  return state;
}

bool Terminal::grapheme_breaks(char32_t cp) {
  if (!break_memo_) break_memo_ = std::make_unique<BreakMemo[]>(kMemoSize);
  const uint32_t h = static_cast<uint32_t>(last_cp_ * 0x9E3779B1u) ^ static_cast<uint32_t>(cp * 0x85EBCA77u) ^
                     static_cast<uint32_t>(gb_state_);
  BreakMemo& m = break_memo_[(h >> 16) & (kMemoSize - 1)];
  if (m.prev != last_cp_ || m.cp != cp || m.state != gb_state_) {
    m.prev = last_cp_;
    m.cp = cp;
    m.state = gb_state_;
    m.next_state = gb_state_;
    m.breaks = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_cp_),
                                                static_cast<utf8proc_int32_t>(cp), &m.next_state);
  }
  gb_state_ = m.next_state;
  return m.breaks;
}

namespace {
// Whether a variation selector may change the presentation of `cp`: the
// pictographs and the keycap bases.
bool emoji_base(char32_t cp) {
  if (cp == '#' || cp == '*' || (cp >= '0' && cp <= '9')) return true;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}
}  // namespace

void Terminal::print(char32_t cp) {
  if (st_.status_display == 1) return;
  if (cp < 0x80) cp = map_charset(cp);
  const CodepointMemo& info = codepoint_memo(cp);
  // Programs count columns per code point unless they turned grapheme
  // clustering (mode 2027) on: then a code point that continues the last
  // cluster joins its cell, else only a code point of no width does. A
  // code point of no width never takes a column of its own either way.
  const bool clustering = st_.mode(Mode::kDec2027);
  // A cluster that begins with a mark that only shows inside a cluster (a
  // prepended or spacing mark) still takes its columns rather than vanish.
  const uint8_t width = clustering && info.width != 0 ? info.width : info.code_point_width;
  const bool joins = clustering ? last_valid_ && !grapheme_breaks(cp) : width == 0;
  if (joins || width == 0) {
    if (!last_valid_ && width == 0) take_cell_before_cursor();
    const bool joined = join_last_cell(cp);
    if (joined || width == 0) {
      last_cp_ = cp;
      return;
    }
  }
  gb_state_ = info.start_state;
  put_cell(cp, width);
  last_cp_ = cp;
  st_.previous_char = cp;
}

void Terminal::print_text(const char32_t* cps, size_t n) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  // Code points that take a cell or two of their own are written straight
  // into the row while nothing else applies: no character set to map, no
  // insertion, margins, link or grapheme clustering. Everything else, and
  // each character that reaches the last column (wrapping, spacer heads),
  // goes through print.
  const bool direct = s.charset.g[s.charset.gl] <= Charset::kAscii && s.charset.single_shift < 0 &&
                      !st_.mode(Mode::kInsert) && !st_.mode(Mode::kLeftRightMargins) &&
                      !st_.mode(Mode::kDec2027) && st_.status_display == 0 && !c.hyperlink;
  const uint16_t cols = st_.cols;
  size_t i = 0;
  while (i < n) {
    if (direct && !c.pending_wrap) {
      RowRef r = s.active_row(c.y);
      uint64_t* cells = r.cells();
      const uint64_t pen = pen_word(*r.page, 0, cell::kNarrow);
      const uint64_t tail = cell::with_width(pen, cell::kSpacerTail);
      uint16_t x = c.x, last_x = x;
      const size_t from = i;
      for (; i < n; ++i) {
        const char32_t cp = cps[i];
        const uint8_t width = codepoint_memo(cp).code_point_width;
        if (width == 0 || x + width >= cols) break;
        const bool wide = width == 2;
        const uint64_t word = pen | cell::make(cp, 0, wide ? cell::kWide : cell::kNarrow);
        // The cell after is the spacer tail of a wide character, or left
        // as it is.
        const uint64_t old = cells[x], after = cells[x + 1];
        if (((old | after | pen) & (cell::kHeldBits | cell::kWidthMask)) == 0 && cp != kKittyPlaceholder) {
          // Plain text over plain narrow cells: nothing to release, split
          // or reference.
          cells[x] = word;
          cells[x + 1] = wide ? tail : after;
        } else {
          fix_wide_edges(r, x);
          if (wide) fix_wide_edges(r, static_cast<uint16_t>(x + 1));
          r.page->set_cell(r.y, x, word);
          if (wide) r.page->set_cell(r.y, static_cast<uint16_t>(x + 1), tail);
        }
        last_x = x;
        x = static_cast<uint16_t>(x + width);
      }
      if (i != from) {
        r.meta().dirty = true;
        c.x = x;
        last_valid_ = true;
        last_x_ = last_x;
        last_y_ = c.y;
        last_cp_ = cps[i - 1];
        st_.previous_char = last_cp_;
        gb_state_ = cluster_start_state(last_cp_);
        if (dirty_ == Dirty::kClean) dirty_ = Dirty::kPartial;
      }
      if (i == n) break;
    }
    print(cps[i++]);
  }
}

void Terminal::take_cell_before_cursor() {
  Screen& s = screen();
  const Cursor& c = s.cursor;
  // The cursor waiting at the right edge stands after its own cell.
  if (!c.pending_wrap && c.x == 0) return;
  uint16_t x = c.pending_wrap ? c.x : static_cast<uint16_t>(c.x - 1);
  RowRef r = s.active_row(c.y);
  if (!r || x >= st_.cols) return;
  uint64_t* cells = r.cells();
  if (cell::width(cells[x]) == cell::kSpacerTail && x > 0) --x;
  const uint64_t w = cells[x];
  if (cell::width(w) == cell::kSpacerTail || cell::width(w) == cell::kSpacerHead) return;
  // A blank shows as a space, and the mark goes on that; a cell that shows
  // only a background colour has no text to carry it.
  if (cell::tag(w) == cell::kCodepoint && cell::codepoint(w) == 0) cells[x] = w | cell::make(' ');
  if (!cell::has_text(cells[x])) return;
  last_valid_ = true;
  last_x_ = x;
  last_y_ = c.y;
  last_cp_ = cell::codepoint(cells[x]);
  gb_state_ = cluster_start_state(last_cp_);
}

bool Terminal::join_last_cell(char32_t cp) {
  if (!last_valid_ || last_y_ >= st_.rows || last_x_ >= st_.cols) return false;
  Screen& s = screen();
  RowRef r = s.active_row(last_y_);
  if (!r) return false;
  uint64_t* c = r.cells();
  const uint64_t base = c[last_x_];
  if (!cell::has_text(base)) return false;
  // A cell that cannot take more keeps what it has; the code point goes.
  if (!r.page->append_grapheme(r.y, last_x_, cp)) return true;
  Cursor& cur = s.cursor;
  const bool at_next = cur.y == last_y_ && !cur.pending_wrap;
  if (cp == 0xFE0F && cell::width(base) == cell::kNarrow && emoji_base(cell::codepoint(base)) &&
      last_x_ + 1 < st_.cols && at_next && cur.x == last_x_ + 1) {
    // VS16 asks for the emoji presentation: two columns when there is room.
    // In insert mode the second column is inserted, as the character's
    // first was, rather than taken from the text after it.
    if (st_.mode(Mode::kInsert)) insert_chars(1);
    fix_wide_edges(r, static_cast<uint16_t>(last_x_ + 1));
    c[last_x_] = cell::with_width(c[last_x_], cell::kWide);
    r.page->set_cell(r.y, static_cast<uint16_t>(last_x_ + 1), cell::make(0, 0, cell::kSpacerTail));
    cur.x = static_cast<uint16_t>(last_x_ + 2);
    if (cur.x >= st_.cols) {
      cur.x = static_cast<uint16_t>(st_.cols - 1);
      cur.pending_wrap = true;
    }
  } else if (cp == 0xFE0E && cell::width(base) == cell::kWide && emoji_base(cell::codepoint(base)) &&
             cur.y == last_y_ &&
             ((!cur.pending_wrap && cur.x == last_x_ + 2) || (cur.pending_wrap && cur.x == last_x_ + 1))) {
    // VS15 asks for the text presentation: one column, and the cursor
    // follows it back. In insert mode the text after it closes up too.
    r.page->set_cell(r.y, static_cast<uint16_t>(last_x_ + 1), 0);
    c[last_x_] = cell::with_width(c[last_x_], cell::kNarrow);
    cur.x = static_cast<uint16_t>(last_x_ + 1);
    cur.pending_wrap = false;
    if (st_.mode(Mode::kInsert)) delete_chars(1);
  }
  touch(last_y_);
  return true;
}

void Terminal::print_ascii(const char* str, size_t n) {
  if (n > 0 && last_valid_ && last_cp_ >= 0x80 && st_.mode(Mode::kDec2027)) {
    // A cluster begun by a prepended mark goes on with the letter after it.
    print(static_cast<unsigned char>(*str));
    ++str;
    --n;
    if (n == 0) return;
  }
  Screen& s = screen();
  const bool plain = s.charset.g[s.charset.gl] <= Charset::kAscii && s.charset.single_shift < 0 &&
                     !st_.mode(Mode::kInsert) && !st_.mode(Mode::kLeftRightMargins) &&
                     st_.status_display == 0;
  if (!plain) {
    for (size_t i = 0; i < n; ++i) print(static_cast<unsigned char>(str[i]));
    return;
  }
  Cursor& c = s.cursor;
  const uint16_t cols = st_.cols;
  size_t i = 0;
  while (i < n) {
    if (c.pending_wrap) {
      if (st_.mode(Mode::kAutoWrap)) wrap_line();
      c.pending_wrap = false;
    }
    RowRef r = s.active_row(c.y);
    uint64_t* cells = r.cells();
    const uint64_t base = pen_word(*r.page, 0, cell::kNarrow);
    const uint16_t link = c.hyperlink ? s.pen_link(*r.page, *c.hyperlink) : 0;
    const bool simple = link == 0 && cell::style_id(base) == 0;
    fix_wide_edges(r, c.x);
    size_t room = cols - c.x;
    size_t take = std::min(room, n - i);
    if (take > 1) fix_wide_edges(r, static_cast<uint16_t>(c.x + take - 1));
    uint64_t held = 0;
    if (simple)
      for (size_t k = 0; k < take; ++k) held |= cells[c.x + k];
    if (simple && (held & cell::kHeldBits) == 0) {
      // Nothing to release or reference anywhere in the run: plain stores.
      uint64_t* out = cells + c.x;
      const unsigned char* in = reinterpret_cast<const unsigned char*>(str + i);
      for (size_t k = 0; k < take; ++k) out[k] = base | (static_cast<uint64_t>(in[k]) << 2);
      r.meta().dirty = true;
    } else if (link == 0) {
      // Styled text, or text over cells that hold something: the run's
      // references are taken and the old cells' dropped in one go.
      r.page->put_text(r.y, c.x, base, str + i, static_cast<uint16_t>(take));
    } else {
      for (size_t k = 0; k < take; ++k) {
        uint16_t x = static_cast<uint16_t>(c.x + k);
        uint64_t word = base | (static_cast<uint64_t>(static_cast<unsigned char>(str[i + k])) << 2);
        r.page->set_cell(r.y, x, word, link);
      }
    }
    // The page marks the row styled and dirty as it stores styled cells.
    i += take;
    if (dirty_ == Dirty::kClean) dirty_ = Dirty::kPartial;
    uint16_t end = static_cast<uint16_t>(c.x + take);
    last_valid_ = true;
    last_x_ = static_cast<uint16_t>(end - 1);
    last_y_ = c.y;
    last_cp_ = static_cast<unsigned char>(str[i - 1]);
    if (end >= cols) {
      c.x = static_cast<uint16_t>(cols - 1);
      c.pending_wrap = true;
      if (!st_.mode(Mode::kAutoWrap) && i < n) {
        // Without auto-wrap the rest overwrites the last column; only the
        // final character stays.
        RowRef rr = s.active_row(c.y);
        rr.page->set_cell(rr.y, c.x, base | (static_cast<uint64_t>(static_cast<unsigned char>(str[n - 1])) << 2), link);
        last_cp_ = static_cast<unsigned char>(str[n - 1]);
        i = n;
      }
    } else {
      c.x = end;
    }
  }
  gb_state_ = cluster_start_state(last_cp_);
  st_.previous_char = last_cp_;
}

// ---------------------------------------------------------------------------
// Controls

void Terminal::execute(uint8_t c) {
  Screen& s = screen();
  switch (c) {
    case c0::kBel:
      if (on_bell_) on_bell_();
      break;
    case c0::kBs:
      if (s.cursor.pending_wrap) {
        s.cursor.pending_wrap = false;
      } else if (s.cursor.x > left_limit(s.cursor.x)) {
        --s.cursor.x;
      }
      break;
    case c0::kHt:
      tab_forward(1);
      break;
    case c0::kLf:
    case c0::kVt:
    case c0::kFf:
      linefeed();
      break;
    case c0::kCr:
      carriage_return();
      break;
    case c0::kSo:
      s.charset.gl = 1;
      break;
    case c0::kSi:
      s.charset.gl = 0;
      break;
    default:
      break;
  }
  last_valid_ = false;
}

void Terminal::carriage_return() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  s.cursor.x = (st_.mode(Mode::kLeftRightMargins) && s.cursor.x >= st_.scroll_left) ? st_.scroll_left : 0;
}

void Terminal::linefeed() {
  index();
  if (st_.mode(Mode::kNewLine)) carriage_return();
  Screen& s = screen();
  if (s.cursor.line_bound_input) {
    s.cursor.semantic = cell::kOutput;
    s.cursor.line_bound_input = false;
  }
}

void Terminal::index() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // Outside the side margins there is no region to scroll: the cursor
  // only moves, as CUD would.
  if (s.cursor.y == st_.scroll_bottom && within_side_margins()) {
    scroll_up(1);
  } else if (s.cursor.y < down_limit(s.cursor.y)) {
    ++s.cursor.y;
  }
}

void Terminal::reverse_index() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  if (s.cursor.y == st_.scroll_top && within_side_margins()) {
    scroll_down(1);
  } else if (s.cursor.y > up_limit(s.cursor.y)) {
    --s.cursor.y;
  }
}

void Terminal::clear_row_range(RowRef r, uint16_t x0, uint16_t x1) {
  if (!r) return;
  x1 = std::min(x1, st_.cols);
  if (x0 >= x1) return;
  // The row's cells and flags stay where they are: found once.
  Page& page = *r.page;
  const uint64_t* cells = page.cells(r.y);
  Row& meta = page.row(r.y);
  // A wide character cut by either edge goes whole.
  if (((cells[x0] | cells[x1 - 1]) & cell::kWidthMask) != 0) {
    fix_wide_edges(r, x0);
    fix_wide_edges(r, static_cast<uint16_t>(x1 - 1));
  }
  page.clear_cells(r.y, x0, x1, blank_word(page));
  if (x1 == st_.cols) meta.set_wrap(false);
  // As touch(y), with the row at hand.
  meta.dirty = true;
  if (dirty_ == Dirty::kClean) dirty_ = Dirty::kPartial;
}

void Terminal::erase_cells(uint16_t y, uint16_t x0, uint16_t x1, bool selective) {
  Screen& s = screen();
  // Protected cells survive a selective erase, and any erase under ISO
  // protection (SPA).
  if (!selective && s.protection != Protection::kIso) {
    clear_row_range(s.active_row(y), x0, x1);
    return;
  }
  RowRef r = s.active_row(y);
  if (!r) return;
  x1 = std::min(x1, st_.cols);
  for (uint16_t x = x0; x < x1; ++x) {
    if (cell::is_protected(r.cells()[x])) continue;
    fix_wide_edges(y, x);
    r.page->set_cell(r.y, x, selective ? 0 : blank_word(*r.page));
  }
  touch(y);
}

void Terminal::copy_row(uint16_t dst, uint16_t src, uint16_t x0, uint16_t x1) {
  Screen& s = screen();
  RowRef d = s.active_row(dst);
  RowRef sr = s.active_row(src);
  if (x0 >= x1) return;
  // A region edge may cut a wide character in two, on either row: the halves
  // left behind become blanks.
  fix_wide_edges(dst, x0);
  fix_wide_edges(dst, static_cast<uint16_t>(x1 - 1));
  const size_t before = d.page->memory_bytes();
  for (uint16_t x = x0; x < x1; ++x) d.page->copy_cell_from(d.y, x, *sr.page, sr.y, x);
  s.grew(*d.page, before);
  if (cell::width(d.cells()[x0]) == cell::kSpacerTail) d.page->set_cell(d.y, x0, 0);
  if (cell::width(d.cells()[x1 - 1]) == cell::kWide) d.page->set_cell(d.y, static_cast<uint16_t>(x1 - 1), 0);
  if (x1 < st_.cols && cell::width(d.cells()[x1 - 1]) == cell::kSpacerHead) d.page->set_cell(d.y, static_cast<uint16_t>(x1 - 1), 0);
  touch(dst);
}

void Terminal::scroll_up(uint16_t n, bool to_history) {
  Screen& s = screen();
  const uint16_t top = st_.scroll_top, bottom = st_.scroll_bottom;
  n = std::min<uint16_t>(n, static_cast<uint16_t>(bottom - top + 1));
  if (n == 0) return;
  last_valid_ = false;
  const bool full = full_width_region();
  if (to_history && full && top == 0 && bottom == st_.rows - 1 && !alt_active_) {
    // The common case: rows move to history, the new rows take the pen's
    // background.
    for (uint16_t i = 0; i < n; ++i) s.push_row();
    if (blank_word(*s.active_row(0).page) != 0)
      for (uint16_t y = static_cast<uint16_t>(st_.rows - n); y < st_.rows; ++y) clear_row_range(y, 0, st_.cols);
    touch_all();
    return;
  }
  if (full) {
    // Rotate rows within the region; rows in one page swap in place.
    for (uint16_t y = top; y + n <= bottom; ++y) {
      RowRef a = s.active_row(y), b = s.active_row(static_cast<uint16_t>(y + n));
      if (a.page == b.page) {
        a.page->swap_rows(a.y, b.y);
      } else {
        a.page->clear_row(a.y);
        copy_row(y, static_cast<uint16_t>(y + n), 0, st_.cols);
        a.meta().flags = (a.meta().flags & ~(Row::kWrap | Row::kWrapContinuation | Row::kPromptMask)) |
                         (b.meta().flags & (Row::kWrap | Row::kWrapContinuation | Row::kPromptMask));
      }
    }
    for (uint16_t y = static_cast<uint16_t>(bottom - n + 1); y <= bottom; ++y) {
      RowRef r = s.active_row(y);
      r.page->clear_row(r.y);
      clear_row_range(y, 0, st_.cols);
    }
  } else {
    const uint16_t l = st_.scroll_left, rgt = static_cast<uint16_t>(st_.scroll_right + 1);
    for (uint16_t y = top; y + n <= bottom; ++y) copy_row(y, static_cast<uint16_t>(y + n), l, rgt);
    for (uint16_t y = static_cast<uint16_t>(bottom - n + 1); y <= bottom; ++y) clear_row_range(y, l, rgt);
  }
  touch_all();
}

void Terminal::scroll_down(uint16_t n) {
  Screen& s = screen();
  const uint16_t top = st_.scroll_top, bottom = st_.scroll_bottom;
  n = std::min<uint16_t>(n, static_cast<uint16_t>(bottom - top + 1));
  if (n == 0) return;
  last_valid_ = false;
  const bool full = full_width_region();
  const uint16_t l = full ? 0 : st_.scroll_left;
  const uint16_t r = full ? st_.cols : static_cast<uint16_t>(st_.scroll_right + 1);
  for (int y = bottom; y - n >= top; --y) {
    RowRef a = s.active_row(static_cast<uint16_t>(y)), b = s.active_row(static_cast<uint16_t>(y - n));
    if (full && a.page == b.page) {
      a.page->swap_rows(a.y, b.y);
    } else {
      if (full) a.page->clear_row(a.y);
      copy_row(static_cast<uint16_t>(y), static_cast<uint16_t>(y - n), l, r);
      if (full) a.meta().flags = b.meta().flags & (Row::kWrap | Row::kWrapContinuation | Row::kPromptMask);
    }
  }
  for (uint16_t y = top; y < top + n; ++y) {
    if (full) {
      RowRef row = s.active_row(y);
      row.page->clear_row(row.y);
    }
    clear_row_range(y, l, r);
  }
  for (uint16_t y = top; y <= bottom; ++y)
    if (RowRef row = s.active_row(y)) s.active_row(y).page->refresh_marks(row.y);
  touch_all();
}

void Terminal::insert_lines(uint16_t n) {
  Screen& s = screen();
  if (s.cursor.y < st_.scroll_top || s.cursor.y > st_.scroll_bottom) return;
  if (st_.mode(Mode::kLeftRightMargins) && (s.cursor.x < st_.scroll_left || s.cursor.x > st_.scroll_right)) return;
  uint16_t saved_top = st_.scroll_top;
  st_.scroll_top = s.cursor.y;
  scroll_down(n);
  st_.scroll_top = saved_top;
  s.cursor.x = st_.mode(Mode::kLeftRightMargins) ? st_.scroll_left : 0;
  s.cursor.pending_wrap = false;
}

void Terminal::delete_lines(uint16_t n) {
  Screen& s = screen();
  if (s.cursor.y < st_.scroll_top || s.cursor.y > st_.scroll_bottom) return;
  if (st_.mode(Mode::kLeftRightMargins) && (s.cursor.x < st_.scroll_left || s.cursor.x > st_.scroll_right)) return;
  uint16_t saved_top = st_.scroll_top;
  st_.scroll_top = s.cursor.y;
  scroll_up(n, false);  // deleted lines never go to history
  st_.scroll_top = saved_top;
  screen().cursor.x = st_.mode(Mode::kLeftRightMargins) ? st_.scroll_left : 0;
  screen().cursor.pending_wrap = false;
}

// Shifting cells carries wide characters whole. A wide character that is
// cut (by the cursor standing on its right half, or by the region's right
// edge) or whose halves would be parted by the shift loses both halves.
void Terminal::insert_chars(uint16_t n) {
  Screen& s = screen();
  const uint16_t right = shift_end();
  const uint16_t x = s.cursor.x;
  if (x >= right) return;
  RowRef r = s.active_row(s.cursor.y);
  n = static_cast<uint16_t>(std::min<int>(n, right - x));
  cut_wide_at_edges(r, x, right);
  r.page->shift_cells(r.y, x, right, n);
  // A wide character pushed against the edge lost its right half.
  if (cell::width(r.cells()[right - 1]) == cell::kWide) r.page->set_cell(r.y, static_cast<uint16_t>(right - 1), 0);
  r.page->clear_cells(r.y, x, static_cast<uint16_t>(x + n), blank_word(*r.page));
  s.cursor.pending_wrap = false;
  touch(s.cursor.y);
}

void Terminal::delete_chars(uint16_t n) {
  Screen& s = screen();
  const uint16_t right = shift_end();
  const uint16_t x = s.cursor.x;
  if (x >= right) return;
  RowRef r = s.active_row(s.cursor.y);
  n = static_cast<uint16_t>(std::min<int>(n, right - x));
  cut_wide_at_edges(r, x, right);
  // The first cell kept must not be the right half of a deleted character.
  if (x + n < right && cell::width(r.cells()[x + n]) == cell::kSpacerTail) split_wide(r, static_cast<uint16_t>(x + n));
  r.page->shift_cells(r.y, x, right, -static_cast<int>(n));
  r.page->clear_cells(r.y, static_cast<uint16_t>(right - n), right, blank_word(*r.page));
  s.cursor.pending_wrap = false;
  touch(s.cursor.y);
}

uint16_t Terminal::shift_end() const {
  if (!st_.mode(Mode::kLeftRightMargins)) return st_.cols;
  // Outside the left and right margins there is no region to shift in, as
  // on xterm: the row is left as it is (0 stops the shift at once).
  const uint16_t x = screen().cursor.x;
  if (x < st_.scroll_left || x > st_.scroll_right) return 0;
  return static_cast<uint16_t>(st_.scroll_right + 1);
}

void Terminal::cut_wide_at_edges(RowRef r, uint16_t x0, uint16_t x1) {
  const uint64_t* c = r.cells();
  if (cell::width(c[x0]) == cell::kSpacerTail) split_wide(r, x0);
  // A wide character across the right edge, or a spacer head, which only
  // means something in the last column of a wrapped row.
  const uint8_t last = cell::width(c[x1 - 1]);
  if (last == cell::kWide || last == cell::kSpacerHead) split_wide(r, static_cast<uint16_t>(x1 - 1));
}

void Terminal::erase_chars(uint16_t n) {
  Screen& s = screen();
  erase_cells(s.cursor.y, s.cursor.x, static_cast<uint16_t>(std::min<int>(s.cursor.x + n, st_.cols)), false);
}

void Terminal::erase_line(uint16_t mode, bool selective) {
  Screen& s = screen();
  switch (mode) {
    case 0:
      if (!s.cursor.pending_wrap) erase_cells(s.cursor.y, s.cursor.x, st_.cols, selective);
      break;
    case 1:
      erase_cells(s.cursor.y, 0, static_cast<uint16_t>(s.cursor.x + 1), selective);
      break;
    case 2:
      erase_cells(s.cursor.y, 0, st_.cols, selective);
      break;
    default:
      return;
  }
}

void Terminal::erase_display(uint16_t mode, bool selective) {
  Screen& s = screen();
  switch (mode) {
    case 0:
      if (!s.cursor.pending_wrap) erase_cells(s.cursor.y, s.cursor.x, st_.cols, selective);
      for (uint16_t y = static_cast<uint16_t>(s.cursor.y + 1); y < st_.rows; ++y) erase_cells(y, 0, st_.cols, selective);
      break;
    case 1:
      for (uint16_t y = 0; y < s.cursor.y; ++y) erase_cells(y, 0, st_.cols, selective);
      erase_cells(s.cursor.y, 0, static_cast<uint16_t>(s.cursor.x + 1), selective);
      break;
    case 2:
      for (uint16_t y = 0; y < st_.rows; ++y) {
        erase_cells(y, 0, st_.cols, selective);
        if (!selective) {
          RowRef r = s.active_row(y);
          r.meta().flags &= ~(Row::kWrap | Row::kWrapContinuation | Row::kPromptMask);
        }
      }
      break;
    case 3:
      s.clear_history();
      break;
    default:
      return;
  }
  touch_all();
}

void Terminal::tab_forward(uint16_t n) {
  Screen& s = screen();
  const int right = right_limit(s.cursor.x);
  while (n-- > 0 && s.cursor.x < right) {
    ++s.cursor.x;
    while (s.cursor.x < right && !st_.tabstops[s.cursor.x]) ++s.cursor.x;
  }
}

void Terminal::tab_backward(uint16_t n) {
  Screen& s = screen();
  // Only origin mode keeps CBT within the left margin, as in xterm.
  const uint16_t left = st_.mode(Mode::kOrigin) && st_.mode(Mode::kLeftRightMargins) ? st_.scroll_left : 0;
  s.cursor.pending_wrap = false;
  while (n-- > 0 && s.cursor.x > left) {
    --s.cursor.x;
    while (s.cursor.x > left && !st_.tabstops[s.cursor.x]) --s.cursor.x;
  }
}

void Terminal::save_cursor() {
  Screen& s = screen();
  SavedCursor sc;
  sc.x = s.cursor.x;
  sc.y = s.cursor.y;
  sc.pen = s.cursor.pen;
  sc.protected_ = s.cursor.protected_;
  sc.pending_wrap = s.cursor.pending_wrap;
  sc.origin = st_.mode(Mode::kOrigin);
  sc.charset = s.charset;
  s.saved = sc;
}

void Terminal::restore_cursor() {
  Screen& s = screen();
  SavedCursor sc = s.saved.value_or(SavedCursor{});
  set_cursor(sc.x, sc.y);
  s.cursor.pen = sc.pen;
  s.cursor.protected_ = sc.protected_;
  s.cursor.pending_wrap = sc.pending_wrap && s.cursor.x == st_.cols - 1;
  st_.set_mode(Mode::kOrigin, sc.origin);
  s.charset = sc.charset;
}

void Terminal::decaln() {
  Screen& s = screen();
  st_.scroll_top = 0;
  st_.scroll_bottom = static_cast<uint16_t>(st_.rows - 1);
  st_.scroll_left = 0;
  st_.scroll_right = static_cast<uint16_t>(st_.cols - 1);
  st_.set_mode(Mode::kOrigin, false);
  for (uint16_t y = 0; y < st_.rows; ++y) {
    RowRef r = s.active_row(y);
    r.page->clear_row(r.y);
    for (uint16_t x = 0; x < st_.cols; ++x) r.page->set_cell(r.y, x, cell::make('E'));
  }
  set_cursor(0, 0);
  touch_all();
}

// ---------------------------------------------------------------------------
// Escape sequences

void Terminal::esc_dispatch(Intermediates in, uint8_t f) {
  Screen& s = screen();
  last_valid_ = false;
  if (in.empty()) {
    switch (f) {
      case esc::kDecsc: save_cursor(); break;
      case esc::kDecrc: restore_cursor(); break;
      case esc::kDecid: reply(kDaReply); break;
      case esc::kInd: index(); break;
      case esc::kNel: index(); carriage_return(); break;
      case esc::kHts: st_.tabstops[s.cursor.x] = true; break;
      case esc::kRi: reverse_index(); break;
      case esc::kRis: full_reset(); break;
      case esc::kDeckpam: st_.set_mode(Mode::kKeypad, true); break;
      case esc::kDeckpnm: st_.set_mode(Mode::kKeypad, false); break;
      case esc::kSs2: s.charset.single_shift = 2; break;
      case esc::kSs3: s.charset.single_shift = 3; break;
      case esc::kLs2: s.charset.gl = 2; break;
      case esc::kLs3: s.charset.gl = 3; break;
      case esc::kLs1r: s.charset.gr = 1; break;
      case esc::kLs2r: s.charset.gr = 2; break;
      case esc::kLs3r: s.charset.gr = 3; break;
      case esc::kSpa: s.cursor.protected_ = true; s.protection = Protection::kIso; break;
      case esc::kEpa: s.cursor.protected_ = false; break;
      default: break;
    }
    return;
  }
  if (in.size() == 1) {
    char i = in.view()[0];
    if (i == esc::kDecalnIntermediate && f == esc::kDecaln) {
      decaln();
      return;
    }
    int slot = i == esc::kScsG0 ? 0 : i == esc::kScsG1 ? 1 : i == esc::kScsG2 ? 2 : i == esc::kScsG3 ? 3 : -1;
    if (slot >= 0) {
      Charset cs = f == esc::kScsDecSpecial ? Charset::kDecSpecial
                   : f == esc::kScsBritish  ? Charset::kBritish
                   : f == esc::kScsAscii    ? Charset::kAscii
                                            : Charset::kInitial;
      if (f == esc::kScsDecSpecial || f == esc::kScsBritish || f == esc::kScsAscii) s.charset.g[slot] = cs;
    }
  }
}

// ---------------------------------------------------------------------------
// CSI

// The sequences of full-screen output (motion, erase, colour, one mode of
// one bit) are taken here: each case is a few stores or a tail call, so that
// this function needs no frame of its own. Everything else goes on to
// csi_other.
void Terminal::csi_dispatch(const Params& p, Intermediates in, uint8_t f) {
  last_valid_ = false;
  if (in.empty()) {
    const Cursor& c = screen().cursor;
    const uint16_t n = p.get(0, 1);
    switch (f) {
      case csi::kCuu: set_cursor(c.x, std::max(c.y - n, up_limit(c.y))); return;
      case csi::kCud:
      case csi::kVpr: set_cursor(c.x, std::min(c.y + n, down_limit(c.y))); return;
      case csi::kCuf:
      case csi::kHpr: set_cursor(std::min(c.x + n, right_limit(c.x)), c.y); return;
      case csi::kCub: set_cursor(std::max(c.x - n, left_limit(c.x)), c.y); return;
      case csi::kCha:
      case csi::kHpa: move_to(n - 1, st_.mode(Mode::kOrigin) ? c.y - st_.scroll_top : c.y); return;
      case csi::kCup:
      case csi::kHvp: move_to(p.get(1, 1) - 1, n - 1); return;
      case csi::kEd: erase_display(p.value(0), false); return;
      case csi::kEl: erase_line(p.value(0), false); return;
      case csi::kSgr: sgr(p); return;
      default: break;
    }
  } else if (in.size() == 1 && in.marker() == '?' && p.size() == 1 && (f == csi::kDecset || f == csi::kDecrst)) {
    set_mode(p.value(0), false, f == csi::kDecset);
    return;
  }
  csi_other(p, in, f);
}

void Terminal::csi_other(const Params& p, Intermediates in, uint8_t f) {
  Screen& s = screen();
  Cursor& c = s.cursor;
  const char marker = in.marker();
  const std::string_view iv = in.view();
  if (marker == 0 && iv.empty()) {
    const uint16_t n = p.get(0, 1);
    switch (f) {
      // A cursor waiting to wrap stands past the edge, as in tmux: these
      // find nothing there to shift or erase, and the wait stays (EL 0 and
      // ED 0 leave its row alone too).
      case csi::kIch: if (!c.pending_wrap) insert_chars(n); return;
      // CNL and CPL are CUD and CUU that end at the line's start.
      case csi::kCnl: set_cursor(c.x, std::min(c.y + n, down_limit(c.y))); carriage_return(); return;
      case csi::kCpl: set_cursor(c.x, std::max(c.y - n, up_limit(c.y))); carriage_return(); return;
      case csi::kCht: tab_forward(n); return;
      case csi::kIl: insert_lines(n); return;
      case csi::kDl: delete_lines(n); return;
      case csi::kDch: if (!c.pending_wrap) delete_chars(n); return;
      case csi::kSu: scroll_up(n); return;
      case csi::kSd: if (p.size() <= 1) scroll_down(n); return;
      case csi::kEch: if (!c.pending_wrap) erase_chars(n); return;
      case csi::kCbt: tab_backward(n); return;
      case csi::kRep:
        if (st_.previous_char != 0xFFFFFFFF) {
          char32_t cp = st_.previous_char;
          for (uint16_t i = 0; i < n; ++i) print(cp);
        }
        return;
      case csi::kDa:
        if (p.value(0) == 0) reply(kDaReply);
        return;
      case csi::kVpa: move_to(st_.mode(Mode::kOrigin) ? c.x - (st_.mode(Mode::kLeftRightMargins) ? st_.scroll_left : 0) : c.x, n - 1); return;
      case csi::kTbc:
        if (p.value(0) == kTbcHere) st_.tabstops[c.x] = false;
        else if (p.value(0) == kTbcAll) std::fill(st_.tabstops.begin(), st_.tabstops.end(), false);
        return;
      case csi::kSm:
      case csi::kRm:
        for (size_t i = 0; i < p.size(); ++i) set_mode(p.value(i), true, f == csi::kSm);
        return;
      case csi::kDsr: dsr(p, false); return;
      case csi::kDecstbm: {
        uint16_t top = p.get(0, 1), bottom = p.get(1, st_.rows);
        bottom = std::min(bottom, st_.rows);
        if (top < bottom) {
          st_.scroll_top = static_cast<uint16_t>(top - 1);
          st_.scroll_bottom = static_cast<uint16_t>(bottom - 1);
          move_to(0, 0);
        }
        return;
      }
      case csi::kDecslrm:
        if (st_.mode(Mode::kLeftRightMargins)) {
          uint16_t left = p.get(0, 1), right = p.get(1, st_.cols);
          right = std::min(right, st_.cols);
          if (left < right) {
            st_.scroll_left = static_cast<uint16_t>(left - 1);
            st_.scroll_right = static_cast<uint16_t>(right - 1);
            move_to(0, 0);
          }
        } else {
          save_cursor();  // SCOSC
        }
        return;
      case csi::kXtwinops: window_op(p); return;
      case csi::kScorc: if (p.empty()) restore_cursor(); return;
      default: return;
    }
  }
  if (marker == '?' && iv.size() == 1) {
    switch (f) {
      case csi::kDecset:
      case csi::kDecrst:
        for (size_t i = 0; i < p.size(); ++i) set_mode(p.value(i), false, f == csi::kDecset);
        return;
      case csi::kDecsed: erase_display(p.value(0), true); return;
      case csi::kDecsel: erase_line(p.value(0), true); return;
      case csi::kDecdsr: dsr(p, true); return;
      case csi::kXtsave:
        for (size_t i = 0; i < p.size(); ++i)
          if (auto m = mode_from_number(p.value(i), false))
            st_.saved_modes = (st_.saved_modes & ~mode_bit(*m)) | (st_.modes & mode_bit(*m));
        return;
      case csi::kXtrestore:
        for (size_t i = 0; i < p.size(); ++i)
          if (auto m = mode_from_number(p.value(i), false))
            set_mode(p.value(i), false, (st_.saved_modes & mode_bit(*m)) != 0);
        return;
      case csi::kKittyKeys: kitty_keys(p, '?'); return;
      default: return;
    }
  }
  if (marker == '?' && iv == csi::kDecrqmPrivateIntermediates && f == csi::kDecrqm) return decrqm(p.value(0), false);
  if (marker == 0 && iv == csi::kDecrqmIntermediates && f == csi::kDecrqm) return decrqm(p.value(0), true);
  if (marker == '>' && iv.size() == 1) {
    switch (f) {
      case csi::kDa2: if (p.value(0) == 0) reply(kDa2Reply); return;
      case csi::kXtmodkeys:
        st_.modify_other_keys_2 = p.size() >= 2 && p.value(0) == 4 && p.value(1) == 2;
        return;
      case csi::kXtshiftescape: st_.shift_escape = p.value(0) == 1 ? 2 : 1; return;
      case csi::kXtversion:
        if (p.value(0) == 0) reply(fmt::format(kXtversionReply, product_name()));
        return;
      case csi::kKittyKeys: kitty_keys(p, '>'); return;
      default: return;
    }
  }
  if ((marker == '<' || marker == '=') && iv.size() == 1 && f == csi::kKittyKeys) return kitty_keys(p, marker);
  if (marker == 0 && iv == csi::kDecscusrIntermediates && f == csi::kDecscusr) {
    uint16_t v = p.value(0);
    if (v == 0) {
      st_.cursor_follows_defaults = true;
      s.cursor.shape = static_cast<CursorShape>(st_.default_cursor_shape & 3);
    } else if (v <= 6) {
      st_.cursor_follows_defaults = false;
      s.cursor.shape = v <= 2 ? CursorShape::kBlock : v <= 4 ? CursorShape::kUnderline : CursorShape::kBar;
      st_.set_mode(Mode::kCursorBlink, v % 2 == 1);
    }
    return;
  }
  if (marker == 0 && iv == csi::kDecscaIntermediates && f == csi::kDecsca) {
    uint16_t v = p.value(0);
    if (v == 1) {
      c.protected_ = true;
      s.protection = Protection::kDec;
    } else if (v == 0 || v == 2) {
      c.protected_ = false;
    }
    return;
  }
  if (marker == 0 && iv == csi::kDecsasdIntermediates && f == csi::kDecsasd) {
    uint16_t v = p.value(0);
    if (v <= 1) st_.status_display = static_cast<uint8_t>(v);
    return;
  }
  if (marker == 0 && iv == csi::kDecstrIntermediates && f == csi::kDecstr) return soft_reset();
}

void Terminal::apply_mode(Mode m, bool on) {
  Screen& s = screen();
  switch (m) {
    case Mode::kAltScreen47:
    case Mode::kAltScreen1047:
      st_.set_mode(m, on);
      if (on) enter_alt(false);
      else leave_alt();
      if (!on && m == Mode::kAltScreen1047 && alt_) {
        // 1047 clears the alternate screen as it leaves it.
        for (uint16_t y = 0; y < st_.rows; ++y) {
          RowRef r = alt_->active_row(y);
          r.page->clear_row(r.y);
        }
      }
      break;
    case Mode::kAltScreen1049:
      st_.set_mode(m, on);
      if (on) {
        save_cursor();
        enter_alt(true);
      } else {
        leave_alt();
        restore_cursor();
      }
      break;
    case Mode::kSaveCursor1048:
      if (on) save_cursor();
      else restore_cursor();
      break;
    case Mode::kOrigin:
      st_.set_mode(m, on);
      move_to(0, 0);
      break;
    case Mode::kLeftRightMargins:
      st_.set_mode(m, on);
      if (!on) {
        st_.scroll_left = 0;
        st_.scroll_right = static_cast<uint16_t>(st_.cols - 1);
        if (s.cursor.x != st_.cols - 1) s.cursor.pending_wrap = false;
      }
      break;
    case Mode::kDec3: {
      // DECCOLM: the screen is cleared and the cursor homed (the width stays
      // what the pseudo-terminal says).
      st_.set_mode(m, on);
      st_.scroll_top = 0;
      st_.scroll_bottom = static_cast<uint16_t>(st_.rows - 1);
      erase_display(2, false);
      set_cursor(0, 0);
      break;
    }
    case Mode::kX10Mouse:
    case Mode::kMouseButton:
    case Mode::kMouseButtonMotion:
    case Mode::kMouseAnyMotion: {
      st_.set_mode(m, on);
      uint8_t v = m == Mode::kX10Mouse ? 1 : m == Mode::kMouseButton ? 2 : m == Mode::kMouseButtonMotion ? 3 : 4;
      st_.mouse_event = on ? v : 0;
      break;
    }
    case Mode::kMouseUtf8:
    case Mode::kMouseSgr:
    case Mode::kMouseUrxvt:
    case Mode::kMouseSgrPixels: {
      st_.set_mode(m, on);
      uint8_t v = m == Mode::kMouseUtf8 ? 1 : m == Mode::kMouseSgr ? 2 : m == Mode::kMouseUrxvt ? 3 : 4;
      st_.mouse_format = on ? v : 0;
      break;
    }
    case Mode::kDec5:
      st_.set_mode(m, on);
      touch_all();
      break;
    case Mode::kInBandResize:
      st_.set_mode(m, on);
      if (on) reply(in_band_size_reply(st_));
      break;
    default:
      st_.set_mode(m, on);
      break;
  }
  (void)s;
}

void Terminal::enter_alt(bool clear) {
  if (alt_active_) {
    if (clear) erase_display(2, false);
    return;
  }
  if (!alt_) alt_ = Screen::blank(st_.cols, st_.rows, kNoLimit, 0);
  Cursor cur = primary_->cursor;
  alt_->cursor.x = cur.x;
  alt_->cursor.y = cur.y;
  alt_->cursor.pen = cur.pen;
  alt_->cursor.shape = cur.shape;
  alt_->cursor.pending_wrap = false;
  alt_->charset = primary_->charset;
  alt_active_ = true;
  if (clear) {
    for (uint16_t y = 0; y < st_.rows; ++y) clear_row_range(y, 0, st_.cols);
  }
  last_valid_ = false;
  touch_all();
}

void Terminal::leave_alt() {
  if (!alt_active_) return;
  Cursor cur = alt_->cursor;
  alt_active_ = false;
  primary_->cursor.x = cur.x;
  primary_->cursor.y = cur.y;
  primary_->cursor.pending_wrap = false;
  primary_->cursor.pen = cur.pen;
  last_valid_ = false;
  touch_all();
}

void Terminal::sgr(const Params& p) {
  Style& st = screen().cursor.pen;
  if (p.empty()) {
    st = Style{};
    return;
  }
  // Colon groups are rare: without them every group is one value.
  const bool subs = p.has_subs();
  // The values are read through a local view: the pen's byte stores could
  // alias the parameters' count, which `value` would then load again.
  const std::span<const uint16_t> values = p.values();
  const size_t n = values.size();
  auto at = [&](size_t k) -> uint16_t { return k < n ? values[k] : 0; };
  auto ext_color = [&](size_t i, size_t end, Color& out) __attribute__((always_inline)) -> size_t {
    // Returns the index after the colour; handles both 38;5;n / 38;2;r;g;b
    // and the colon forms (with or without the colour-space id). A colon
    // form is its group alone: a short one sets nothing rather than taking
    // values of the next parameter.
    const bool colon = subs && p.is_sub(i + 1);
    const size_t j = i + 1;
    const size_t limit = colon ? end : n;
    switch (at(j)) {
      case 5:
        if (j + 1 < limit) out = Color::palette(static_cast<uint8_t>(at(j + 1) & 0xFF));
        return colon ? end : j + 2;
      case 2: {
        size_t first = j + 1;
        if (colon && end - first >= 4) first += 1;  // skip the colour-space id
        if (first + 2 < limit)
          out = Color::rgb(static_cast<uint8_t>(values[first]), static_cast<uint8_t>(values[first + 1]),
                           static_cast<uint8_t>(values[first + 2]));
        return colon ? end : first + 3;
      }
      default:
        return colon ? end : j + 1;
    }
  };
  size_t i = 0;
  while (i < n) {
    size_t end = subs ? p.group_end(i) : i + 1;
    uint16_t v = values[i];
    size_t next = end;
    switch (v) {
      case 0: st = Style{}; break;
      case 1: st.set(Style::kBold, true); break;
      case 2: st.set(Style::kFaint, true); break;
      case 3: st.set(Style::kItalic, true); break;
      case 4:
        st.set_underline(end > i + 1 ? static_cast<uint8_t>(std::min<uint16_t>(at(i + 1), 5)) : static_cast<uint8_t>(Style::kSingle));
        break;
      case 5:
      case 6: st.set(Style::kBlink, true); break;
      case 7: st.set(Style::kInverse, true); break;
      case 8: st.set(Style::kInvisible, true); break;
      case 9: st.set(Style::kStrikethrough, true); break;
      case 21: st.set_underline(Style::kDouble); break;
      case 22: st.set(Style::kBold, false); st.set(Style::kFaint, false); break;
      case 23: st.set(Style::kItalic, false); break;
      case 24: st.set_underline(Style::kNoUnderline); break;
      case 25: st.set(Style::kBlink, false); break;
      case 27: st.set(Style::kInverse, false); break;
      case 28: st.set(Style::kInvisible, false); break;
      case 29: st.set(Style::kStrikethrough, false); break;
      case 38: next = ext_color(i, end, st.fg); break;
      case 39: st.fg = {}; break;
      case 48: next = ext_color(i, end, st.bg); break;
      case 49: st.bg = {}; break;
      case 53: st.set(Style::kOverline, true); break;
      case 55: st.set(Style::kOverline, false); break;
      case 58: next = ext_color(i, end, st.underline_color); break;
      case 59: st.underline_color = {}; break;
      default:
        if (v >= 30 && v <= 37) st.fg = Color::palette(static_cast<uint8_t>(v - 30));
        else if (v >= 40 && v <= 47) st.bg = Color::palette(static_cast<uint8_t>(v - 40));
        else if (v >= 90 && v <= 97) st.fg = Color::palette(static_cast<uint8_t>(v - 90 + 8));
        else if (v >= 100 && v <= 107) st.bg = Color::palette(static_cast<uint8_t>(v - 100 + 8));
        break;
    }
    i = std::max(next, i + 1);
  }
}

void Terminal::dsr(const Params& p, bool priv) {
  const Screen& s = screen();
  const uint16_t what = p.value(0);
  if (what == kDsrCursor) {
    int y = s.cursor.y + 1, x = s.cursor.x + 1;
    if (st_.mode(Mode::kOrigin)) {
      y -= st_.scroll_top;
      if (st_.mode(Mode::kLeftRightMargins)) x -= st_.scroll_left;
    }
    reply(priv ? fmt::format(kDecxcprReply, y, x) : fmt::format(kCprReply, y, x));
    return;
  }
  // Every other DSR, the colour scheme query (996) among them, goes
  // unanswered.
  if (!priv) {
    if (what == kDsrStatus) reply(kDsrOkReply);
    return;
  }
  switch (what) {
    case kDecdsrPrinter: reply(kPrinterReply); break;
    case kDecdsrUdk: reply(kUdkReply); break;
    case kDecdsrKeyboard: reply(kKeyboardReply); break;
    case kDecdsrLocator: reply(kLocatorReply); break;
    case kDecdsrLocatorType: reply(kLocatorTypeReply); break;
    case kDecdsrMacroSpace: reply(kMacroSpaceReply); break;
    case kDecdsrChecksum: reply(fmt::format(kChecksumReply, p.value(1))); break;
    case kDecdsrIntegrity: reply(kIntegrityReply); break;
    case kDecdsrMultiSession: reply(kMultiSessionReply); break;
    default: break;
  }
}

void Terminal::decrqm(uint16_t number, bool ansi) {
  int v = kDecrpmUnknown;
  if (auto m = mode_from_number(number, ansi)) {
    bool on = st_.mode(*m);
    // The alternate screens report whether one is shown, whichever mode
    // showed it, and 1048 whether a cursor is saved, as in xterm.
    if (*m == Mode::kAltScreen47 || *m == Mode::kAltScreen1047 || *m == Mode::kAltScreen1049) on = alt_active_;
    if (*m == Mode::kSaveCursor1048) on = screen().saved.has_value();
    v = on ? kDecrpmSet : kDecrpmReset;
  } else if (const std::span<const uint16_t> reset = ansi ? std::span<const uint16_t>(kAnsiModesAlwaysReset)
                                                            : std::span<const uint16_t>(kDecModesAlwaysReset);
             std::ranges::find(reset, number) != reset.end()) {
    v = kDecrpmAlwaysReset;
  } else if (!ansi && number == kDecanm) {
    v = kDecrpmAlwaysSet;
  }
  reply(fmt::format(kDecrpmReply, ansi ? "" : "?", number, v));
}

void Terminal::window_op(const Params& p) {
  switch (p.value(0)) {
    case kWinopsPixels:
      reply(fmt::format(kWinopsPixelsReply, st_.height_px, st_.width_px));
      break;
    case kWinopsCellPixels:
      if (st_.cols && st_.rows)
        reply(fmt::format(kWinopsCellPixelsReply, st_.height_px / st_.rows, st_.width_px / st_.cols));
      break;
    case kWinopsChars:
      reply(fmt::format(kWinopsCharsReply, st_.rows, st_.cols));
      break;
    case kWinopsPushTitle: push_title(p.value(1)); break;
    case kWinopsPopTitle: pop_title(p.value(1)); break;
    default:
      break;
  }
}

// As in xterm, an entry saved for the icon name alone takes the window
// title of the entry before it (or the current one), so that a later pop of
// both restores what was shown then.
void Terminal::push_title(uint16_t which) {
  std::vector<std::string>& stack = st_.title_stack;
  if (which != kTitlesBoth && which != kTitleIcon && which != kTitleWindow) return;
  std::string saved = which == kTitleIcon && !stack.empty() ? stack.back() : st_.title;
  if (stack.size() >= kMaxSavedTitles) stack.erase(stack.begin());
  stack.push_back(std::move(saved));
}

void Terminal::pop_title(uint16_t which) {
  std::vector<std::string>& stack = st_.title_stack;
  if (stack.empty() || (which != kTitlesBoth && which != kTitleIcon && which != kTitleWindow)) return;
  std::string saved = std::move(stack.back());
  stack.pop_back();
  if (which == kTitleIcon) return;
  st_.title = std::move(saved);
  if (on_title_) on_title_();
}

void Terminal::kitty_keys(const Params& p, char marker) {
  KittyKeyboard& k = screen().kitty;
  switch (marker) {
    case '?':
      reply(fmt::format(kKittyFlagsReply, k.current()));
      break;
    case '>':
      k.index = static_cast<uint8_t>((k.index + 1) % 8);
      k.flags[k.index] = static_cast<uint8_t>(p.value(0) & 0x1F);
      break;
    case '<': {
      uint16_t n = p.get(0, 1);
      for (uint16_t i = 0; i < n && i < 8; ++i) {
        k.flags[k.index] = 0;
        k.index = static_cast<uint8_t>((k.index + 7) % 8);
      }
      break;
    }
    case '=': {
      uint8_t f = static_cast<uint8_t>(p.value(0) & 0x1F);
      uint16_t how = p.get(1, 1);
      if (how == 1) k.flags[k.index] = f;
      else if (how == 2) k.flags[k.index] |= f;
      else if (how == 3) k.flags[k.index] &= static_cast<uint8_t>(~f);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// OSC

void Terminal::osc_dispatch(std::string_view payload, uint8_t term) {
  last_valid_ = false;
  size_t semi = payload.find(';');
  auto num = to_uint(payload.substr(0, semi));
  if (!num) return;
  std::string_view body = semi == std::string_view::npos ? std::string_view{} : payload.substr(semi + 1);
  switch (*num) {
    case osc::kIconAndTitle:
    case osc::kTitle:
      st_.title.assign(body);
      if (on_title_) on_title_();
      break;
    case osc::kPalette: osc_palette(body, term); break;
    case osc::kCwd:
      st_.pwd.assign(body);
      if (on_pwd_) on_pwd_();
      break;
    case osc::kHyperlink: osc_hyperlink(body); break;
    case osc::kForeground:
    case osc::kBackground:
    case osc::kCursorColor: {
      // Several colours may follow one another: OSC 10;fg;bg;cursor.
      int which = static_cast<int>(*num);
      for (std::string_view spec : split(body, ';')) {
        if (which > int(osc::kCursorColor)) break;
        osc_color(which++, spec, term);
      }
      break;
    }
    case osc::kPointerShape:
      if (auto i = pointer_shape_index(body)) st_.pointer_shape = *i;
      break;
    case osc::kResetPalette:
      if (body.empty()) {
        st_.palette.reset_all();
      } else {
        for (std::string_view v : split(body, ';'))
          if (auto i = to_uint(v); i && *i < 256) st_.palette.reset(static_cast<uint8_t>(*i));
      }
      touch_all();
      break;
    case osc::kResetForeground: st_.foreground.override_.reset(); break;
    case osc::kResetBackground: st_.background.override_.reset(); touch_all(); break;
    case osc::kResetCursorColor: st_.cursor_color.override_.reset(); break;
    case osc::kSemanticPrompt: osc_semantic(body); break;
    default: break;
  }
}

void Terminal::osc_color(int which, std::string_view spec, uint8_t term) {
  DynamicColor& dc = which == int(osc::kForeground)   ? st_.foreground
                     : which == int(osc::kBackground) ? st_.background
                                                      : st_.cursor_color;
  if (spec == "?") {
    std::optional<Rgb> c = dc.effective();
    if (!c && which == int(osc::kForeground)) c = Rgb{255, 255, 255};
    if (!c && which == int(osc::kBackground)) c = Rgb{0, 0, 0};
    if (!c) c = st_.foreground.effective().value_or(Rgb{255, 255, 255});
    reply(fmt::format(kOscColorReply, which, color_reply(*c), osc_terminator(term)));
    return;
  }
  if (auto c = parse_color(spec)) {
    dc.override_ = *c;
    touch_all();
  }
}

void Terminal::osc_palette(std::string_view body, uint8_t term) {
  auto parts = split(body, ';');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    auto idx = to_uint(parts[i]);
    if (!idx || *idx > 255) continue;
    if (parts[i + 1] == "?") {
      reply(fmt::format(kOscPaletteReply, *idx, color_reply(st_.palette.current[*idx]), osc_terminator(term)));
    } else if (auto c = parse_color(parts[i + 1])) {
      st_.palette.set(static_cast<uint8_t>(*idx), *c);
    }
  }
  touch_all();
}

void Terminal::osc_hyperlink(std::string_view body) {
  Cursor& c = screen().cursor;
  size_t semi = body.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view params = body.substr(0, semi);
  std::string_view uri = body.substr(semi + 1);
  if (uri.empty()) {
    c.hyperlink.reset();
    return;
  }
  Hyperlink h;
  h.uri.assign(uri);
  for (std::string_view kv : split(params, ':')) {
    if (kv.starts_with("id=") && kv.size() > 3) {
      h.explicit_id = true;
      h.id.assign(kv.substr(3));
    }
  }
  if (!h.explicit_id) h.number = c.next_hyperlink_number++;
  c.hyperlink = std::move(h);
}

void Terminal::osc_semantic(std::string_view body) {
  Screen& s = screen();
  auto parts = split(body, ';');
  if (parts.empty() || parts[0].empty()) return;
  const char kind = parts[0][0];
  auto row = s.active_row(s.cursor.y);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view kv = parts[i];
    if (kv == "redraw=1") st_.prompt_redraw = 0;
    else if (kv == "redraw=0") st_.prompt_redraw = 1;
    else if (kv == "redraw=last") st_.prompt_redraw = 2;
    else if (kind == 'A' && kv.starts_with("click_events=")) {
      if (kv == "click_events=1") s.prompt_click = {PromptClick::kClickEvents, 0};
      else if (kv == "click_events=2") s.prompt_click = {PromptClick::kClickEvents, 1};
    } else if (kind == 'A' && kv.starts_with("cl=")) {
      std::string_view v = kv.substr(3);
      int n = v == "line" ? 0 : v == "m" ? 1 : v == "v" ? 2 : v == "w" ? 3 : -1;
      if (n >= 0) s.prompt_click = {PromptClick::kCl, static_cast<uint8_t>(n)};
    }
  }
  switch (kind) {
    case 'A':
    case 'N':
    case 'P': {
      bool secondary = false;
      for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i] == "k=s" || parts[i] == "k=c") secondary = true;
      if (row) row.meta().set_semantic_prompt(secondary ? 2 : 1);
      s.cursor.semantic = cell::kPrompt;
      s.cursor.line_bound_input = false;
      s.prompt_seen = true;
      break;
    }
    case 'B':
      s.cursor.semantic = cell::kInput;
      s.cursor.line_bound_input = false;
      break;
    case 'I':
      s.cursor.semantic = cell::kInput;
      s.cursor.line_bound_input = true;
      break;
    case 'C':
    case 'D':
      s.cursor.semantic = cell::kOutput;
      s.cursor.line_bound_input = false;
      break;
    default:
      break;
  }
}

void Terminal::dcs_hook(const Params& p, Intermediates in, uint8_t f) {
  in_decrqss_ = in == dcs::kDecrqssIntermediates && f == dcs::kDecrqss && p.empty();
  dcs_data_.clear();
}

void Terminal::dcs_put(std::string_view bytes) {
  if (!in_decrqss_) return;
  if (dcs_data_.size() + bytes.size() > dcs::kMaxDecrqssRequest) {
    // Too long for any request: answered as invalid, without keeping it.
    dcs_data_.assign(dcs::kMaxDecrqssRequest + 1, '\0');
    return;
  }
  dcs_data_.append(bytes);
}

void Terminal::dcs_unhook() {
  if (!in_decrqss_) return;
  in_decrqss_ = false;
  if (!parser_.string_cancelled()) decrqss(dcs_data_);
  dcs_data_.clear();
}

void Terminal::decrqss(std::string_view request) {
  const Screen& s = screen();
  std::string setting;
  if (request == dcs::kSgr) {
    // The SGR sequence that sets the pen, without its introducer.
    setting = sgr_for(s.cursor.pen).substr(2);
  } else if (request == dcs::kDecstbm) {
    setting = fmt::format("{};{}r", st_.scroll_top + 1, st_.scroll_bottom + 1);
  } else if (request == dcs::kDecslrm) {
    setting = fmt::format("{};{}s", st_.scroll_left + 1, st_.scroll_right + 1);
  } else if (request == dcs::kDecscusr) {
    // 1 a blinking block, 3 an underline, 5 a bar; one more when steady.
    const int shape = s.cursor.shape == CursorShape::kUnderline ? 3 : s.cursor.shape == CursorShape::kBar ? 5 : 1;
    setting = fmt::format("{} q", shape + (st_.mode(Mode::kCursorBlink) ? 0 : 1));
  } else if (request == dcs::kDecsca) {
    setting = fmt::format("{}\"q", s.cursor.protected_ ? 1 : 0);
  } else if (request == dcs::kDecscl) {
    setting = kDecsclSetting;
  } else {
    reply(kDecrqssInvalid);
    return;
  }
  reply(fmt::format(kDecrqssReply, setting));
}

// ---------------------------------------------------------------------------
// Resets

void Terminal::soft_reset() {
  Screen& s = screen();
  st_.set_mode(Mode::kInsert, false);
  st_.set_mode(Mode::kOrigin, false);
  st_.set_mode(Mode::kAutoWrap, true);
  st_.set_mode(Mode::kCursorVisible, true);
  st_.set_mode(Mode::kCursorKeys, false);
  st_.set_mode(Mode::kKeypad, false);
  st_.set_mode(Mode::kLeftRightMargins, false);
  st_.scroll_top = 0;
  st_.scroll_bottom = static_cast<uint16_t>(st_.rows - 1);
  st_.scroll_left = 0;
  st_.scroll_right = static_cast<uint16_t>(st_.cols - 1);
  s.cursor.pen = Style{};
  s.cursor.protected_ = false;
  s.cursor.pending_wrap = false;
  s.protection = Protection::kOff;
  s.charset = CharsetState{};
  s.saved.reset();
  st_.status_display = 0;
}

void Terminal::full_reset() {
  const uint64_t bytes = st_.scrollback_bytes, lines = st_.scrollback_lines;
  const uint32_t wpx = st_.width_px, hpx = st_.height_px;
  const uint16_t cols = st_.cols, rows = st_.rows;
  TerminalState fresh;
  fresh.cols = cols;
  fresh.rows = rows;
  fresh.width_px = wpx;
  fresh.height_px = hpx;
  fresh.scroll_bottom = static_cast<uint16_t>(rows - 1);
  fresh.scroll_right = static_cast<uint16_t>(cols - 1);
  fresh.scrollback_bytes = bytes;
  fresh.scrollback_lines = lines;
  fresh.reset_tabstops();
  fresh.modes = st_.default_modes;
  fresh.default_modes = st_.default_modes;
  fresh.default_cursor_shape = st_.default_cursor_shape;
  fresh.default_cursor_blink = st_.default_cursor_blink;
  fresh.palette.defaults = st_.palette.defaults;
  fresh.palette.current = st_.palette.defaults;
  fresh.background.def = st_.background.def;
  fresh.foreground.def = st_.foreground.def;
  fresh.cursor_color.def = st_.cursor_color.def;
  fresh.prompt_redraw = 0;
  st_ = std::move(fresh);
  primary_ = Screen::blank(cols, rows, bytes, lines);
  primary_->cursor.shape = static_cast<CursorShape>(st_.default_cursor_shape & 3);
  alt_.reset();
  alt_active_ = false;
  last_valid_ = false;
  touch_all();
}

// ---------------------------------------------------------------------------
// Resize


void Terminal::resize_screen(std::unique_ptr<Screen>& s, uint16_t cols, uint16_t rows, bool reflow) {
  Screen& old = *s;
  auto fresh = std::make_unique<Screen>(cols, rows, old.max_bytes(), old.max_lines());
  fresh->cursor = old.cursor;
  fresh->saved = old.saved;
  fresh->charset = old.charset;
  fresh->protection = old.protection;
  fresh->kitty = old.kitty;
  fresh->prompt_click = old.prompt_click;
  fresh->prompt_seen = old.prompt_seen;
  old.drop_pen_cache();

  const size_t total = old.total_rows();
  const size_t hist = old.history_rows();
  const size_t cursor_abs = hist + old.cursor.y;

  // Rows of the old screen below the cursor that hold nothing are not
  // carried, so that a shrinking screen keeps the cursor's line in view.
  PageReader read;
  size_t last = total;
  while (last > cursor_abs + 1) {
    uint16_t y;
    const Page* p = &read(*old.page_at_row(last - 1, &y));
    const uint64_t* c = p->cells(y);
    if (std::any_of(c, c + p->cols(), [](uint64_t w) { return w != 0; })) break;
    --last;
  }

  // Output position in the new screen.
  size_t out_row = 0;
  uint16_t out_x = 0;
  auto out_page = [&]() -> RowRef {
    while (fresh->total_rows() <= out_row) {
      if (fresh->pages().empty() || fresh->pages().back()->rows() >= fresh->pages().back()->capacity().rows) {
        fresh->append_page(std::make_unique<Page>(PageCapacity::standard(cols, std::max<uint16_t>(kPageRows, rows))));
        // Rows are only ever added at the end: what is history already can
        // be compact, so that a resize never holds the history in full.
        fresh->compact_history();
      }
      Page& p = *fresh->pages().back();
      p.set_rows(static_cast<uint16_t>(p.rows() + 1));
      fresh->recount();
    }
    return fresh->row_at(out_row);
  };
  size_t new_cursor_row = 0;
  uint16_t new_cursor_x = 0;
  bool cursor_placed = false;

  bool prev_wrapped = false;
  for (size_t i = 0; i < last; ++i) {
    uint16_t sy;
    const Page* sp = &read(*old.page_at_row(i, &sy));
    const Row& srow = sp->row(sy);
    const uint64_t* sc = sp->cells(sy);
    const bool continues = reflow && srow.wrap();
    uint16_t len = sp->cols();
    if (continues) {
      if (len > 0 && cell::width(sc[len - 1]) == cell::kSpacerHead) --len;
    } else {
      while (len > 0 && sc[len - 1] == 0) --len;
    }
    if (!reflow || !prev_wrapped) {
      // A new logical line starts on a fresh row.
      if (i > 0) ++out_row;
      out_x = 0;
      RowRef r = out_page();
      r.meta().flags = static_cast<uint16_t>(srow.flags & (Row::kPromptMask | (reflow ? 0 : Row::kWrap | Row::kWrapContinuation)));
    }
    prev_wrapped = srow.wrap();
    for (uint16_t x = 0; x < len; ++x) {
      if (i == cursor_abs && x == old.cursor.x) {
        new_cursor_row = out_row;
        new_cursor_x = out_x;
        cursor_placed = true;
      }
      const uint8_t wd = cell::width(sc[x]);
      // Spacer tails come with their wide cell; spacer heads are made anew
      // where a wide character wraps at the new width. A row that is not
      // reflowed keeps its wrap and so its spacer head, while that still
      // ends the row: a later reflow must know the column is no text.
      if (wd == cell::kSpacerTail) continue;
      if (wd == cell::kSpacerHead) {
        if (!reflow && out_x == cols - 1) {
          RowRef r = out_page();
          r.page->set_cell(r.y, out_x, cell::make(0, 0, cell::kSpacerHead));
        }
        continue;
      }
      const uint16_t need = wd == cell::kWide ? 2 : 1;
      if (reflow && out_x + need > cols) {
        RowRef r = out_page();
        if (need == 2 && out_x == cols - 1) r.page->set_cell(r.y, out_x, cell::make(0, 0, cell::kSpacerHead));
        r.meta().set_wrap(true);
        ++out_row;
        out_x = 0;
        out_page().meta().set_wrap_continuation(true);
      }
      if (out_x + need > cols) break;  // cut (no reflow)
      RowRef r = out_page();
      r.page->copy_cell_from(r.y, out_x, *sp, sy, x);
      if (need == 2) r.page->copy_cell_from(r.y, static_cast<uint16_t>(out_x + 1), *sp, sy, static_cast<uint16_t>(x + 1));
      out_x = static_cast<uint16_t>(out_x + need);
    }
    if (i == cursor_abs && !cursor_placed) {
      new_cursor_row = out_row;
      new_cursor_x = static_cast<uint16_t>(std::min<int>(out_x + std::max(0, old.cursor.x - len), cols - 1));
      if (reflow && out_x >= cols) {
        new_cursor_x = static_cast<uint16_t>(cols - 1);
      }
      cursor_placed = true;
    }
  }
  if (fresh->total_rows() == 0) out_page();
  // Pad to the height.
  while (fresh->total_rows() < rows) {
    out_row = fresh->total_rows();
    out_page();
  }
  size_t new_hist = fresh->total_rows() - rows;
  // A cursor whose row went to history stays on the top row.
  if (new_cursor_row < new_hist) new_cursor_row = new_hist;
  fresh->cursor.y = static_cast<uint16_t>(std::min<size_t>(new_cursor_row - new_hist, rows - 1));
  fresh->cursor.x = std::min<uint16_t>(new_cursor_x, static_cast<uint16_t>(cols - 1));
  fresh->cursor.pending_wrap = false;
  if (fresh->saved) {
    fresh->saved->x = std::min<uint16_t>(fresh->saved->x, static_cast<uint16_t>(cols - 1));
    fresh->saved->y = std::min<uint16_t>(fresh->saved->y, static_cast<uint16_t>(rows - 1));
  }
  fresh->recount();
  fresh->trim_history();
  fresh->compact_history();
  s = std::move(fresh);
}

int Terminal::resize(uint16_t cols, uint16_t rows, uint32_t cw, uint32_t ch) {
  if (cols == 0 || rows == 0) return kInvalidValue;
  if (screen_too_large(cols, rows)) return kOutOfMemory;
  if (cw && ch) {
    uint64_t w = static_cast<uint64_t>(cols) * cw, h = static_cast<uint64_t>(rows) * ch;
    st_.width_px = w > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(w);
    st_.height_px = h > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(h);
  }
  if (cols != st_.cols || rows != st_.rows) {
    try {
      resize_screen(primary_, cols, rows, cols != st_.cols);
      if (alt_) resize_screen(alt_, cols, rows, false);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    const uint16_t old_cols = st_.cols;
    st_.cols = cols;
    st_.rows = rows;
    st_.scroll_top = 0;
    st_.scroll_bottom = static_cast<uint16_t>(rows - 1);
    st_.scroll_left = 0;
    st_.scroll_right = static_cast<uint16_t>(cols - 1);
    std::vector<bool> tabs = st_.tabstops;
    st_.tabstops.assign(cols, false);
    for (uint16_t x = 0; x < cols; ++x) st_.tabstops[x] = x < old_cols ? tabs[x] : (x % 8 == 0 && x != 0);
    last_valid_ = false;
    touch_all();
  }
  if (st_.mode(Mode::kInBandResize)) reply(in_band_size_reply(st_));
  return kOk;
}

// ---------------------------------------------------------------------------
// Inspection

std::string Terminal::check() const {
  if (std::string e = primary_->check(); !e.empty()) return "primary: " + e;
  if (alt_) {
    if (std::string e = alt_->check(); !e.empty()) return "alternate: " + e;
    if (alt_->history_rows() != 0) return "alternate screen has history";
  }
  if (!(st_.scroll_top <= st_.scroll_bottom && st_.scroll_bottom < st_.rows)) return "scroll margins outside the screen";
  if (!(st_.scroll_left <= st_.scroll_right && st_.scroll_right < st_.cols)) return "side margins outside the screen";
  if (st_.tabstops.size() != st_.cols) return "tab stops not cols wide";
  const Cursor& c = screen().cursor;
  if (c.pending_wrap && c.x != st_.cols - 1 && c.x != st_.scroll_right)
    return "pending wrap away from the last column";
  if (primary_->cols() != st_.cols || primary_->rows() != st_.rows) return "primary screen size differs";
  return {};
}

std::string Terminal::row_text(const Screen& s, size_t index) const {
  uint16_t y;
  const Page* at = s.page_at_row(index, &y);
  std::string out;
  if (!at) return out;
  PageReader read;
  const Page* p = &read(*at);
  const uint64_t* c = p->cells(y);
  size_t blanks = 0;
  for (uint16_t x = 0; x < p->cols(); ++x) {
    const uint8_t wd = cell::width(c[x]);
    if (wd == cell::kSpacerTail || wd == cell::kSpacerHead) continue;
    char32_t cp = cell::codepoint(c[x]);
    if (cp == 0) {
      ++blanks;
      continue;
    }
    out.append(blanks, ' ');
    blanks = 0;
    utf8::append(out, cp);
    for (char32_t g : p->graphemes(y, x)) utf8::append(out, g);
  }
  return out;
}

std::string Terminal::plain_text() const {
  const Screen& s = screen();
  std::string out;
  const size_t hist = s.history_rows();
  for (uint16_t y = 0; y < st_.rows; ++y) {
    out += row_text(s, hist + y);
    out += '\n';
  }
  return out;
}

}  // namespace mq::vt
