#pragma once
// A screen: its page list (oldest to newest; the active area is the last
// `rows` rows, everything above it history), cursor, saved cursor, character
// sets, protection mode, kitty keyboard flag stack and semantic-prompt state.
//
// The snapshot codec reads and builds screens through this header: `pages()`
// is the page list, `append_page` / `prepend_page` build it, and every field
// below is public state of the screen.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "platform/vt/page.hpp"

namespace mq::vt {

inline constexpr uint64_t kNoLimit = ~0ull;

// Character sets designated into G0-G3.
enum class Charset : uint8_t { kInitial = 0, kAscii = 1, kBritish = 2, kDecSpecial = 3 };

struct CharsetState {
  std::array<Charset, 4> g{};  // G0..G3
  uint8_t gl = 0;              // slot invoked into GL
  uint8_t gr = 2;              // slot invoked into GR
  int8_t single_shift = -1;    // pending single shift slot, -1 none
  bool operator==(const CharsetState&) const = default;
};

enum class Protection : uint8_t { kOff = 0, kIso = 1, kDec = 2 };

enum class CursorShape : uint8_t { kBar = 0, kBlock = 1, kUnderline = 2, kFourth = 3 };

struct Cursor {
  uint16_t x = 0;
  uint16_t y = 0;  // within the active area
  CursorShape shape = CursorShape::kBlock;
  bool pending_wrap = false;
  bool protected_ = false;
  uint8_t semantic = cell::kOutput;  // content of printed cells
  bool line_bound_input = false;     // input mark returns to output at end of line
  Style pen;
  uint32_t next_hyperlink_number = 1;
  std::optional<Hyperlink> hyperlink;  // the open OSC 8 link
};

struct SavedCursor {
  uint16_t x = 0;
  uint16_t y = 0;
  Style pen;
  bool protected_ = false;
  bool pending_wrap = false;
  bool origin = false;
  CharsetState charset;
};

// The shell's click option at a prompt start.
struct PromptClick {
  enum Kind : uint8_t { kNone = 0, kClickEvents = 1, kCl = 2 };
  Kind kind = kNone;
  uint8_t value = 0;
  bool operator==(const PromptClick&) const = default;
};

struct KittyKeyboard {
  std::array<uint8_t, 8> flags{};  // 5 bits each
  uint8_t index = 0;
  uint8_t current() const { return flags[index]; }
};

// Where a row of the screen lives.
struct RowRef {
  Page* page = nullptr;
  uint16_t y = 0;
  explicit operator bool() const { return page != nullptr; }
  Row& meta() const { return page->row(y); }
  uint64_t* cells() const { return page->cells(y); }
};

class Screen {
 public:
  // An empty screen (no pages): the decoder's starting point. `rows_hint`
  // is the page row capacity for pages the screen creates itself.
  Screen(uint16_t cols, uint16_t rows, uint64_t max_bytes, uint64_t max_lines);
  // A screen of blank rows ready for use.
  static std::unique_ptr<Screen> blank(uint16_t cols, uint16_t rows, uint64_t max_bytes,
                                       uint64_t max_lines);

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  uint64_t max_bytes() const { return max_bytes_; }
  uint64_t max_lines() const { return max_lines_; }
  void set_limits(uint64_t max_bytes, uint64_t max_lines);

  // Page list, oldest first.
  std::deque<std::unique_ptr<Page>>& pages() { return pages_; }
  const std::deque<std::unique_ptr<Page>>& pages() const { return pages_; }
  void append_page(std::unique_ptr<Page> p);
  // Adds an older page in front; false (the page is not taken) when it would
  // pass the byte or line limit.
  bool prepend_page(std::unique_ptr<Page>& p);
  size_t total_rows() const { return total_rows_; }
  size_t history_rows() const { return total_rows_ > rows_ ? total_rows_ - rows_ : 0; }
  size_t memory_bytes() const { return bytes_; }
  // Keeps a compact page's encoded snapshot section beside it; the kept
  // sections count against the byte limit like the pages themselves.
  void keep_encoded(const Page& page, Page::Encoded section) const {
    page.keep_encoded(std::move(section), &encoded_bytes_);
  }
  size_t encoded_bytes() const { return encoded_bytes_; }
  // Index of the page holding the active area's top row and that row's index
  // in it.
  std::pair<size_t, uint16_t> active_top() const;

  // Row y of the active area (0..rows-1).
  RowRef active_row(uint16_t y) {
    // Mostly the whole active area is in the newest page.
    if (!pages_.empty()) {
      Page* p = pages_.back().get();
      const size_t from_end = static_cast<size_t>(rows_) - y;
      if (from_end <= p->rows()) return {p, static_cast<uint16_t>(p->rows() - from_end)};
    }
    return active_row_walk(y);
  }
  // Row i of the whole screen (0 the oldest); a compact page holding it is
  // expanded.
  RowRef row_at(size_t i);
  // The page holding row i, which may be compact (read it through a
  // `PageReader`).
  const Page* page_at_row(size_t i, uint16_t* y) const;

  // Scrolls the whole active area up by one: a fresh blank row comes at the
  // bottom, the top row goes to history (or is dropped when there is none
  // allowed). The oldest rows are dropped to keep the limits.
  void push_row();
  // Drops history rows beyond the limits.
  void trim_history();
  // Drops all history.
  void clear_history();
  // Puts the pages that hold history only into their compact form, from the
  // newest back to the first that is compact already.
  void compact_history();

  // Recounts rows and bytes after the page list was edited directly.
  void recount();
  // Counts what a page of this screen grew by since it took `before` bytes
  // (a style table that filled grows its page).
  void grew(const Page& page, size_t before) { bytes_ += page.memory_bytes() - before; }

  // The page the style `pen` is interned in for the cursor's row; the id is
  // cached per page (the screen holds one reference in that page).
  uint16_t pen_style(Page& page, const Style& pen) {
    if (pen.is_default()) return 0;
    if (pen_page_ == &page && pen_cached_ == pen && page.styles().get(pen_id_)) return pen_id_;
    return intern_pen(page, pen);
  }
  uint16_t pen_link(Page& page, const Hyperlink& link);
  void drop_pen_cache();

  // Invariants of the whole screen; empty when they hold.
  std::string check() const;

  Cursor cursor;
  std::optional<SavedCursor> saved;
  CharsetState charset;
  Protection protection = Protection::kOff;
  KittyKeyboard kitty;
  PromptClick prompt_click;
  bool prompt_seen = false;

 private:
  std::unique_ptr<Page> new_page();
  // A page leaving the front of the list: kept as the next new page when it
  // has the size new pages have.
  void retire_front_page();
  RowRef active_row_walk(uint16_t y);
  uint16_t intern_pen(Page& page, const Style& pen);
  void drop_oldest_rows(size_t n);

  uint16_t cols_;
  uint16_t rows_;
  uint64_t max_bytes_;
  uint64_t max_lines_;
  std::deque<std::unique_ptr<Page>> pages_;
  size_t total_rows_ = 0;
  size_t bytes_ = 0;
  mutable size_t encoded_bytes_ = 0;
  std::unique_ptr<Page> spare_;
  std::vector<uint8_t> pack_scratch_;
  // What the newest page to go compact no longer needed, for the next page.
  PageStorage storage_;

  Page* pen_page_ = nullptr;
  Style pen_cached_;
  uint16_t pen_id_ = 0;
  Page* link_page_ = nullptr;
  Hyperlink link_cached_;
  uint16_t link_id_ = 0;
};

// Rows per page the terminal creates itself.
inline constexpr uint16_t kPageRows = 128;

}  // namespace mq::vt
