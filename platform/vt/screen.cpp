/*
 * Holds a screen as a deque of pages, oldest first, beside running row and byte counts that must
 * match them. A new row goes into the last page, or into a fresh page once that one is full;
 * trimming then takes rows off the front, and pages wholly above the active area are compacted. A
 * dropped page may be kept as a spare for the next request. The pen and link caches point into a
 * page, so they are cleared when it leaves.
 */
#include "platform/vt/screen.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace mq::vt {

Screen::Screen(uint16_t cols, uint16_t rows, uint64_t max_bytes, uint64_t max_lines)
    : cols_(cols), rows_(rows), max_bytes_(max_bytes), max_lines_(max_lines) {}

std::unique_ptr<Screen> Screen::blank(uint16_t cols, uint16_t rows, uint64_t max_bytes,
                                      uint64_t max_lines) {
  auto s = std::make_unique<Screen>(cols, rows, max_bytes, max_lines);
  uint16_t left = rows;
  while (left > 0) {
    auto p = s->new_page();
    // A page's capacity may be below the height asked for, so the rows are spread over as many
    // pages as it takes.
    uint16_t n = std::min<uint16_t>(left, p->capacity().rows);
    p->set_rows(n);
    left = static_cast<uint16_t>(left - n);
    s->append_page(std::move(p));
  }
  return s;
}

void Screen::set_limits(uint64_t max_bytes, uint64_t max_lines) {
  max_bytes_ = max_bytes;
  max_lines_ = max_lines;
  trim_history();
}

std::unique_ptr<Page> Screen::new_page() {
  const PageCapacity cap = PageCapacity::standard(cols_, std::max<uint16_t>(kPageRows, rows_));
  if (spare_ && spare_->made_capacity() == cap) {
    spare_->recycle(&storage_);
    return std::move(spare_);
  }
  spare_.reset();
  return std::make_unique<Page>(cap, &storage_);
}

// Touches no counts: the caller subtracts the page's rows and bytes before the call, while the
// page is still at the front.
void Screen::retire_front_page() {
  std::unique_ptr<Page> p = std::move(pages_.front());
  pages_.pop_front();
  p->drop_encoded();
  // A spare returns from new_page at the same address, where a stale cache would match it and hand
  // out an id of its old contents.
  if (p.get() == pen_page_) pen_page_ = nullptr;
  if (p.get() == link_page_) link_page_ = nullptr;
  if (p->made_capacity() == PageCapacity::standard(cols_, std::max<uint16_t>(kPageRows, rows_))) spare_ = std::move(p);
}

void Screen::append_page(std::unique_ptr<Page> p) {
  total_rows_ += p->rows();
  bytes_ += p->memory_bytes();
  pages_.push_back(std::move(p));
}

bool Screen::prepend_page(std::unique_ptr<Page>& p) {
  if (max_bytes_ != kNoLimit && bytes_ + encoded_bytes_ + p->memory_bytes() > max_bytes_) return false;
  // The whole page counts as history, so the active area should be in place first. With a limit of
  // 1000 and 950 rows of history, 50 more fit and 51 are refused.
  if (max_lines_ != kNoLimit && history_rows() + p->rows() > max_lines_) return false;
  total_rows_ += p->rows();
  bytes_ += p->memory_bytes();
  pages_.push_front(std::move(p));
  return true;
}

void Screen::recount() {
  total_rows_ = 0;
  bytes_ = 0;
  for (const auto& p : pages_) {
    total_rows_ += p->rows();
    bytes_ += p->memory_bytes();
  }
}

std::pair<size_t, uint16_t> Screen::active_top() const {
  size_t need = rows_;
  for (size_t i = pages_.size(); i-- > 0;) {
    size_t n = pages_[i]->rows();
    // With 24 rows, a last page of 10 leaves 14 to find, so a page of 128 before it gives row 114.
    if (need <= n) return {i, static_cast<uint16_t>(n - need)};
    need -= n;
  }
  return {0, 0};
}

RowRef Screen::row_at(size_t i) {
  for (auto& p : pages_) {
    if (i < p->rows()) {
      p->expand();
      return {p.get(), static_cast<uint16_t>(i)};
    }
    i -= p->rows();
  }
  return {};
}

// Sets y only when the row exists; past the end it returns null and y keeps its old value.
const Page* Screen::page_at_row(size_t i, uint16_t* y) const {
  for (const auto& p : pages_) {
    if (i < p->rows()) {
      *y = static_cast<uint16_t>(i);
      return p.get();
    }
    i -= p->rows();
  }
  return nullptr;
}

RowRef Screen::active_row_walk(uint16_t y) {
  // Walk from the newest page: the active area is at the end.
  size_t from_end = static_cast<size_t>(rows_) - y;  // 1-based distance from the last row
  for (size_t i = pages_.size(); i-- > 0;) {
    Page* p = pages_[i].get();
    if (from_end <= p->rows()) return {p, static_cast<uint16_t>(p->rows() - from_end)};
    from_end -= p->rows();
  }
  return {};
}

void Screen::push_row() {
  Page* last = pages_.empty() ? nullptr : pages_.back().get();
  if (!last || last->rows() >= last->capacity().rows) {
    append_page(new_page());
    last = pages_.back().get();
  }
  last->set_rows(static_cast<uint16_t>(last->rows() + 1));
  ++total_rows_;
  // Trimming comes first, so that no page is compacted just to be dropped.
  trim_history();
  compact_history();
}

void Screen::compact_history() {
  const size_t top = active_top().first;
  for (size_t i = top; i-- > 0;) {
    Page& p = *pages_[i];
    // Older pages were compacted by earlier calls, so stopping here keeps the cost of each new row
    // small.
    if (p.compact()) break;
    p.make_compact(pack_scratch_, &storage_);
  }
}

void Screen::drop_oldest_rows(size_t n) {
  while (n > 0 && !pages_.empty()) {
    Page* p = pages_.front().get();
    // The last page is never retired, only emptied of rows, which keeps the list from becoming
    // empty. Dropping 150 rows from two pages of 128 retires the first and erases 22 from the
    // second.
    if (n >= p->rows() && pages_.size() > 1) {
      n -= p->rows();
      total_rows_ -= p->rows();
      bytes_ -= p->memory_bytes();
      retire_front_page();
      continue;
    }
    uint16_t k = static_cast<uint16_t>(std::min<size_t>(n, p->rows()));
    p->erase_front_rows(k);
    total_rows_ -= k;
    n -= k;
    if (p->rows() == 0 && pages_.size() > 1) {
      bytes_ -= p->memory_bytes();
      retire_front_page();
    }
    break;
  }
}

void Screen::trim_history() {
  size_t hist = history_rows();
  if (max_lines_ != kNoLimit && hist > max_lines_) drop_oldest_rows(hist - max_lines_);
  // The byte limit counts whole pages; the oldest page goes while the rest
  // would still be over the limit, never a page of the active area.
  while (max_bytes_ != kNoLimit && bytes_ + encoded_bytes_ > max_bytes_ && pages_.size() > 1) {
    auto [top, ty] = active_top();
    (void)ty;
    if (top == 0) break;
    drop_oldest_rows(pages_.front()->rows());
  }
}

void Screen::clear_history() {
  size_t hist = history_rows();
  if (hist) drop_oldest_rows(hist);
}

// A hold released from a page that went to history changes its style or
// hyperlink table, so its encoded section goes too.
uint16_t Screen::intern_pen(Page& page, const Style& pen) {
  if (pen_page_ && pen_id_) {
    pen_page_->styles().unref(pen_id_);
    pen_page_->drop_encoded();
  }
  pen_page_ = nullptr;
  // Interning can enlarge the page's style table; the old capacity gives the size to subtract,
  // without which bytes_ would no longer match the pages.
  const PageCapacity before = page.capacity();
  int32_t id = page.intern_style(pen);
  if (page.capacity().styles != before.styles) grew(page, Page::memory_bytes(before));
  // pen_page_ is still null here, so the leftover pen_id_ is never released a second time.
  if (id <= 0) return 0;  // table full: the default style
  pen_page_ = &page;
  pen_cached_ = pen;
  pen_id_ = static_cast<uint16_t>(id);
  return pen_id_;
}

uint16_t Screen::pen_link(Page& page, const Hyperlink& link) {
  if (link_page_ == &page && link_cached_ == link && page.hyperlinks().get(link_id_)) return link_id_;
  if (link_page_ && link_id_) {
    link_page_->release_hyperlink(link_id_);
    link_page_->drop_encoded();
  }
  link_page_ = nullptr;
  uint16_t id = page.intern_hyperlink(link);
  if (!id) return 0;
  link_page_ = &page;
  link_cached_ = link;
  link_id_ = id;
  return id;
}

void Screen::drop_pen_cache() {
  if (pen_page_ && pen_id_) {
    pen_page_->styles().unref(pen_id_);
    pen_page_->drop_encoded();
  }
  if (link_page_ && link_id_) {
    link_page_->release_hyperlink(link_id_);
    link_page_->drop_encoded();
  }
  // The ids stay as they are: the null page pointers alone mark the caches empty, and the next pen
  // or link is interned anew.
  pen_page_ = nullptr;
  link_page_ = nullptr;
}

// Returns the first broken rule found, summing the pages afresh to compare with the running
// counts.
std::string Screen::check() const {
  if (pages_.empty()) return "screen has no pages";
  size_t total = 0;
  for (size_t i = 0; i < pages_.size(); ++i) {
    const Page& p = *pages_[i];
    if (p.cols() != cols_) return fmt::format("page {} is {} columns wide, not {}", i, p.cols(), cols_);
    if (p.rows() == 0) return fmt::format("page {} has no rows", i);
    total += p.rows();
    if (std::string e = p.check(); !e.empty()) return fmt::format("page {}: {}", i, e);
  }
  if (total != total_rows_) return fmt::format("row count {} but pages hold {}", total_rows_, total);
  size_t bytes = 0;
  for (const auto& p : pages_) bytes += p->memory_bytes();
  if (bytes != bytes_) return fmt::format("byte count {} but pages take {}", bytes_, bytes);
  if (total < rows_) return "fewer rows than the screen's height";
  if (cursor.x >= cols_ || cursor.y >= rows_) return "cursor outside the screen";
  return {};
}

}  // namespace mq::vt
