#include "proto/messages.hpp"

#include <type_traits>

namespace mq {

namespace {

template <typename T, typename V, size_t I = 0>
constexpr size_t index_of() {
  static_assert(I < std::variant_size_v<V>, "type is not a variant member");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>)
    return I;
  else
    return index_of<T, V, I + 1>();
}

kj::StringPtr text(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

template <typename Root, typename T, typename Write>
Status queue_message(Bytes& out, const T& value, Write write) {
  OutMessage m;
  write(value, m.initRoot<Root>());
  return append_frame(out, m);
}

constexpr std::array<std::string_view, kRequestVariants> kRequestNames = {
    "hello",        "listSessions",    "attach",           "detach",       "newSession",    "killSession",
    "ticket",       "renameSession",   "controlMode",      "enrollSshKey", "sshEnrollTicket",
    "issuePasskeyCert", "ping",        "attachInline",     "joinSession",  "approve",       "listApprovals",
    "newSessionIn", "githubStatus",    "upgrade",          "pipeOpen",     "pipeData",      "pipeClose"};

constexpr std::array<std::string_view, kReplyVariants> kReplyNames = {
    "helloOk",           "rejected",         "sessions",           "sessionEvent",    "sessionCreated",
    "error",             "ticket",           "controlModeOk",      "sshCert",         "sshEnrollCommand",
    "passkeyCert",       "pong",             "attachInlineOk",     "approvalRequested", "approvalResolved",
    "approvals",         "joinGranted",      "githubLoginRequested", "githubLoginResolved", "upgradeStarting",
    "pipeOpened",        "pipeData",         "pipeClosed"};

static_assert(kRequestVariants == 23 && kReplyVariants == 23);

// ------------------------------------------------------------------ auth

void write_passkey(const PasskeyAssertion& a, wire::PasskeyAssertion::Builder b) {
  b.setAlg(a.alg);
  b.setCertificate(as_data(a.certificate));
  b.setPublicKey(as_data(a.public_key));
  b.setAuthenticatorData(as_data(a.authenticator_data));
  b.setClientDataJson(as_data(a.client_data_json));
  b.setSignature(as_data(a.signature));
}

PasskeyAssertion read_passkey(wire::PasskeyAssertion::Reader r) {
  return {r.getAlg(),
          to_bytes(r.getCertificate()),
          to_bytes(r.getPublicKey()),
          to_bytes(r.getAuthenticatorData()),
          to_bytes(r.getClientDataJson()),
          to_bytes(r.getSignature())};
}

void write_auth(const Auth& a, wire::Auth::Builder b) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, auth::TicketExchange>)
          b.setTicketExchange(as_data(v.token));
        else if constexpr (std::is_same_v<T, auth::Credential>)
          b.setCredential(as_data(v.token));
        else if constexpr (std::is_same_v<T, auth::TicketOnce>)
          b.setTicketOnce(as_data(v.token));
        else if constexpr (std::is_same_v<T, auth::Passkey>)
          write_passkey(v.assertion, b.initPasskey());
        else  // Local, and Unknown, which has nothing to say on the wire
          b.setLocal();
      },
      a);
}

Auth read_auth(wire::Auth::Reader r) {
  switch (r.which()) {
    case wire::Auth::TICKET_EXCHANGE:
      return auth::TicketExchange{to_bytes(r.getTicketExchange())};
    case wire::Auth::CREDENTIAL:
      return auth::Credential{to_bytes(r.getCredential())};
    case wire::Auth::TICKET_ONCE:
      return auth::TicketOnce{to_bytes(r.getTicketOnce())};
    case wire::Auth::PASSKEY:
      return auth::Passkey{read_passkey(r.getPasskey())};
    case wire::Auth::LOCAL:
      return auth::Local{};
  }
  return auth::Unknown{static_cast<uint16_t>(r.which())};
}

}  // namespace

// -------------------------------------------------------------- requests

std::string_view request_name(uint16_t which) {
  return which < kRequestNames.size() ? kRequestNames[which] : std::string_view("unknown");
}

uint16_t request_which(wire::Request::Reader r) { return static_cast<uint16_t>(r.which()); }

void write_spawn_options(const SpawnOptions& o, wire::SpawnOptions::Builder b) {
  b.setFlag(o.flag);
  b.setText0(optional_text(o.text0));
  b.setText1(optional_text(o.text1));
  write_text_list(b.initList(unsigned(o.list.size())), o.list);
}

Result<SpawnOptions> read_spawn_options(wire::SpawnOptions::Reader r) {
  return guard_decode([&]() -> Result<SpawnOptions> {
    SpawnOptions o;
    o.flag = r.getFlag();
    o.text0 = MQ_TRY(text_to_optional_string(r.getText0()));
    o.text1 = MQ_TRY(text_to_optional_string(r.getText1()));
    o.list = MQ_TRY(read_text_list(r.getList()));
    return o;
  });
}

void write_request(const Request& request, wire::Request::Builder b) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, req::Hello>) {
          auto g = b.initHello();
          g.setProtocol(v.protocol);
          write_auth(v.auth, g.initAuth());
          auto c = g.initClient();
          c.setName(text(v.client.name));
          c.setLabel(optional_text(v.client.label));
        } else if constexpr (std::is_same_v<T, req::ListSessions>) {
          b.setListSessions();
        } else if constexpr (std::is_same_v<T, req::Attach>) {
          auto g = b.initAttach();
          g.setSession(v.session);
          g.setAttachTag(v.attach_tag);
        } else if constexpr (std::is_same_v<T, req::Detach>) {
          b.initDetach().setSession(v.session);
        } else if constexpr (std::is_same_v<T, req::NewSession>) {
          auto g = b.initNewSession();
          g.setCols(v.cols);
          g.setRows(v.rows);
          write_text_list(g.initCommand(unsigned(v.command.size())), v.command);
          g.setCwd(optional_text(v.cwd));
          write_spawn_options(v.options, g.initOptions());
        } else if constexpr (std::is_same_v<T, req::KillSession>) {
          b.initKillSession().setSession(v.session);
        } else if constexpr (std::is_same_v<T, req::Ticket>) {
          auto g = b.initTicket();
          g.setAccess(to_wire(v.access));
          g.setTtlSecs(v.ttl_secs);
        } else if constexpr (std::is_same_v<T, req::RenameSession>) {
          auto g = b.initRenameSession();
          g.setSession(v.session);
          g.setTitle(text(v.title));
        } else if constexpr (std::is_same_v<T, req::ControlMode>) {
          b.initControlMode().setName(text(v.name));
        } else if constexpr (std::is_same_v<T, req::EnrollSshKey>) {
          auto g = b.initEnrollSshKey();
          g.setPublicKey(text(v.public_key));
          g.setKeyId(text(v.key_id));
          g.setAccess(to_wire(v.access));
          g.setTtlDays(v.ttl_days);
          g.setRelay(optional_text(v.relay));
        } else if constexpr (std::is_same_v<T, req::SshEnrollTicket>) {
          auto g = b.initSshEnrollTicket();
          g.setAccess(to_wire(v.access));
          g.setTtlSecs(v.ttl_secs);
          g.setRelay(optional_text(v.relay));
        } else if constexpr (std::is_same_v<T, req::IssuePasskeyCert>) {
          auto g = b.initIssuePasskeyCert();
          g.setPublicKey(as_data(v.public_key));
          g.setAlg(v.alg);
        } else if constexpr (std::is_same_v<T, req::Ping>) {
          b.initPing().setValue(v.value);
        } else if constexpr (std::is_same_v<T, req::AttachInline>) {
          auto g = b.initAttachInline();
          g.setSession(v.session);
          g.setAttachTag(v.attach_tag);
        } else if constexpr (std::is_same_v<T, req::JoinSession>) {
          auto g = b.initJoinSession();
          g.setTarget(v.target);
          write_text_list(g.initCommand(unsigned(v.command.size())), v.command);
          g.setCols(v.cols);
          g.setRows(v.rows);
        } else if constexpr (std::is_same_v<T, req::Approve>) {
          auto g = b.initApprove();
          g.setId(v.id);
          g.setApproved(v.approved);
        } else if constexpr (std::is_same_v<T, req::ListApprovals>) {
          b.setListApprovals();
        } else if constexpr (std::is_same_v<T, req::NewSessionIn>) {
          auto g = b.initNewSessionIn();
          g.setSession(v.session);
          g.setCols(v.cols);
          g.setRows(v.rows);
          write_text_list(g.initCommand(unsigned(v.command.size())), v.command);
        } else if constexpr (std::is_same_v<T, req::GithubStatus>) {
          b.setGithubStatus();
        } else if constexpr (std::is_same_v<T, req::Upgrade>) {
          b.initUpgrade().setPath(text(v.path));
        } else if constexpr (std::is_same_v<T, req::PipeOpen>) {
          auto g = b.initPipeOpen();
          g.setPipeId(v.pipe_id);
          g.setHost(text(v.host));
          g.setPort(v.port);
        } else if constexpr (std::is_same_v<T, req::PipeData>) {
          auto g = b.initPipeData();
          g.setPipeId(v.pipe_id);
          g.setData(as_data(v.data));
        } else {
          static_assert(std::is_same_v<T, req::PipeClose>);
          b.initPipeClose().setPipeId(v.pipe_id);
        }
        static_assert(index_of<T, Request>() < kRequestVariants);
      },
      request);
}

Result<Request> read_request(wire::Request::Reader r) {
  return guard_decode([&]() -> Result<Request> {
    using W = wire::Request;
    switch (r.which()) {
      case W::HELLO: {
        auto g = r.getHello();
        auto c = g.getClient();
        auto name = MQ_TRY(text_to_string(c.getName()));
        auto label = MQ_TRY(text_to_optional_string(c.getLabel()));
        return Request(req::Hello{g.getProtocol(), read_auth(g.getAuth()), ClientInfo{std::move(name), std::move(label)}});
      }
      case W::LIST_SESSIONS:
        return Request(req::ListSessions{});
      case W::ATTACH:
        return Request(req::Attach{r.getAttach().getSession(), r.getAttach().getAttachTag()});
      case W::DETACH:
        return Request(req::Detach{r.getDetach().getSession()});
      case W::NEW_SESSION: {
        auto g = r.getNewSession();
        auto command = MQ_TRY(read_text_list(g.getCommand()));
        auto cwd = MQ_TRY(text_to_optional_string(g.getCwd()));
        auto options = MQ_TRY(read_spawn_options(g.getOptions()));
        return Request(req::NewSession{g.getCols(), g.getRows(), std::move(command), std::move(cwd), std::move(options)});
      }
      case W::KILL_SESSION:
        return Request(req::KillSession{r.getKillSession().getSession()});
      case W::TICKET: {
        auto g = r.getTicket();
        return Request(req::Ticket{MQ_TRY(read_access_mode(g.getAccess())), g.getTtlSecs()});
      }
      case W::RENAME_SESSION: {
        auto g = r.getRenameSession();
        return Request(req::RenameSession{g.getSession(), MQ_TRY(text_to_string(g.getTitle()))});
      }
      case W::CONTROL_MODE:
        return Request(req::ControlMode{MQ_TRY(text_to_string(r.getControlMode().getName()))});
      case W::ENROLL_SSH_KEY: {
        auto g = r.getEnrollSshKey();
        auto key = MQ_TRY(text_to_string(g.getPublicKey()));
        auto key_id = MQ_TRY(text_to_string(g.getKeyId()));
        auto access = MQ_TRY(read_access_mode(g.getAccess()));
        auto relay = MQ_TRY(text_to_optional_string(g.getRelay()));
        return Request(req::EnrollSshKey{std::move(key), std::move(key_id), access, g.getTtlDays(), std::move(relay)});
      }
      case W::SSH_ENROLL_TICKET: {
        auto g = r.getSshEnrollTicket();
        auto access = MQ_TRY(read_access_mode(g.getAccess()));
        auto relay = MQ_TRY(text_to_optional_string(g.getRelay()));
        return Request(req::SshEnrollTicket{access, g.getTtlSecs(), std::move(relay)});
      }
      case W::ISSUE_PASSKEY_CERT: {
        auto g = r.getIssuePasskeyCert();
        return Request(req::IssuePasskeyCert{to_bytes(g.getPublicKey()), g.getAlg()});
      }
      case W::PING:
        return Request(req::Ping{r.getPing().getValue()});
      case W::ATTACH_INLINE:
        return Request(req::AttachInline{r.getAttachInline().getSession(), r.getAttachInline().getAttachTag()});
      case W::JOIN_SESSION: {
        auto g = r.getJoinSession();
        return Request(
            req::JoinSession{g.getTarget(), MQ_TRY(read_text_list(g.getCommand())), g.getCols(), g.getRows()});
      }
      case W::APPROVE:
        return Request(req::Approve{r.getApprove().getId(), r.getApprove().getApproved()});
      case W::LIST_APPROVALS:
        return Request(req::ListApprovals{});
      case W::NEW_SESSION_IN: {
        auto g = r.getNewSessionIn();
        return Request(
            req::NewSessionIn{g.getSession(), g.getCols(), g.getRows(), MQ_TRY(read_text_list(g.getCommand()))});
      }
      case W::GITHUB_STATUS:
        return Request(req::GithubStatus{});
      case W::UPGRADE:
        return Request(req::Upgrade{MQ_TRY(text_to_string(r.getUpgrade().getPath()))});
      case W::PIPE_OPEN: {
        auto g = r.getPipeOpen();
        return Request(req::PipeOpen{g.getPipeId(), MQ_TRY(text_to_string(g.getHost())), g.getPort()});
      }
      case W::PIPE_DATA:
        return Request(req::PipeData{r.getPipeData().getPipeId(), to_bytes(r.getPipeData().getData())});
      case W::PIPE_CLOSE:
        return Request(req::PipeClose{r.getPipeClose().getPipeId()});
    }
    return not_in_schema(request_which(r));
  });
}

Status queue_request(Bytes& out, const Request& request) {
  return queue_message<wire::Request>(out, request, write_request);
}

bool is_relay_destination(std::string_view host, uint16_t port) {
  return is_relay_destination(host, port, kRelayDestinationHost, kRelayDestinationPort);
}

bool is_relay_destination(std::string_view host, uint16_t port, std::string_view allowed_host,
                          uint16_t allowed_port) {
  if (port != allowed_port || host.size() != allowed_host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != allowed_host[i]) return false;
  }
  return true;
}

// --------------------------------------------------------------- replies

bool is_event_reply(const Reply& reply) {
  return std::holds_alternative<rep::SessionEventReply>(reply) || std::holds_alternative<rep::ApprovalRequested>(reply) ||
         std::holds_alternative<rep::ApprovalResolved>(reply) ||
         std::holds_alternative<rep::GithubLoginRequested>(reply) ||
         std::holds_alternative<rep::GithubLoginResolved>(reply);
}

std::string_view reply_name(uint16_t which) {
  return which < kReplyNames.size() ? kReplyNames[which] : std::string_view("unknown");
}

std::string_view error_code_name(ErrorCode code) {
  static constexpr std::array<std::string_view, 4> names = {"NotFound", "Refused", "Invalid", "Failed"};
  auto i = static_cast<uint16_t>(code);
  return i < names.size() ? names[i] : std::string_view("unknown");
}

ErrorKind error_kind(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound: return ErrorKind::NotFound;
    case ErrorCode::Refused: return ErrorKind::Refused;
    case ErrorCode::Invalid: return ErrorKind::Invalid;
    case ErrorCode::Failed: return ErrorKind::Failed;
  }
  return ErrorKind::Failed;
}

void write_hello_info(const HelloInfo& info, wire::HelloInfo::Builder b) {
  b.setVersion(text(info.version));
  b.setHostname(text(info.hostname));
  b.setHasList(info.list.has_value());
  if (info.list) write_text_list(b.initList(unsigned(info.list->size())), *info.list);
}

Result<HelloInfo> read_hello_info(wire::HelloInfo::Reader r) {
  return guard_decode([&]() -> Result<HelloInfo> {
    HelloInfo info;
    info.version = MQ_TRY(text_to_string(r.getVersion()));
    info.hostname = MQ_TRY(text_to_string(r.getHostname()));
    if (r.getHasList()) info.list = MQ_TRY(read_text_list(r.getList()));
    return info;
  });
}

void write_approval_info(const ApprovalInfo& info, wire::ApprovalInfo::Builder b) {
  b.setId(info.id);
  b.setKind(wire::ApprovalKind::JOIN_SANDBOX);
  b.setRequester(info.requester);
  b.setTarget(info.target);
  b.setCreatedUnixMs(info.created_unix_ms);
  b.setRequesterName(text(info.requester_name));
  b.setTargetName(text(info.target_name));
}

void write_approval_list(const std::vector<ApprovalInfo>& list, capnp::List<wire::ApprovalInfo>::Builder b) {
  for (unsigned i = 0; i < b.size() && i < list.size(); ++i) write_approval_info(list[i], b[i]);
}

Result<ApprovalInfo> read_approval_info(wire::ApprovalInfo::Reader r) {
  return guard_decode([&]() -> Result<ApprovalInfo> {
    if (r.getKind() != wire::ApprovalKind::JOIN_SANDBOX) return not_in_schema(static_cast<uint16_t>(r.getKind()));
    ApprovalInfo info{r.getId(), r.getRequester(), r.getTarget(), r.getCreatedUnixMs(), {}, {}};
    info.requester_name = MQ_TRY(text_to_string(r.getRequesterName()));
    info.target_name = MQ_TRY(text_to_string(r.getTargetName()));
    return info;
  });
}

Result<std::vector<ApprovalInfo>> read_approval_list(capnp::List<wire::ApprovalInfo>::Reader list) {
  return guard_decode([&]() -> Result<std::vector<ApprovalInfo>> {
    MQ_TRY(check_struct_list(list));
    std::vector<ApprovalInfo> out;
    out.reserve(list.size());
    for (auto r : list) out.push_back(MQ_TRY(read_approval_info(r)));
    return out;
  });
}

void write_ssh_cert(const SshCert& c, wire::SshCert::Builder b) {
  b.setSerial(c.serial);
  b.setRole(to_wire(c.role));
  b.setExpiresUnix(c.expires_unix);
  b.setEndpointId(text(c.endpoint_id));
  b.setHostname(text(c.hostname));
  b.setKeyId(text(c.key_id));
  b.setCertificate(text(c.certificate));
  b.setKnownHosts(text(c.known_hosts));
  b.setSshConfig(text(c.ssh_config));
}

Result<SshCert> read_ssh_cert(wire::SshCert::Reader r) {
  return guard_decode([&]() -> Result<SshCert> {
    SshCert c;
    c.serial = r.getSerial();
    c.role = MQ_TRY(read_access_mode(r.getRole()));
    c.expires_unix = r.getExpiresUnix();
    c.endpoint_id = MQ_TRY(text_to_string(r.getEndpointId()));
    c.hostname = MQ_TRY(text_to_string(r.getHostname()));
    c.key_id = MQ_TRY(text_to_string(r.getKeyId()));
    c.certificate = MQ_TRY(text_to_string(r.getCertificate()));
    c.known_hosts = MQ_TRY(text_to_string(r.getKnownHosts()));
    c.ssh_config = MQ_TRY(text_to_string(r.getSshConfig()));
    return c;
  });
}

void write_reply(const Reply& reply, wire::Reply::Builder b) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rep::HelloOk>) {
          auto g = b.initHelloOk();
          g.setViewerId(v.viewer_id);
          g.setAccess(to_wire(v.access));
          g.setProtocol(v.protocol);
          g.setFlag(v.flag);
          g.setCredentialExpires(v.credential_expires);
          write_hello_info(v.info, g.initInfo());
          write_session_list(v.sessions, g.initSessions(unsigned(v.sessions.size())));
          if (v.credential) g.setCredential(as_data(*v.credential));
        } else if constexpr (std::is_same_v<T, rep::Rejected>) {
          b.initRejected().setReason(text(v.reason));
        } else if constexpr (std::is_same_v<T, rep::Sessions>) {
          write_session_list(v.sessions, b.initSessions(unsigned(v.sessions.size())));
        } else if constexpr (std::is_same_v<T, rep::SessionEventReply>) {
          auto g = b.initSessionEvent();
          g.setSession(v.session);
          write_session_event(v.event, g.initEvent());
        } else if constexpr (std::is_same_v<T, rep::SessionCreated>) {
          write_session_info(v.info, b.initSessionCreated());
        } else if constexpr (std::is_same_v<T, rep::Ticket>) {
          b.initTicket().setTicket(text(v.ticket));
        } else if constexpr (std::is_same_v<T, rep::ControlModeOk>) {
          b.setControlModeOk();
        } else if constexpr (std::is_same_v<T, rep::SshCertReply>) {
          write_ssh_cert(v.cert, b.initSshCert());
        } else if constexpr (std::is_same_v<T, rep::SshEnrollCommand>) {
          auto g = b.initSshEnrollCommand();
          g.setCommand(text(v.command));
          g.setLabel(text(v.label));
          g.setExpires(v.expires);
        } else if constexpr (std::is_same_v<T, rep::PasskeyCert>) {
          auto g = b.initPasskeyCert();
          g.setCertificate(as_data(v.certificate));
          g.setExpires(v.expires);
        } else if constexpr (std::is_same_v<T, rep::Pong>) {
          b.initPong().setValue(v.value);
        } else if constexpr (std::is_same_v<T, rep::AttachInlineOk>) {
          b.setAttachInlineOk();
        } else if constexpr (std::is_same_v<T, rep::UpgradeStarting>) {
          auto g = b.initUpgradeStarting();
          g.setFrom(text(v.from));
          g.setTo(text(v.to));
        } else {
          write_event_reply(ViewerEvent(v), b);
        }
      },
      reply);
}

void write_event_reply(const ViewerEvent& ev, wire::Reply::Builder b) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rep::ApprovalRequested>) {
          write_approval_info(v.info, b.initApprovalRequested());
        } else if constexpr (std::is_same_v<T, rep::ApprovalResolved>) {
          auto g = b.initApprovalResolved();
          g.setId(v.id);
          g.setApproved(v.approved);
          g.setBy(text(v.by));
        } else if constexpr (std::is_same_v<T, rep::Approvals>) {
          write_approval_list(v.approvals, b.initApprovals(unsigned(v.approvals.size())));
        } else if constexpr (std::is_same_v<T, rep::GithubLoginRequested>) {
          auto g = b.initGithubLoginRequested();
          g.setId(v.id);
          g.setUrl(text(v.url));
          g.setCode(text(v.code));
        } else if constexpr (std::is_same_v<T, rep::GithubLoginResolved>) {
          auto g = b.initGithubLoginResolved();
          g.setOk(v.ok);
          g.setMessage(text(v.message));
        } else if constexpr (std::is_same_v<T, rep::JoinGranted>) {
          b.initJoinGranted().setSession(v.session);
        } else if constexpr (std::is_same_v<T, rep::Error>) {
          auto g = b.initError();
          g.setCode(static_cast<wire::ErrorCode>(v.code));
          g.setMessage(text(v.message));
        } else if constexpr (std::is_same_v<T, rep::PipeOpened>) {
          b.initPipeOpened().setPipeId(v.pipe_id);
        } else if constexpr (std::is_same_v<T, rep::PipeData>) {
          auto g = b.initPipeData();
          g.setPipeId(v.pipe_id);
          g.setData(as_data(v.data));
        } else {
          static_assert(std::is_same_v<T, rep::PipeClosed>);
          auto g = b.initPipeClosed();
          g.setPipeId(v.pipe_id);
          g.setError(optional_text(v.error));
        }
      },
      ev);
}

Reply to_reply(const ViewerEvent& ev) {
  return std::visit([](const auto& e) { return Reply(e); }, ev);
}

Result<std::optional<ViewerEvent>> read_event_reply(wire::Reply::Reader r) {
  return guard_decode([&]() -> Result<std::optional<ViewerEvent>> {
    using W = wire::Reply;
    using Out = std::optional<ViewerEvent>;
    switch (r.which()) {
      case W::APPROVAL_REQUESTED:
        return Out(rep::ApprovalRequested{MQ_TRY(read_approval_info(r.getApprovalRequested()))});
      case W::APPROVAL_RESOLVED: {
        auto g = r.getApprovalResolved();
        return Out(rep::ApprovalResolved{g.getId(), g.getApproved(), MQ_TRY(text_to_string(g.getBy()))});
      }
      case W::APPROVALS:
        return Out(rep::Approvals{MQ_TRY(read_approval_list(r.getApprovals()))});
      case W::JOIN_GRANTED:
        return Out(rep::JoinGranted{r.getJoinGranted().getSession()});
      case W::GITHUB_LOGIN_REQUESTED: {
        auto g = r.getGithubLoginRequested();
        auto url = MQ_TRY(text_to_string(g.getUrl()));
        auto code = MQ_TRY(text_to_string(g.getCode()));
        return Out(rep::GithubLoginRequested{g.getId(), std::move(url), std::move(code)});
      }
      case W::GITHUB_LOGIN_RESOLVED: {
        auto g = r.getGithubLoginResolved();
        return Out(rep::GithubLoginResolved{g.getOk(), MQ_TRY(text_to_string(g.getMessage()))});
      }
      case W::ERROR: {
        auto g = r.getError();
        auto code = static_cast<uint16_t>(g.getCode());
        if (code > 3) return not_in_schema(code);
        return Out(rep::Error{static_cast<ErrorCode>(code), MQ_TRY(text_to_string(g.getMessage()))});
      }
      case W::PIPE_OPENED:
        return Out(rep::PipeOpened{r.getPipeOpened().getPipeId()});
      case W::PIPE_DATA:
        return Out(rep::PipeData{r.getPipeData().getPipeId(), to_bytes(r.getPipeData().getData())});
      case W::PIPE_CLOSED: {
        auto g = r.getPipeClosed();
        return Out(rep::PipeClosed{g.getPipeId(), MQ_TRY(text_to_optional_string(g.getError()))});
      }
      default:
        return Out();
    }
  });
}

Result<Reply> read_reply(wire::Reply::Reader r) {
  return guard_decode([&]() -> Result<Reply> {
    using W = wire::Reply;
    switch (r.which()) {
      case W::HELLO_OK: {
        auto g = r.getHelloOk();
        rep::HelloOk h;
        h.viewer_id = g.getViewerId();
        h.access = MQ_TRY(read_access_mode(g.getAccess()));
        h.protocol = g.getProtocol();
        h.flag = g.getFlag();
        h.info = MQ_TRY(read_hello_info(g.getInfo()));
        h.sessions = MQ_TRY(read_session_list(g.getSessions()));
        h.credential_expires = g.getCredentialExpires();
        if (g.hasCredential()) h.credential = to_bytes(g.getCredential());
        return Reply(std::move(h));
      }
      case W::REJECTED:
        return Reply(rep::Rejected{MQ_TRY(text_to_string(r.getRejected().getReason()))});
      case W::SESSIONS:
        return Reply(rep::Sessions{MQ_TRY(read_session_list(r.getSessions()))});
      case W::SESSION_EVENT: {
        auto g = r.getSessionEvent();
        return Reply(rep::SessionEventReply{g.getSession(), MQ_TRY(read_session_event(g.getEvent()))});
      }
      case W::SESSION_CREATED:
        return Reply(rep::SessionCreated{MQ_TRY(read_session_info(r.getSessionCreated()))});
      case W::TICKET:
        return Reply(rep::Ticket{MQ_TRY(text_to_string(r.getTicket().getTicket()))});
      case W::CONTROL_MODE_OK:
        return Reply(rep::ControlModeOk{});
      case W::SSH_CERT:
        return Reply(rep::SshCertReply{MQ_TRY(read_ssh_cert(r.getSshCert()))});
      case W::SSH_ENROLL_COMMAND: {
        auto g = r.getSshEnrollCommand();
        auto command = MQ_TRY(text_to_string(g.getCommand()));
        auto label = MQ_TRY(text_to_string(g.getLabel()));
        return Reply(rep::SshEnrollCommand{std::move(command), std::move(label), g.getExpires()});
      }
      case W::PASSKEY_CERT: {
        auto g = r.getPasskeyCert();
        return Reply(rep::PasskeyCert{to_bytes(g.getCertificate()), g.getExpires()});
      }
      case W::PONG:
        return Reply(rep::Pong{r.getPong().getValue()});
      case W::ATTACH_INLINE_OK:
        return Reply(rep::AttachInlineOk{});
      case W::UPGRADE_STARTING: {
        auto g = r.getUpgradeStarting();
        auto from = MQ_TRY(text_to_string(g.getFrom()));
        auto to = MQ_TRY(text_to_string(g.getTo()));
        return Reply(rep::UpgradeStarting{std::move(from), std::move(to)});
      }
      case W::ERROR:
      case W::APPROVAL_REQUESTED:
      case W::APPROVAL_RESOLVED:
      case W::APPROVALS:
      case W::JOIN_GRANTED:
      case W::GITHUB_LOGIN_REQUESTED:
      case W::GITHUB_LOGIN_RESOLVED:
      case W::PIPE_OPENED:
      case W::PIPE_DATA:
      case W::PIPE_CLOSED: {
        auto ev = MQ_TRY(read_event_reply(r));
        return std::visit([](auto&& e) { return Reply(std::move(e)); }, std::move(*ev));
      }
    }
    return not_in_schema(static_cast<uint16_t>(r.which()));
  });
}

Status queue_reply(Bytes& out, const Reply& reply) { return queue_message<wire::Reply>(out, reply, write_reply); }

// ------------------------------------------------------- session streams

void write_stream_frame(const StreamFrame& frame, wire::SessionStreamFrame::Builder b) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, stream::Hello>) {
          auto g = b.initHello();
          g.setSessionId(v.session_id);
          g.setAttachTag(v.attach_tag);
          g.setControlling(v.controlling);
          write_session_info(v.info, g.initInfo());
        } else if constexpr (std::is_same_v<T, stream::SnapshotBegin>) {
          auto g = b.initSnapshotBegin();
          g.setOffset(v.offset);
          g.setTotalLen(v.total_len);
        } else if constexpr (std::is_same_v<T, stream::SnapshotChunk>) {
          b.initSnapshotChunk().setData(as_data(v.data));
        } else if constexpr (std::is_same_v<T, stream::SnapshotEnd>) {
          b.initSnapshotEnd().setPending(as_data(v.pending));
        } else if constexpr (std::is_same_v<T, stream::Output>) {
          auto g = b.initOutput();
          g.setOffset(v.offset);
          g.setData(as_data(v.data));
        } else if constexpr (std::is_same_v<T, stream::Resync>) {
          b.initResync().setReason(text(v.reason));
        } else if constexpr (std::is_same_v<T, stream::Event>) {
          write_session_event(v.event, b.initEvent().initEvent());
        } else {
          static_assert(std::is_same_v<T, stream::InputRefused>);
          b.initInputRefused().setReason(text(v.reason));
        }
      },
      frame);
}

Result<std::optional<StreamFrame>> read_stream_frame(wire::SessionStreamFrame::Reader r) {
  return guard_decode([&]() -> Result<std::optional<StreamFrame>> {
    using W = wire::SessionStreamFrame;
    using Out = std::optional<StreamFrame>;
    switch (r.which()) {
      case W::HELLO: {
        auto g = r.getHello();
        return Out(stream::Hello{g.getSessionId(), g.getAttachTag(), g.getControlling(),
                                 MQ_TRY(read_session_info(g.getInfo()))});
      }
      case W::SNAPSHOT_BEGIN:
        return Out(stream::SnapshotBegin{r.getSnapshotBegin().getOffset(), r.getSnapshotBegin().getTotalLen()});
      case W::SNAPSHOT_CHUNK:
        return Out(stream::SnapshotChunk{to_bytes(r.getSnapshotChunk().getData())});
      case W::SNAPSHOT_END:
        return Out(stream::SnapshotEnd{to_bytes(r.getSnapshotEnd().getPending())});
      case W::OUTPUT:
        return Out(stream::Output{r.getOutput().getOffset(), to_bytes(r.getOutput().getData())});
      case W::RESYNC:
        return Out(stream::Resync{MQ_TRY(text_to_string(r.getResync().getReason()))});
      case W::EVENT:
        return Out(stream::Event{MQ_TRY(read_session_event(r.getEvent().getEvent()))});
      case W::INPUT_REFUSED:
        return Out(stream::InputRefused{MQ_TRY(text_to_string(r.getInputRefused().getReason()))});
    }
    return Out();
  });
}

Status queue_stream_frame(Bytes& out, const StreamFrame& frame) {
  return queue_message<wire::SessionStreamFrame>(out, frame, write_stream_frame);
}

void write_stream_input(const StreamInput& input, wire::SessionStreamInput::Builder b) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, stream::Input>) {
          b.setInput(as_data(v.data));
        } else if constexpr (std::is_same_v<T, stream::Resize>) {
          auto g = b.initResize();
          g.setCols(v.cols);
          g.setRows(v.rows);
          g.setPixelWidth(v.pixel_width);
          g.setPixelHeight(v.pixel_height);
        } else if constexpr (std::is_same_v<T, stream::TakeControl>) {
          b.setTakeControl();
        } else {
          static_assert(std::is_same_v<T, stream::RequestSnapshot>);
          b.setRequestSnapshot();
        }
      },
      input);
}

Result<std::optional<StreamInput>> read_stream_input(wire::SessionStreamInput::Reader r) {
  return guard_decode([&]() -> Result<std::optional<StreamInput>> {
    using W = wire::SessionStreamInput;
    using Out = std::optional<StreamInput>;
    switch (r.which()) {
      case W::INPUT:
        return Out(stream::Input{to_bytes(r.getInput())});
      case W::RESIZE: {
        auto g = r.getResize();
        return Out(stream::Resize{g.getCols(), g.getRows(), g.getPixelWidth(), g.getPixelHeight()});
      }
      case W::TAKE_CONTROL:
        return Out(stream::TakeControl{});
      case W::REQUEST_SNAPSHOT:
        return Out(stream::RequestSnapshot{});
      case W::RESERVED:
        break;
    }
    return Out();
  });
}

Status queue_stream_input(Bytes& out, const StreamInput& input) {
  return queue_message<wire::SessionStreamInput>(out, input, write_stream_input);
}

Status queue_snapshot_chunk(Bytes& out, std::span<const uint8_t> data) {
  OutMessage m;
  m.initRoot<wire::SessionStreamFrame>().initSnapshotChunk().setData(as_data(data));
  return append_frame(out, m);
}

Status queue_snapshot_end(Bytes& out, std::span<const uint8_t> pending) {
  OutMessage end;
  end.initRoot<wire::SessionStreamFrame>().initSnapshotEnd().setPending(as_data(pending));
  return append_frame(out, end);
}

Status queue_snapshot(Bytes& out, uint64_t offset, std::span<const uint8_t> snapshot,
                      std::span<const uint8_t> pending) {
  size_t mark = out.size();
  auto fail = [&](Status s) {
    out.resize(mark);
    return s;
  };
  auto s = queue_stream_frame(out, stream::SnapshotBegin{offset, snapshot.size()});
  if (!s) return fail(std::move(s));
  for (size_t at = 0; at < snapshot.size(); at += kSnapshotChunkBytes) {
    s = queue_snapshot_chunk(out, snapshot.subspan(at, std::min(kSnapshotChunkBytes, snapshot.size() - at)));
    if (!s) return fail(std::move(s));
  }
  s = queue_snapshot_end(out, pending);
  if (!s) return fail(std::move(s));
  return ok();
}

}  // namespace mq
