#include "proto/records.hpp"

#include "proto/frame.hpp"

namespace mq {

namespace {

uint64_t or_zero(std::optional<uint64_t> v) { return v.value_or(0); }
std::optional<uint64_t> nonzero(uint64_t v) { return v ? std::optional<uint64_t>(v) : std::nullopt; }

}  // namespace

std::string_view access_mode_name(AccessMode mode) {
  return mode == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite";
}

Result<AccessMode> read_access_mode(wire::AccessMode raw) {
  auto v = static_cast<uint16_t>(raw);
  if (v > 1) return not_in_schema(v);
  return static_cast<AccessMode>(v);
}

void write_session_info(const SessionInfo& info, wire::SessionInfo::Builder b) {
  b.setId(info.id);
  b.setTitle(kj::StringPtr(info.title.c_str(), info.title.size()));
  b.setCommand(kj::StringPtr(info.command.c_str(), info.command.size()));
  b.setCwd(optional_text(info.cwd));
  b.setCols(info.cols);
  b.setRows(info.rows);
  b.setCreatedUnixMs(info.created_unix_ms);
  b.setController(or_zero(info.controller));
  b.setControllerName(optional_text(info.controller_name));
  if (info.exited)
    b.getExit().setExited(*info.exited);
  else
    b.getExit().setRunning();
  b.setSandbox(or_zero(info.sandbox));
  b.setProfile(optional_text(info.profile));
  b.setRenamed(info.renamed);
}

Result<SessionInfo> read_session_info(wire::SessionInfo::Reader r) {
  return guard_decode([&]() -> Result<SessionInfo> {
    SessionInfo info;
    info.id = r.getId();
    info.title = MQ_TRY(text_to_string(r.getTitle()));
    info.command = MQ_TRY(text_to_string(r.getCommand()));
    info.cwd = MQ_TRY(text_to_optional_string(r.getCwd()));
    info.cols = r.getCols();
    info.rows = r.getRows();
    info.created_unix_ms = r.getCreatedUnixMs();
    info.controller = nonzero(r.getController());
    info.controller_name = MQ_TRY(text_to_optional_string(r.getControllerName()));
    auto exit = r.getExit();
    switch (exit.which()) {
      case wire::SessionInfo::Exit::RUNNING:
        break;
      case wire::SessionInfo::Exit::EXITED:
        info.exited = exit.getExited();
        break;
      default:
        return not_in_schema(static_cast<uint16_t>(exit.which()));
    }
    info.sandbox = nonzero(r.getSandbox());
    info.profile = MQ_TRY(text_to_optional_string(r.getProfile()));
    info.renamed = r.getRenamed();
    return info;
  });
}

Result<std::vector<SessionInfo>> read_session_list(capnp::List<wire::SessionInfo>::Reader list) {
  return guard_decode([&]() -> Result<std::vector<SessionInfo>> {
    MQ_TRY(check_struct_list(list));
    std::vector<SessionInfo> out;
    out.reserve(list.size());
    for (auto r : list) out.push_back(MQ_TRY(read_session_info(r)));
    return out;
  });
}

void write_session_list(const std::vector<SessionInfo>& infos, capnp::List<wire::SessionInfo>::Builder b) {
  for (unsigned i = 0; i < b.size() && i < infos.size(); ++i) write_session_info(infos[i], b[i]);
}

void write_session_event(const SessionEvent& ev, wire::SessionEvent::Builder b) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Created>) {
          write_session_info(e.info, b.initCreated());
        } else if constexpr (std::is_same_v<T, event::Resized>) {
          auto g = b.initResized();
          g.setCols(e.cols);
          g.setRows(e.rows);
        } else if constexpr (std::is_same_v<T, event::TitleChanged>) {
          b.setTitleChanged(kj::StringPtr(e.title.c_str(), e.title.size()));
        } else if constexpr (std::is_same_v<T, event::CwdChanged>) {
          b.setCwdChanged(optional_text(e.cwd));
        } else if constexpr (std::is_same_v<T, event::ControllerChanged>) {
          auto g = b.initControllerChanged();
          g.setController(or_zero(e.controller));
          g.setName(optional_text(e.name));
        } else if constexpr (std::is_same_v<T, event::Bell>) {
          b.setBell();
        } else if constexpr (std::is_same_v<T, event::Exited>) {
          auto s = b.initExited();
          if (e.status)
            s.setStatus(*e.status);
          else
            s.setNone();
        } else {
          static_assert(std::is_same_v<T, event::Removed>);
          b.setRemoved();
        }
      },
      ev);
}

Result<SessionEvent> read_session_event(wire::SessionEvent::Reader r) {
  return guard_decode([&]() -> Result<SessionEvent> {
    using W = wire::SessionEvent;
    switch (r.which()) {
      case W::CREATED:
        return SessionEvent(event::Created{MQ_TRY(read_session_info(r.getCreated()))});
      case W::RESIZED:
        return SessionEvent(event::Resized{r.getResized().getCols(), r.getResized().getRows()});
      case W::TITLE_CHANGED:
        return SessionEvent(event::TitleChanged{MQ_TRY(text_to_string(r.getTitleChanged()))});
      case W::CWD_CHANGED:
        return SessionEvent(event::CwdChanged{MQ_TRY(text_to_optional_string(r.getCwdChanged()))});
      case W::CONTROLLER_CHANGED: {
        auto g = r.getControllerChanged();
        return SessionEvent(event::ControllerChanged{nonzero(g.getController()),
                                                     MQ_TRY(text_to_optional_string(g.getName()))});
      }
      case W::BELL:
        return SessionEvent(event::Bell{});
      case W::EXITED: {
        auto s = r.getExited();
        switch (s.which()) {
          case wire::ExitStatus::NONE:
            return SessionEvent(event::Exited{});
          case wire::ExitStatus::STATUS:
            return SessionEvent(event::Exited{s.getStatus()});
          default:
            return not_in_schema(static_cast<uint16_t>(s.which()));
        }
      }
      case W::REMOVED:
        return SessionEvent(event::Removed{});
    }
    return not_in_schema(static_cast<uint16_t>(r.which()));
  });
}

}  // namespace mq
