#pragma once
// The control-mode clients of one daemon share what the clients of one tmux
// session share: one current window, the windows' sizes and the list of
// clients. A window takes the size of the latest client to attach that has
// a size for it (tmux's "window-size latest"), a client's own size for one
// window before its size for all. Each client's loop keeps its own copy of
// the current window; news from another client reaches it through its event
// channel.
//
//   auto member = daemon.control_group->join(viewer_id, [events](GroupNews n) { events.send(n); });
//   member->set_client_size(WindowSize{100, 30});
//   auto size = member->group().size_for(window);  // 100x30 unless a later client has one

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mq::daemon::cc {

// Columns and rows.
using WindowSize = std::pair<uint16_t, uint16_t>;

// News for one client's loop from another client, or from its own command
// when the news is for every client.
struct GroupNews {
  // The shared current window became this one.
  struct CurrentWindow {
    uint64_t window = 0;
  };
  // Another client detached this one.
  struct Detach {};
  std::variant<CurrentWindow, Detach> what;
};

// What list-clients shows of a client's flags.
struct ClientFlags {
  bool wait_exit = false;
  std::optional<uint32_t> pause_after;
  bool read_only = false;
};
// tmux's text of them: "attached,focused,control-mode,pause-after=10,UTF-8".
std::string client_flags_text(const ClientFlags& flags);

class ControlGroup : public std::enable_shared_from_this<ControlGroup> {
 public:
  using Notify = std::function<void(GroupNews)>;

  // One client's place in the group; leaving it is dropping it.
  class Member {
   public:
    Member(std::shared_ptr<ControlGroup> group, uint64_t id) : group_(std::move(group)), id_(id) {}
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    ControlGroup& group() const { return *group_; }
    void set_client_size(WindowSize size);
    // Absent clears the client's size for the window.
    void set_window_size(uint64_t window, std::optional<WindowSize> size);
    void set_flags(ClientFlags flags);
    // Makes `window` the current window of every client and tells each,
    // this one too; false when it was current already.
    bool select_window(uint64_t window);
    // Sends every other client the news to detach.
    void detach_others();

   private:
    std::shared_ptr<ControlGroup> group_;
    uint64_t id_;
  };

  // The client with `viewer_id` joins as the latest; `notify` hands it news.
  std::unique_ptr<Member> join(uint64_t viewer_id, Notify notify);

  // The size of the latest client that has one for `window` (its own for
  // the window, else its size for all); without a window, the latest size
  // for all. Nothing when no client has one.
  std::optional<WindowSize> size_for(std::optional<uint64_t> window) const;
  // The viewer ids of every client, by which they act towards sessions.
  std::vector<uint64_t> viewer_ids() const;
  // Every client's flags, oldest client first.
  std::vector<ClientFlags> flags() const;

  std::optional<uint64_t> current_window() const;
  // The current window; `fallback` becomes it when there is none yet.
  std::optional<uint64_t> current_window_or(std::optional<uint64_t> fallback);
  // A window that went: `next` becomes current in its place, when it was
  // current. No news, as every client makes the same choice.
  void window_gone(uint64_t window, std::optional<uint64_t> next);

 private:
  struct Client {
    uint64_t viewer_id = 0;
    Notify notify;
    std::optional<WindowSize> size;
    std::map<uint64_t, WindowSize> window_sizes;
    ClientFlags flags;
  };
  // Sends news outside the lock: a loop's channel never waits, but the
  // lock is the group's alone.
  void tell(std::vector<Notify> to, const GroupNews& news);

  mutable std::mutex mu_;
  uint64_t next_id_ = 0;
  // By join order: the last is the latest.
  std::map<uint64_t, Client> clients_;
  std::optional<uint64_t> current_window_;
};

}  // namespace mq::daemon::cc
