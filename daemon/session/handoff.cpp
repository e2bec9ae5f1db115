/*
 * Carries a daemon's sessions, viewers and open descriptors across an exec. The state is encoded
 * as a Cap'n Proto message into a memory file, and the next program finds that file's descriptor
 * number in an environment variable and decodes it. Descriptors travel as bare numbers, so they
 * must stay open under the same number through the exec and have one owner at a time; a failed
 * decode lets go of those it holds without closing them. When the new program cannot continue, the
 * earlier one is executed again with the same state file, at most once in a row.
 */
#include "daemon/session/handoff.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>
#include <capnp/serialize.h>
#include <kj/io.h>

#include "daemon/session/pty.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/base/log.hpp"
#include "proto/handoff.capnp.h"
#include "proto/records.hpp"

extern char** environ;

namespace mq::daemon {

namespace {

const std::shared_ptr<spdlog::logger>& hlog() {
  static const auto logger = log::get("marrowquilld::handoff");
  return logger;
}

// The reader's buffer and nesting limit; the state is small, so the total
// size is left to the library's own bounds.
constexpr size_t kStateReadBuffer = 8192;

// Borrows the string's bytes, so s must outlive the pointer; the message setters copy the text.
kj::StringPtr text_of(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

// A list of records the generated converters know, element by element.
template <typename T, typename List>
void write_list(List list, const std::vector<T>& values) {
  // The list's size drives the loop, so the caller must have initialised it with values.size()
  // elements; a longer list would read past the vector.
  for (unsigned i = 0; i < list.size(); ++i) write_wire(values[i], list[i]);
}

template <typename T, typename List>
Result<std::vector<T>> read_list(List list) {
  MQ_TRY(check_struct_list(list));
  std::vector<T> out;
  out.reserve(list.size());
  for (auto e : list) out.push_back(MQ_TRY(read_wire(e)));
  return out;
}

using TextPairs = std::vector<std::pair<std::string, std::string>>;

void write_pairs(capnp::List<wire::TextPair>::Builder list, const TextPairs& pairs) { write_list(list, pairs); }
Result<TextPairs> read_pairs(capnp::List<wire::TextPair>::Reader list) {
  return read_list<std::pair<std::string, std::string>>(list);
}

// The casts keep the bit pattern: -1 is written as 4294967295 and comes back as -1.
uint32_t fd_bits(const Fd& fd) { return static_cast<uint32_t>(fd.get()); }
// The returned Fd owns the descriptor, so each number in a message may be turned into an Fd only
// once.
Fd fd_from_bits(uint32_t bits) { return Fd(static_cast<int>(bits)); }

void write_client_state(const CarriedClientState& s, wire::CarriedClientState::Builder b) {
  // Zero on the wire stands for no current window; read_client_state turns it back into an empty
  // optional.
  b.setCurrentWindow(s.current_window.value_or(0));
  if (s.pause_after)
    b.getPauseAfter().setValue(*s.pause_after);
  else
    b.getPauseAfter().setNone();
  if (s.client_size) {
    auto size = b.getClientSize().initSize();
    size.setCols(s.client_size->cols);
    size.setRows(s.client_size->rows);
  } else {
    b.getClientSize().setNone();
  }
  b.setCommandCounter(s.command_counter);
  auto windows = b.initWindows(static_cast<unsigned>(s.windows.size()));
  for (size_t i = 0; i < s.windows.size(); ++i) {
    windows[i].setWindowId(s.windows[i].id);
    windows[i].setPaused(s.windows[i].paused);
  }
  write_pairs(b.initUserOptions(static_cast<unsigned>(s.user_options.size())), s.user_options);
  auto panes = b.initPaneOptions(static_cast<unsigned>(s.pane_options.size()));
  for (size_t i = 0; i < s.pane_options.size(); ++i) {
    panes[i].setPaneId(s.pane_options[i].pane_id);
    panes[i].setName(text_of(s.pane_options[i].name));
    panes[i].setValue(text_of(s.pane_options[i].value));
  }
  b.setSessionName(text_of(s.session_name));
  b.setPendingOutput(as_data(s.pending_output));
}

Result<CarriedClientState> read_client_state(wire::CarriedClientState::Reader r) {
  CarriedClientState s;
  if (r.getCurrentWindow() != 0) s.current_window = r.getCurrentWindow();
  auto pause = r.getPauseAfter();
  switch (pause.which()) {
    case wire::CarriedClientState::PauseAfter::NONE: break;
    case wire::CarriedClientState::PauseAfter::VALUE: s.pause_after = pause.getValue(); break;
    // A union member this schema does not know fails the read instead of passing for "none", which
    // would silently change the client's state.
    default: return not_in_schema(static_cast<uint64_t>(pause.which()));
  }
  auto size = r.getClientSize();
  switch (size.which()) {
    case wire::CarriedClientState::ClientSize::NONE: break;
    case wire::CarriedClientState::ClientSize::SIZE:
      s.client_size = CarriedClientState::Size{size.getSize().getCols(), size.getSize().getRows()};
      break;
    default: return not_in_schema(static_cast<uint64_t>(size.which()));
  }
  s.command_counter = r.getCommandCounter();
  MQ_TRY(check_struct_list(r.getWindows()));
  for (auto w : r.getWindows()) s.windows.push_back({w.getWindowId(), w.getPaused()});
  s.user_options = MQ_TRY(read_pairs(r.getUserOptions()));
  for (auto p : r.getPaneOptions())
    s.pane_options.push_back({p.getPaneId(), MQ_TRY(text_to_string(p.getName())), MQ_TRY(text_to_string(p.getValue()))});
  s.session_name = MQ_TRY(text_to_string(r.getSessionName()));
  s.pending_output = to_bytes(r.getPendingOutput());
  return s;
}

// Writes descriptors as numbers and leaves their ownership with s, so s has to stay alive until
// the exec for those numbers to mean anything. The state_fd member is not written: the next
// program learns it from the environment.
void write_state(const HandoffState& s, wire::HandoffState::Builder b) {
  b.setVersion(s.version);
  // Sent as raw bytes rather than text, because a path need not be valid UTF-8.
  b.setPreviousExecutable(as_data(std::span(reinterpret_cast<const uint8_t*>(s.previous_executable.data()),
                                            s.previous_executable.size())));
  b.setPreviousVersion(text_of(s.previous_version));
  write_text_list(b.initArgs(static_cast<unsigned>(s.args.size())), s.args);
  b.setNextSessionId(s.next_session_id);
  b.setNextViewerId(s.next_viewer_id);

  auto sessions = b.initSessions(static_cast<unsigned>(s.sessions.size()));
  for (size_t i = 0; i < s.sessions.size(); ++i) {
    const FrozenSession& f = s.sessions[i];
    auto e = sessions[i];
    e.setSessionId(f.id);
    e.setOutputOffset(f.output_offset);
    e.setPid(f.pid);
    e.setExitRecorded(f.exit_recorded);
    e.setPtyEof(f.pty_eof_seen);
    e.setRenamed(f.renamed);
    // Three cases are kept apart: no exit pending, an exit whose status is unknown, and an exit
    // with its status.
    if (!f.pending_exit)
      e.getPendingExit().setNone();
    else if (!f.pending_exit->status)
      e.getPendingExit().setUnknown();
    else
      e.getPendingExit().setStatus(*f.pending_exit->status);
    e.setPtyMasterFd(fd_bits(f.master_fd));
    e.setSnapshotFd(fd_bits(f.snapshot_fd));
    write_session_info(f.info, e.initInfo());
  }

  write_list(b.initSessionExtras(static_cast<unsigned>(s.session_extras.size())), s.session_extras);

  auto sockets = b.initSessionSockets(static_cast<unsigned>(s.session_sockets.size()));
  for (size_t i = 0; i < s.session_sockets.size(); ++i) {
    sockets[i].setSessionId(s.session_sockets[i].session_id);
    sockets[i].setFd(fd_bits(s.session_sockets[i].fd));
    sockets[i].setData(as_data(s.session_sockets[i].data));
  }

  // A signed field, unlike the other descriptors: a negative number means there is none, and
  // decode_into adopts it only from 0 up.
  b.setControlFd(s.control_fd.get());
  if (s.daemon_extra) {
    auto x = b.initDaemonExtra();
    x.setFd(fd_bits(s.daemon_extra->fd));
    write_pairs(x.initPairs(static_cast<unsigned>(s.daemon_extra->pairs.size())), s.daemon_extra->pairs);
    write_list(x.initLists(static_cast<unsigned>(s.daemon_extra->lists.size())), s.daemon_extra->lists);
  }

  write_pairs(b.initControlModeOptions(static_cast<unsigned>(s.control_mode_options.size())), s.control_mode_options);

  auto used = b.initUsedTickets(static_cast<unsigned>(s.used_tickets.size()));
  for (size_t i = 0; i < s.used_tickets.size(); ++i) {
    const auto& t = s.used_tickets[i];
    used[i].setTag(as_data(std::span(reinterpret_cast<const uint8_t*>(t.key.data()), t.key.size())));
    used[i].setValidUntil(t.valid_until);
    used[i].setOnce(t.once);
  }

  auto grants = b.initJoinGrants(static_cast<unsigned>(s.join_grants.size()));
  unsigned g = 0;
  for (const auto& [first, second] : s.join_grants) {
    grants[g].setFirst(first);
    grants[g].setSecond(second);
    ++g;
  }

  auto viewers = b.initViewers(static_cast<unsigned>(s.viewers.size()));
  for (size_t i = 0; i < s.viewers.size(); ++i) {
    const CarriedViewer& v = s.viewers[i];
    auto e = viewers[i];
    e.setFd(fd_bits(v.fd));
    e.setAccess(to_wire(v.access));
    e.setViewerId(v.viewer_id);
    // Zero means the viewer does not run inside a session; the reader maps it back to an empty
    // optional.
    e.setInsideSession(v.inside_session.value_or(0));
    e.setPendingInput(as_data(v.pending_input));
    e.setLabel(text_of(v.label));
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          // The last branch takes whatever is neither of the first two, so a new kind needs a
          // branch here as well as a case and a higher limit in decode_into.
          if constexpr (std::is_same_v<T, carried::RequestLoop>) {
            e.getKind().setRequestLoop();
          } else if constexpr (std::is_same_v<T, carried::SessionStream>) {
            auto stream = e.getKind().initSessionStream();
            stream.setStreamSession(k.session);
            stream.setStreamValue(k.stream_tag);
          } else {
            write_client_state(k.state, e.getKind().initControlMode());
          }
        },
        v.kind);
  }
}

// Fills s in place and moves it into the result only at the end. The caller owns s, so after an
// early return it still holds the descriptors adopted so far and can let them go unclosed. Any new
// field must keep to that: store a descriptor in s before the next step that can fail.
Result<HandoffState> decode_into(const wire::HandoffState::Reader& r, HandoffState& s) {
  MQ_TRY(check_struct_list(r.getSessions()));
  for (auto e : r.getSessions()) {
    FrozenSession f;
    f.id = e.getSessionId();
    f.output_offset = e.getOutputOffset();
    f.pid = e.getPid();
    f.exit_recorded = e.getExitRecorded();
    f.pty_eof_seen = e.getPtyEof();
    f.renamed = e.getRenamed();
    auto pending = e.getPendingExit();
    switch (pending.which()) {
      case wire::FrozenSession::PendingExit::NONE: break;
      case wire::FrozenSession::PendingExit::UNKNOWN: f.pending_exit = PendingExit{}; break;
      case wire::FrozenSession::PendingExit::STATUS: f.pending_exit = PendingExit{pending.getStatus()}; break;
      default: return not_in_schema(static_cast<uint64_t>(pending.which()));
    }
    // Adopted only after the last early return above; a return while the local f owned them would
    // close the session's terminal.
    f.master_fd = fd_from_bits(e.getPtyMasterFd());
    f.snapshot_fd = fd_from_bits(e.getSnapshotFd());
    s.sessions.push_back(std::move(f));
    // The record is kept before its info is read, so that a failure below
    // still knows every descriptor taken so far.
    s.sessions.back().info = MQ_TRY(read_session_info(e.getInfo()));
  }

  s.session_extras = MQ_TRY((read_list<std::pair<uint64_t, SessionExtra>>(r.getSessionExtras())));

  MQ_TRY(check_struct_list(r.getSessionSockets()));
  for (auto e : r.getSessionSockets())
    s.session_sockets.push_back(CarriedSocket{e.getSessionId(), fd_from_bits(e.getFd()), to_bytes(e.getData())});

  if (r.hasDaemonExtra()) {
    auto x = r.getDaemonExtra();
    DaemonExtra extra;
    extra.fd = fd_from_bits(x.getFd());
    // Stored before the pairs and lists are read, so that a failure there finds the descriptor in
    // s.
    s.daemon_extra = std::move(extra);
    s.daemon_extra->pairs = MQ_TRY(read_pairs(x.getPairs()));
    s.daemon_extra->lists = MQ_TRY((read_list<std::pair<std::string, std::vector<std::string>>>(x.getLists())));
  }

  s.control_mode_options = MQ_TRY(read_pairs(r.getControlModeOptions()));

  MQ_TRY(check_struct_list(r.getUsedTickets()));
  for (auto t : r.getUsedTickets()) {
    auto tag = t.getTag();
    s.used_tickets.push_back({std::string(tag.begin(), tag.end()), t.getValidUntil(), t.getOnce()});
  }

  MQ_TRY(check_struct_list(r.getJoinGrants()));
  for (auto grant : r.getJoinGrants()) s.join_grants.emplace(grant.getFirst(), grant.getSecond());

  MQ_TRY(check_struct_list(r.getViewers()));
  for (auto e : r.getViewers()) {
    auto kind = e.getKind();
    const auto which = static_cast<uint16_t>(kind.which());
    // A viewer of an unknown kind costs only that connection, not the whole hand-over. The numbers
    // 0 to 2 are the three kinds handled in the switch below.
    if (which > 2) {
      hlog()->warn("viewer {}: connection of unknown kind {} not continued", e.getViewerId(), which);
      // Taking ownership and leaving the scope closes the connection; otherwise it would stay open
      // with nobody serving it.
      Fd skipped = fd_from_bits(e.getFd());
      continue;
    }
    CarriedViewer v;
    v.fd = fd_from_bits(e.getFd());
    s.viewers.push_back(std::move(v));
    CarriedViewer& back = s.viewers.back();
    const auto access = static_cast<uint16_t>(e.getAccess());
    // Checked as a number before the cast, so that no value outside the enum gets into the record.
    // The viewer is already in s, so its descriptor is not closed by this return.
    if (access > 1) return not_in_schema(access);
    back.access = static_cast<AccessMode>(access);
    back.viewer_id = e.getViewerId();
    if (e.getInsideSession() != 0) back.inside_session = e.getInsideSession();
    back.pending_input = to_bytes(e.getPendingInput());
    back.label = MQ_TRY(text_to_string(e.getLabel()));
    switch (kind.which()) {
      case wire::CarriedViewer::Kind::REQUEST_LOOP: back.kind = carried::RequestLoop{}; break;
      case wire::CarriedViewer::Kind::SESSION_STREAM:
        back.kind = carried::SessionStream{kind.getSessionStream().getStreamSession(),
                                           kind.getSessionStream().getStreamValue()};
        break;
      // Only control mode can arrive here, since higher numbers were skipped above.
      default: back.kind = carried::ControlMode{MQ_TRY(read_client_state(kind.getControlMode()))}; break;
    }
  }

  s.version = r.getVersion();
  auto exe = r.getPreviousExecutable();
  s.previous_executable.assign(reinterpret_cast<const char*>(exe.begin()), exe.size());
  s.previous_version = MQ_TRY(text_to_string(r.getPreviousVersion()));
  s.args = MQ_TRY(read_text_list(r.getArgs()));
  s.next_session_id = r.getNextSessionId();
  s.next_viewer_id = r.getNextViewerId();
  if (r.getControlFd() >= 0) s.control_fd = Fd(r.getControlFd());
  // s is a reference, so without the explicit move this would ask for a copy of records that own
  // descriptors.
  return std::move(s);
}


// A signed 32-bit decimal: an optional sign, then digits and nothing else.
Result<int> parse_descriptor_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error("cannot parse integer from empty string");
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + (c - '0');
    // Tested after each digit, so a long input stops before the 64-bit value can overflow. The
    // bound admits 2147483648 because "-2147483648" is valid; without the minus sign, the check
    // after the negation rejects it.
    if (value > int64_t(INT32_MAX) + 1) return Error("number too large to fit in target type");
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return Error("number too large to fit in target type");
  return static_cast<int>(value);
}

// A C string ends at its first NUL, so such a text would reach the new program cut short; it is
// replaced by an empty one.
std::string nul_free(const std::string& s) { return s.find('\0') == std::string::npos ? s : std::string(); }

// Marks every descriptor but the standard streams and `keep` close-on-exec.
void close_others_on_exec(std::vector<int> keep) {
  keep.push_back(0);
  keep.push_back(1);
  keep.push_back(2);
  // The gap walk needs ascending numbers without duplicates, and the fallback's binary search
  // needs them sorted.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  // Every gap between kept numbers in one call each, where the kernel can.
  unsigned from = 0;
  bool ranges_ok = true;
  for (int k : keep) {
    if (k < 0) continue;
    // With 0, 1, 2 and 7 kept, the first three leave no gap, 7 marks 3 to 6, and the call after
    // the loop marks everything from 8 up.
    if (static_cast<unsigned>(k) > from &&
        ::close_range(from, static_cast<unsigned>(k) - 1, CLOSE_RANGE_CLOEXEC) != 0) {
      // The fallback starts over with the full listing; marking a descriptor twice does no harm.
      ranges_ok = false;
      break;
    }
    from = static_cast<unsigned>(k) + 1;
  }
  if (ranges_ok && ::close_range(from, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: one descriptor at a time, from the process's listing.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> open;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    // Leaves out "." and "..", which are not numbers, and the listing's own descriptor, which is
    // closed before the marks are set.
    if (end != e->d_name && *end == '\0' && n != ::dirfd(dir)) open.push_back(static_cast<int>(n));
  }
  ::closedir(dir);
  for (int fd : open)
    if (!std::binary_search(keep.begin(), keep.end(), fd)) (void)set_cloexec(fd, true);
}

}  // namespace

// The table is indexed by the variant's position, so it must list the names in the order of
// CarriedKind's alternatives and grow with them; an extra alternative would index past its end.
std::string_view carried_kind_name(const CarriedKind& kind) {
  static constexpr std::string_view names[] = {"control", "attach", "control mode"};
  return names[kind.index()];
}

// Moves ownership of the frozen descriptors into the new state. Only the sessions, their extras
// and sockets and the next id are set here; the version, arguments, viewers and the rest are for
// the caller to fill in.
HandoffState handoff_state(FrozenState frozen) {
  HandoffState state;
  state.sessions = std::move(frozen.sessions);
  state.session_extras = std::move(frozen.extras);
  state.session_sockets = std::move(frozen.sockets);
  state.next_session_id = frozen.next_id;
  return state;
}

// The descriptors are owned by the records, so dropping the state closes
// them all.
void release_handoff_state(HandoffState state) { (void)state; }

// Returns bare numbers, still owned by s, for use as the list an exec must keep open. The state
// file's own descriptor is not among them; fall_back_to_previous adds it separately.
std::vector<int> handoff_descriptors(const HandoffState& s) {
  std::vector<int> out;
  auto add = [&](const Fd& fd) {
    if (fd.valid()) out.push_back(fd.get());
  };
  for (const auto& f : s.sessions) {
    add(f.master_fd);
    add(f.snapshot_fd);
  }
  for (const auto& sock : s.session_sockets) add(sock.fd);
  add(s.control_fd);
  if (s.daemon_extra) add(s.daemon_extra->fd);
  for (const auto& v : s.viewers) add(v.fd);
  return out;
}

// Gives up ownership without closing anything. It has to cover the same members as
// handoff_descriptors: a descriptor left out here would be closed when a failed decode drops its
// state. Afterwards s no longer knows the numbers.
void forget_descriptors(HandoffState& s) {
  for (auto& f : s.sessions) {
    (void)f.master_fd.release();
    (void)f.snapshot_fd.release();
  }
  for (auto& sock : s.session_sockets) (void)sock.fd.release();
  (void)s.control_fd.release();
  if (s.daemon_extra) (void)s.daemon_extra->fd.release();
  for (auto& v : s.viewers) (void)v.fd.release();
}

Result<Bytes> encode_handoff_state(const HandoffState& state) {
  return guard_decode([&]() -> Result<Bytes> {
    OutMessage message;
    write_state(state, message.initRoot<wire::HandoffState>());
    auto words = capnp::messageToFlatArray(message);
    // A view into words, which is freed on return, hence the copy into the result.
    auto bytes = words.asBytes();
    return Bytes(bytes.begin(), bytes.end());
  });
}

Result<Fd> write_handoff_state(const HandoffState& state) {
  Fd file = MQ_TRY(create_memfd(kHandoffFileName));
  auto encoded = encode_handoff_state(state);
  if (!encoded) return std::move(encoded).error().context("serialising the handoff state");
  std::span<const uint8_t> rest(*encoded);
  // A write may take only part of the data, so the loop goes on with the remainder until nothing
  // is left.
  while (!rest.empty()) {
    ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("writing the handoff file").context("serialising the handoff state");
    // Treated as a failure, since retrying a write that makes no progress could loop forever.
    if (n == 0) return Error("the handoff file took no bytes").context("serialising the handoff state");
    rest = rest.subspan(static_cast<size_t>(n));
  }
  // Only a completely written file is made inheritable. Its offset is left at the end, so the
  // reader has to rewind.
  MQ_TRY(set_cloexec(file.get(), false));
  return file;
}

Result<HandoffState> decode_handoff_state(const wire::HandoffState::Reader& root) {
  // Declared outside the decoding call, so the descriptors adopted before a failure can still be
  // reached below.
  HandoffState state;
  auto decoded = guard_decode([&] { return decode_into(root, state); });
  if (!decoded) {
    // What the message names stays open: the caller decides about it.
    forget_descriptors(state);
    return std::move(decoded).error();
  }
  return std::move(*decoded);
}

Result<HandoffState> read_handoff_state_from(int fd) {
  // Reading through a duplicate leaves fd open and owned by the caller. Both share one file
  // offset, hence the rewind, which also lets the same file be read again after going back to the
  // previous program.
  Fd copy = MQ_TRY(dup_cloexec(fd));
  if (::lseek(copy.get(), 0, SEEK_SET) < 0) return Error::system();
  auto parsed = [&]() -> Result<HandoffState> {
    try {
      kj::FdInputStream raw(copy.get());
      // The wrapper only borrows its buffer.
      auto buffer = kj::heapArray<kj::byte>(kStateReadBuffer);
      kj::BufferedInputStreamWrapper buffered(raw, buffer);
      capnp::ReaderOptions options;
      options.traversalLimitInWords = UINT64_MAX;
      options.nestingLimit = kNestingLimit;
      capnp::InputStreamMessageReader reader(buffered, options);
      return decode_handoff_state(reader.getRoot<wire::HandoffState>());
    } catch (const kj::Exception& e) {
      // Building the reader throws on a cut-off or malformed message.
      return decode_error(e);
    }
  }();
  if (!parsed) return std::move(parsed).error().context("parsing the handoff state");
  if (parsed->version != kHandoffVersion) {
    uint32_t version = parsed->version;
    // Not ours to continue: the descriptors stay as they are.
    forget_descriptors(*parsed);
    return err("handoff state format {} (this executable reads {})", version, kHandoffVersion);
  }
  return std::move(*parsed);
}

// An empty optional means an ordinary start without a hand-over; an error means a hand-over was
// announced but could not be read.
Result<std::optional<HandoffState>> read_handoff_state() {
  const char* value = std::getenv(kHandoffFdEnv);
  if (!value) return std::optional<HandoffState>();
  // Copied before the variable is removed, as unsetenv may invalidate the pointer. Removing it
  // keeps programs started later from taking the number for a hand-over of their own.
  std::string text = value;
  ::unsetenv(kHandoffFdEnv);
  auto number = parse_descriptor_number(text);
  if (!number) return std::move(number).error().context(fmt::format("{} is not a descriptor number", kHandoffFdEnv));
  const int fd = *number;
  // Comes before the number is adopted, so a failure returns without closing a descriptor that may
  // not belong to the hand-over.
  MQ_TRY(set_cloexec(fd, true));
  Fd inherited(fd);
  HandoffState state = MQ_TRY(read_handoff_state_from(fd));
  hlog()->info("continuing from {} ({}) with {} session(s)", state.previous_executable, state.previous_version,
               state.sessions.size());
  // Kept open for as long as the state lives, because fall_back_to_previous passes this same file
  // on.
  state.state_fd = std::move(inherited);
  return std::optional<HandoffState>(std::move(state));
}

// Returns the current environment without the names being overridden; the new values are not added
// here but by exec_with_env.
std::vector<std::string> build_child_env(const EnvOverrides& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // The marker reaches a program only when it is passed as an override. If it were inherited,
    // the successor of a daemon that had once been fallen back to would refuse to go back itself.
    if (name == kHandoffFallbackEnv) continue;
    bool overridden =
        std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    // Leaving the old entry out avoids two entries of one name, of which the program might read
    // the wrong one.
    if (!overridden) out.emplace_back(entry);
  }
  return out;
}

// Replaces the process and returns only when that failed, with descriptor flags, signal actions
// and signal mask put back so the daemon can carry on. The path becomes the first argument and
// args follow it. A program_fd of 0 or more selects the open file to run in place of the path.
Error exec_with_env(const std::string& path, const std::vector<std::string>& args, const EnvOverrides& overrides,
                    const std::vector<int>& given, int program_fd, const std::function<void()>& last_step) {
  std::vector<std::string> argv_text{nul_free(path)};
  for (const auto& a : args) argv_text.push_back(nul_free(a));
  std::vector<std::string> env_text = build_child_env(overrides);
  for (const auto& [name, value] : overrides) env_text.push_back(nul_free(name + "=" + value));
  // These point into argv_text and env_text, which must not change from here on: a reallocation
  // would leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Only what the new program is meant to inherit may reach it: everything
  // else is made close-on-exec before the inherited ones are made
  // inheritable.
  std::vector<int> inherit = given;
  for (int fd : kept_across_exec()) inherit.push_back(fd);
  close_others_on_exec(inherit);
  for (int fd : inherit) (void)set_cloexec(fd, false);

  // A blocked or ignored signal would stay so in the new program; handlers
  // go back to the default by the exec itself.
  sigset_t all, saved_mask;
  // The set is empty despite its name, so installing it as the mask unblocks every signal.
  sigemptyset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
  std::vector<std::pair<int, struct sigaction>> ignored;
  for (int sig = 1; sig < NSIG; ++sig) {
    // The system does not allow the action of these two to be changed.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    // The query also fails for numbers the C library reserves for itself; those are passed over
    // like signals that are not ignored.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Only signals really switched to the default are remembered, so the restoring loop touches
    // nothing else.
    if (::sigaction(sig, &dfl, nullptr) == 0) ignored.emplace_back(sig, current);
  }

  // Runs when all else is prepared, directly before the exec. It also runs when the exec then
  // fails, so its effects are not undone here.
  if (last_step) last_step();
  // Running from the descriptor works even after the file at the path was replaced or deleted.
  if (program_fd >= 0)
    ::fexecve(program_fd, argv.data(), envp.data());
  else
    ::execve(argv[0], argv.data(), envp.data());
  // Saved at once, because the clean-up calls below may overwrite errno.
  const int failure = errno;
  // Nothing that was made inheritable for this exec stays so.
  for (int fd : inherit) (void)set_cloexec(fd, true);
  for (const auto& [sig, action] : ignored) ::sigaction(sig, &action, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  return Error::system(failure);
}

// Runs the job from the blocking pool, so the coroutine's own thread stays free while the launcher
// works. If the job's exec succeeds the process is replaced and nothing resumes here, so a result
// always describes a failure.
boost::asio::awaitable<Error> exec_on_launcher_task(boost::asio::any_io_executor blocking_pool,
                                                    std::function<Error()> exec_job) {
  // The answer is boxed: a one-shot carries its value inside a Result, which
  // cannot hold an Error as its value.
  struct Answer {
    Error error;
  };
  auto exec = [job = std::move(exec_job)]() mutable {
    try {
      return Answer{run_on_launcher(std::move(job))};
    } catch (const std::exception& e) {
      // A launcher fault ends this request, not the pool thread.
      return Answer{err("{}", e.what())};
    }
  };
  auto answer = co_await async::run_blocking(std::move(blocking_pool), std::move(exec));
  if (!answer) co_return err("the launcher thread answers");
  co_return std::move(answer->error);
}

// Executes the earlier program with the state file it wrote, and returns only if that fails. The
// state is held by value, so its descriptors stay open up to the exec; after a failure, returning
// closes them.
Error fall_back_to_previous(HandoffState state, const Error& why) {
  // The marker is set when this program was itself started by a fallback. Stopping here keeps two
  // programs that both fail from executing each other endlessly.
  if (std::getenv(kHandoffFallbackEnv))
    return err("{} (and this is already the previous executable; giving up)", why.to_string());
  hlog()->warn("cannot continue: {}; going back to {}", why.to_string(), state.previous_executable);
  const std::string path = state.previous_executable;
  const std::vector<std::string> args = state.args;
  const int state_fd = state.state_fd.get();
  // exec_with_env clears the flag too but ignores a failure. Here it counts, since without this
  // file the earlier program would have nothing to continue from.
  if (auto st = set_cloexec(state_fd, false); !st) return std::move(st).error();
  // With the state file at descriptor 9, the variable holds "9", which read_handoff_state parses
  // in the program started next.
  EnvOverrides overrides{{kHandoffFdEnv, std::to_string(state_fd)}, {kHandoffFallbackEnv, "1"}};
  std::vector<int> inherit = handoff_descriptors(state);
  inherit.push_back(state_fd);
  // Gives -1 when the state has no marked executable, and exec_with_env then goes by the path.
  const int program_fd = previous_executable_fd(state);
  Error failed = [&] {
    try {
      return run_on_launcher([&] { return exec_with_env(path, args, overrides, inherit, program_fd); });
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  }();
  return std::move(failed).context("re-executing the previous daemon");
}

namespace {

// Holds -1 until keep_own_executable has opened the file, and also if opening failed.
std::atomic<int> g_own_executable{-1};
std::once_flag g_own_executable_once;

// Linux adds this to the link's target once the running file has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";
// The name of the pair that marks a `DaemonExtra` as the way back.
constexpr const char* kExecutablePair = "previous executable";

}  // namespace

// Has to run before the file on disk is replaced for the way back to be of use in time: an open
// descriptor keeps referring to the running program whatever happens to its path. Only the first
// call opens it, and a failure is logged and not retried.
void keep_own_executable() {
  std::call_once(g_own_executable_once, [] {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) hlog()->warn("opening this executable: {}", std::strerror(errno));
    g_own_executable.store(fd);
  });
}

int own_executable() { return g_own_executable.load(); }

// Returns the path this program was started from, with the deletion mark cut off: "/opt/d
// (deleted)" gives "/opt/d". Such a path may now lead to another file or none, so it is accepted
// only if the program's own descriptor is available.
Result<std::string> running_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("locating this executable");
  std::string path = exe.string();
  if (!path.ends_with(kDeleted)) return path;
  path.resize(path.size() - kDeleted.size());
  if (own_executable() < 0)
    return err("{} was replaced or deleted after this daemon started, so it could not be started again", path)
        .context("locating this executable");
  return path;
}

Result<DaemonExtra> previous_executable_record(const std::string& path) {
  if (own_executable() < 0) return err("this executable was not opened at start-up").context("locating this executable");
  DaemonExtra record;
  // A duplicate, so that dropping the record does not close the descriptor kept for later
  // upgrades.
  record.fd = Fd(MQ_TRY_CTX(dup_fd(own_executable()), "locating this executable"));
  record.pairs.emplace_back(kExecutablePair, path);
  return record;
}

// Returns a number that state still owns, or -1. The descriptor alone is not enough: a DaemonExtra
// can carry something else, so only one with the marking pair is taken for a program to execute.
int previous_executable_fd(const HandoffState& state) {
  if (!state.daemon_extra || !state.daemon_extra->fd.valid()) return -1;
  const auto& pairs = state.daemon_extra->pairs;
  bool marked = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == kExecutablePair; });
  return marked ? state.daemon_extra->fd.get() : -1;
}

}  // namespace mq::daemon
