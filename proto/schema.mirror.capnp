@0xd7a3b1c2e4f50617;
# How the value types of schema.capnp map (see mirror.capnp).

using import "mirror.capnp".Mirror;

const mirror :Mirror = (
  schema = "proto/schema.capnp",
  includes = ["proto/constants.hpp"],
  rules = [
    # Tickets and tokens are read in place by their own code.
    (path = "TokenKind", omit = true),
    (path = "ConnectTicket", omit = true),
    (path = "Token", omit = true),

    (path = "SessionInfo.cwd", optional = true),
    (path = "SessionInfo.controller", optional = true),
    (path = "SessionInfo.controllerName", optional = true),
    (path = "SessionInfo.exit", maybe = true, name = "exited"),
    (path = "SessionInfo.sandbox", optional = true),
    (path = "SessionInfo.profile", optional = true),
    (path = "ExitStatus", maybe = true),

    (path = "SessionEvent", members = "event"),
    (path = "SessionEvent.created", holds = "info"),
    (path = "SessionEvent.titleChanged", holds = "title"),
    (path = "SessionEvent.cwdChanged", holds = "cwd", optional = true),
    (path = "SessionEvent.controllerChanged.controller", optional = true),
    (path = "SessionEvent.controllerChanged.name", optional = true),
    (path = "SessionEvent.exited", holds = "status"),

    (path = "SessionStreamFrame", name = "StreamFrame", members = "stream", lenient = true),
    (path = "SessionStreamInput", name = "StreamInput", members = "stream", lenient = true),
    (path = "SessionStreamInput.input", holds = "data"),
    (path = "SessionStreamInput.reserved", omit = true),

    (path = "Auth", members = "auth", unknownAs = "local"),
    (path = "Auth.ticketExchange", holds = "token"),
    (path = "Auth.credential", holds = "token"),
    (path = "Auth.ticketOnce", holds = "token"),
    (path = "Auth.passkey", holds = "assertion"),
    (path = "ClientInfo.label", optional = true),
    (path = "SpawnOptions.text0", optional = true),
    (path = "SpawnOptions.text1", optional = true),

    (path = "Request", members = "req"),
    (path = "Request.hello.protocol", init = "kProtocolVersion"),
    (path = "Request.hello.auth", init = "auth::Local{}"),
    (path = "Request.newSession.cwd", optional = true),
    (path = "Request.enrollSshKey.relay", optional = true),
    (path = "Request.sshEnrollTicket.relay", optional = true),

    (path = "HelloInfo.list", presentWhen = "hasList"),
    (path = "ApprovalInfo.kind", omit = true),

    (path = "Reply", members = "rep"),
    (path = "Reply.helloOk.protocol", init = "kProtocolVersion"),
    (path = "Reply.helloOk.flag", init = "true"),
    (path = "Reply.helloOk.credential", optional = true),
    (path = "Reply.sessions", holds = "sessions"),
    (path = "Reply.sessionEvent", name = "SessionEventReply"),
    (path = "Reply.sessionCreated", holds = "info"),
    (path = "Reply.error.code", init = "ErrorCode::Failed"),
    (path = "Reply.sshCert", name = "SshCertReply", holds = "cert"),
    (path = "Reply.approvalRequested", holds = "info"),
    (path = "Reply.approvals", holds = "approvals"),
    (path = "Reply.pipeClosed.error", optional = true),
  ],
);
