#pragma once
// Errors are values: an `Error` carries a chain of context messages, the
// outermost first ("binding sock" -> "Address already in use"). Operations
// return `Result<T>`; each layer adds its own context on the way up.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace mq {

// What a caller decides on, so that no decision reads an error's text. The
// first four are the wire's error codes, in their order; an error nobody
// decides on is Failed. TooLarge: past a size limit (a frame, a format's
// output). Stopped: a read ended because its stream is being handed over.
enum class ErrorKind : uint8_t { NotFound, Refused, Invalid, Failed, TooLarge, Stopped };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Failed) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // An error for a failed system call: `context` over the system's reason.
  static Error from_errno(std::string context, int err = errno);
  // Just the system's reason for `err`, with no context of our own.
  static Error system(int err = errno);

  // The kind stays as it is under any context added later.
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // Adds an outer context message; the current outermost becomes a cause.
  Error&& context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error& context(std::string message) & {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }

  // Marks an error the user has already been told about in words of its
  // own: it still fails the process, whose report then prints nothing.
  Error&& shown() && {
    shown_ = true;
    return std::move(*this);
  }
  bool was_shown() const { return shown_; }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The messages under the outermost one, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost message: the root cause.
  const std::string& root() const { return chain_.back(); }

  // All messages joined by ": ", for logs and for errors sent as text.
  std::string to_string() const;
  // The report printed when an error ends the process: "Error: ..." then,
  // when there are causes, a blank line, "Caused by:" and one indented line
  // per cause. Empty for an error already shown.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  bool shown_ = false;
};

template <typename T>
class [[nodiscard]] Result;

namespace detail {
template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !detail::is_result<std::decay_t<U>>::value)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds a context message when this holds an error.
  Result&& context(std::string message) && {
    if (!ok()) error().context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }
  Result&& context(std::string message) && {
    if (e_) e_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

// fmt-style constructor: mq::err("reading {}", path)
template <typename... Args>
Error err(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace mq

// Evaluates a Result expression and returns its error from the enclosing
// function, else yields the value: `auto v = MQ_TRY(parse(x));`
#define MQ_TRY(expr) MQ_DETAIL_TRY(return, expr, std::move(mq_try_result_).error())

// Like MQ_TRY, with a context message added to the error.
#define MQ_TRY_CTX(expr, ...) \
  MQ_DETAIL_TRY(return, expr, std::move(std::move(mq_try_result_).error()).context(fmt::format(__VA_ARGS__)))

// The forms for a coroutine, which ends with `co_return`. MQ_CO_TRY and
// MQ_CO_TRY_CTX are expressions like the two above, for a Result that is
// not awaited: GCC 12 cannot compile a `co_await` inside the statement
// expression they are made of. An awaited Result is tried as a statement:
//
//   MQ_CO_TRY_LET(auto client, co_await ControlClient::connect(location));
//   MQ_CO_TRY_VOID(co_await client.send(request));
//
// MQ_CO_TRY_LET declares its first argument with the value; MQ_CO_TRY_VOID
// drops the value (a Status has none).
#define MQ_CO_TRY(expr) MQ_DETAIL_TRY(co_return, expr, std::move(mq_try_result_).error())
#define MQ_CO_TRY_CTX(expr, ...) \
  MQ_DETAIL_TRY(co_return, expr, std::move(std::move(mq_try_result_).error()).context(fmt::format(__VA_ARGS__)))
#define MQ_CO_TRY_LET(decl, expr) MQ_DETAIL_CO_TRY_LET(decl, expr, MQ_DETAIL_CONCAT(mq_co_try_, __LINE__))
#define MQ_CO_TRY_VOID(expr)                                                             \
  do {                                                                                   \
    auto mq_try_result_ = (expr);                                                        \
    if (!mq_try_result_.ok()) co_return std::move(mq_try_result_).error();               \
  } while (false)

#define MQ_DETAIL_TRY(return_keyword, expr, error)     \
  ({                                                   \
    auto mq_try_result_ = (expr);                      \
    if (!mq_try_result_.ok()) return_keyword error;    \
    std::move(mq_try_result_).value();                 \
  })
#define MQ_DETAIL_CO_TRY_LET(decl, expr, name)                \
  auto name = (expr);                                         \
  if (!name.ok()) co_return std::move(name).error();          \
  decl = std::move(name).value()
#define MQ_DETAIL_CONCAT(a, b) MQ_DETAIL_CONCAT_INNER(a, b)
#define MQ_DETAIL_CONCAT_INNER(a, b) a##b
