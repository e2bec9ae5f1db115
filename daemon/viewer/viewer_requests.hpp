#pragma once
// The request loop of a viewer's control stream, after its handshake: it
// serves the viewer's requests and pushes session, approval and pipe events
// to it, until the stream ends, turns into a session stream or a
// control-mode client, or is carried across an upgrade.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "daemon/state/state.hpp"
#include "daemon/viewer/framing.hpp"
#include "daemon/viewer/pipes.hpp"
#include "daemon/viewer/request_rules.hpp"
#include "daemon/state/viewer_log.hpp"
#include "platform/async/channel.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

struct CarryHandle;

// How long an upgrade request waits for the daemon's answer, and how many
// pipes one viewer may hold open.
inline constexpr std::chrono::seconds kUpgradeAnswerLimit{60};
inline constexpr std::size_t kMaxPipesPerViewer = 8;

struct JoinTask {
  std::shared_ptr<boost::asio::cancellation_signal> cancel;
  std::shared_ptr<std::atomic<bool>> done;
};

struct PipeEntry {
  async::UnboundedSender<PipeItem> items;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Viewer {
  Origin origin = Origin::Local;
  uint64_t in_session = 0;
  std::string label;
  std::string name;
  std::optional<int> descriptor;
  std::unique_ptr<CarryGuard> carry_guard;
  uint64_t id = 0;
  AccessMode mode = AccessMode::ReadWrite;
  std::unique_ptr<FrameSource> frames;
  std::unique_ptr<FramedWriter> writer;
  StreamOpener opener;
  SharedState state;
};

class RequestLoop {
 public:
  explicit RequestLoop(Viewer v) : v_(std::move(v)) {}
  ~RequestLoop() {
    for (auto& j : joins_)
      if (!j.done->load()) j.cancel->emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::awaitable<Status> run(bool announce);

 private:
  // The connection's registration turned into the record a carry needs;
  // none for connections that cannot be carried.
  std::shared_ptr<CarryHandle> carry_handle();
  // Hands the connection over to the upgrade; false when the stream had
  // ended first.
  boost::asio::awaitable<bool> carry();
  bool inside() const { return v_.origin == Origin::InSession; }
  bool read_only() const { return v_.mode != AccessMode::ReadWrite; }

  // A reply that cannot be encoded (past the frame limit) is answered by an
  // error that says so, and logged: the viewer learns why its answer is
  // missing, and the connection goes on.
  Status send(const Reply& r) {
    auto queued = v_.writer->queue(r);
    if (queued) return queued;
    std::string_view name = reply_name(static_cast<uint16_t>(r.index()));
    vlog()->warn("viewer {}: cannot send a {} reply: {}", v_.label, name, queued.error().to_string());
    return v_.writer->queue(
        rep::Error{ErrorCode::Failed, fmt::format("the daemon cannot send its {} reply: {}", name, queued.error().to_string())});
  }
  Status send_sessions(std::vector<SessionInfo> sessions) {
    return queue_session_list(std::move(sessions), [&](std::vector<SessionInfo> listed) {
      return v_.writer->queue(rep::Sessions{std::move(listed)});
    });
  }
  Status send_error(ErrorCode code, std::string text) { return send(rep::Error{code, std::move(text)}); }
  Status refuse(std::string text) { return send_error(ErrorCode::Refused, std::move(text)); }

  // Serves one request; a handler that ends the loop sets `end_`.
  boost::asio::awaitable<Status> handle(InMessage& msg);
  boost::asio::awaitable<Status> dispatch(Request& req);

  boost::asio::awaitable<Status> on_upgrade(const req::Upgrade& r);
  boost::asio::awaitable<Status> become_session_stream(const req::AttachInline& r);
  boost::asio::awaitable<Status> become_control_mode(std::string name);
  Status on_join(const req::JoinSession& r);
  Status on_pipe_open(const req::PipeOpen& r);
  // After an event went out to the viewer: pipes learn what was written.
  void pipe_event_written(const ViewerEvent& ev);

  Viewer v_;
  std::optional<async::UnboundedSender<ViewerEvent>> events_tx_;
  std::vector<JoinTask> joins_;
  std::map<uint32_t, PipeEntry> pipes_;
  // The backlog of every pipe whose pipeClosed is not yet written, oldest
  // first per id: a reused id's events follow the old pipe's last one.
  std::map<uint32_t, std::deque<std::shared_ptr<PipeBacklog>>> backlogs_;
  // Set by attachInline: once its answer is out, the control stream becomes
  // the session stream.
  std::optional<req::AttachInline> inline_attach_;
  // Set by controlMode, with the client's name: once its answer is out, the
  // connection becomes a control-mode client.
  std::optional<std::string> control_mode_;
  boost::asio::any_io_executor ex_;
  std::optional<Status> end_;
};

// Text left blank after trimming white space reads as absent.
std::optional<std::string> non_blank(const std::optional<std::string>& text);
// What a passkey certificate names its key by.
std::vector<uint8_t> sha256_bytes(std::span<const uint8_t> data);

}  // namespace mq::daemon
