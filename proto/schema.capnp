@0xc0e2e0ea66afbe05;
# Every message that crosses a stream, plus the structs packed into tickets and
# tokens. Offsets are part of the wire format that browsers and other daemons
# speak: the ordinals below are what place each field, so new fields may only
# be appended and existing ones never renumbered.
#
# The value types the code holds and their converters are generated from this
# file; schema.mirror.capnp says how each type maps.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("mq::wire");

enum AccessMode {
  readWrite @0;
  readOnly @1;
}

enum ErrorCode {
  notFound @0;
  refused @1;
  invalid @2;
  failed @3;
}

enum ApprovalKind {
  joinSandbox @0;
}

enum TokenKind {
  ticketToken @0;
  credential @1;
  passkeyCertificate @2;
}

# ---------------------------------------------------------------- sessions

struct SessionInfo {
  id @0 :UInt64;
  title @1 :Text;
  command @2 :Text;
  cwd @3 :Text;               # empty = none
  cols @4 :UInt16;
  rows @5 :UInt16;
  createdUnixMs @6 :UInt64;
  controller @7 :UInt64;      # 0 = none
  controllerName @8 :Text;    # empty = none
  exit :union {
    running @9 :Void;
    exited @10 :Int32;
  }
  sandbox @11 :UInt64;        # 0 = none
  profile @12 :Text;          # empty = none
  renamed @13 :Bool;          # the title was given by a rename, not set by the program
}

struct ExitStatus {
  union {
    none @0 :Void;
    status @1 :Int32;
  }
}

struct SessionEvent {
  union {
    created @0 :SessionInfo;
    resized :group {
      cols @1 :UInt16;
      rows @2 :UInt16;
    }
    titleChanged @3 :Text;
    cwdChanged @4 :Text;
    controllerChanged :group {
      controller @5 :UInt64;
      name @6 :Text;
    }
    bell @7 :Void;
    exited @8 :ExitStatus;
    removed @9 :Void;
  }
}

# ---------------------------------------------------------- session stream

struct SessionStreamFrame {
  union {
    hello :group {
      sessionId @0 :UInt64;
      attachTag @1 :UInt32;
      controlling @2 :Bool;
      info @3 :SessionInfo;
    }
    snapshotBegin :group {
      offset @4 :UInt64;
      totalLen @5 :UInt64;
    }
    snapshotChunk :group {
      data @6 :Data;
    }
    snapshotEnd :group {
      pending @7 :Data;
    }
    output :group {
      offset @8 :UInt64;
      data @9 :Data;
    }
    resync :group {
      reason @10 :Text;
    }
    event :group {
      event @11 :SessionEvent;
    }
    inputRefused :group {
      reason @12 :Text;
    }
  }
}

struct SessionStreamInput {
  union {
    input @0 :Data;
    resize :group {
      cols @1 :UInt16;
      rows @2 :UInt16;
      pixelWidth @3 :UInt16;
      pixelHeight @4 :UInt16;
    }
    takeControl @5 :Void;
    reserved @6 :Void;        # accepted and ignored
    requestSnapshot @7 :Void;
  }
}

# ---------------------------------------------------------------- requests

struct PasskeyAssertion {
  alg @0 :Int32;              # COSE algorithm number
  certificate @1 :Data;       # passkey certificate token
  publicKey @2 :Data;         # DER SubjectPublicKeyInfo
  authenticatorData @3 :Data;
  clientDataJson @4 :Data;
  signature @5 :Data;
}

struct Auth {
  union {
    ticketExchange @0 :Data;
    credential @1 :Data;
    ticketOnce @2 :Data;
    passkey @3 :PasskeyAssertion;
    local @4 :Void;
  }
}

struct ClientInfo {
  name @0 :Text;
  label @1 :Text;             # empty = none
}

# A placeholder: a new session's options in the shape older clients send
# them. The daemon reads them and acts on none.
struct SpawnOptions {
  flag @0 :Bool;
  text0 @1 :Text;             # empty = none
  text1 @2 :Text;             # empty = none
  list @3 :List(Text);
}

struct Request {
  union {
    hello :group {
      protocol @0 :UInt16;
      auth @1 :Auth;
      client @2 :ClientInfo;
    }
    listSessions @3 :Void;
    attach :group {
      session @4 :UInt64;
      attachTag @5 :UInt32;
    }
    detach :group {
      session @6 :UInt64;
    }
    newSession :group {
      cols @7 :UInt16;
      rows @8 :UInt16;
      command @9 :List(Text);
      cwd @10 :Text;          # empty = none
      options @11 :SpawnOptions;
    }
    killSession :group {
      session @12 :UInt64;
    }
    ticket :group {
      access @13 :AccessMode;
      ttlSecs @14 :UInt64;
    }
    renameSession :group {
      session @15 :UInt64;
      title @16 :Text;
    }
    controlMode :group {
      name @17 :Text;
    }
    enrollSshKey :group {
      publicKey @18 :Text;
      keyId @19 :Text;
      access @20 :AccessMode;
      ttlDays @21 :UInt32;
      relay @22 :Text;        # empty = default
    }
    sshEnrollTicket :group {
      access @23 :AccessMode;
      ttlSecs @24 :UInt64;
      relay @25 :Text;        # empty = default
    }
    issuePasskeyCert :group {
      publicKey @26 :Data;
      alg @27 :Int32;
    }
    ping :group {
      value @28 :UInt64;
    }
    attachInline :group {
      session @29 :UInt64;
      attachTag @30 :UInt32;
    }
    joinSession :group {
      target @31 :UInt64;
      command @32 :List(Text);
      cols @33 :UInt16;
      rows @34 :UInt16;
    }
    approve :group {
      id @35 :UInt64;
      approved @36 :Bool;
    }
    listApprovals @37 :Void;
    newSessionIn :group {
      session @38 :UInt64;
      cols @39 :UInt16;
      rows @40 :UInt16;
      command @41 :List(Text);
    }
    githubStatus @42 :Void;
    upgrade :group {
      path @43 :Text;
    }
    pipeOpen :group {
      pipeId @44 :UInt32;
      host @45 :Text;
      port @46 :UInt16;
    }
    pipeData :group {
      pipeId @47 :UInt32;
      data @48 :Data;
    }
    pipeClose :group {
      pipeId @49 :UInt32;
    }
  }
}

# ----------------------------------------------------------------- replies

struct HelloInfo {
  version @0 :Text;
  hostname @1 :Text;
  hasList @2 :Bool;
  list @3 :List(Text);        # present only when hasList
}

struct ApprovalInfo {
  id @0 :UInt64;
  kind @1 :ApprovalKind;
  requester @2 :UInt64;
  target @3 :UInt64;
  createdUnixMs @4 :UInt64;
  requesterName @5 :Text;
  targetName @6 :Text;
}

struct SshCert {
  serial @0 :UInt64;
  role @1 :AccessMode;
  expiresUnix @2 :UInt64;
  endpointId @3 :Text;
  hostname @4 :Text;
  keyId @5 :Text;
  certificate @6 :Text;
  knownHosts @7 :Text;
  sshConfig @8 :Text;
}

struct Reply {
  union {
    helloOk :group {
      viewerId @0 :UInt64;
      access @1 :AccessMode;
      protocol @2 :UInt16;
      # Numbered last so that they land after the discriminant: the ordinal,
      # not the place in this list, decides where a field goes.
      # A placeholder: always true, and read by no one.
      flag @41 :Bool;
      info @3 :HelloInfo;
      sessions @4 :List(SessionInfo);
      credential @5 :Data;    # null unless a credential was minted
      credentialExpires @42 :UInt64;
    }
    rejected :group {
      reason @6 :Text;
    }
    sessions @7 :List(SessionInfo);
    sessionEvent :group {
      session @8 :UInt64;
      event @9 :SessionEvent;
    }
    sessionCreated @10 :SessionInfo;
    error :group {
      code @11 :ErrorCode;
      message @12 :Text;
    }
    ticket :group {
      ticket @13 :Text;
    }
    controlModeOk @14 :Void;
    sshCert @15 :SshCert;
    sshEnrollCommand :group {
      command @16 :Text;
      label @17 :Text;
      expires @18 :UInt64;
    }
    passkeyCert :group {
      certificate @19 :Data;
      expires @20 :UInt64;
    }
    pong :group {
      value @21 :UInt64;
    }
    attachInlineOk @22 :Void;
    approvalRequested @23 :ApprovalInfo;
    approvalResolved :group {
      id @24 :UInt64;
      approved @25 :Bool;
      by @26 :Text;
    }
    approvals @27 :List(ApprovalInfo);
    joinGranted :group {
      session @28 :UInt64;
    }
    githubLoginRequested :group {
      id @29 :UInt64;
      url @30 :Text;
      code @31 :Text;
    }
    githubLoginResolved :group {
      ok @32 :Bool;
      message @33 :Text;
    }
    upgradeStarting :group {
      from @34 :Text;
      to @35 :Text;
    }
    pipeOpened :group {
      pipeId @36 :UInt32;
    }
    pipeData :group {
      pipeId @37 :UInt32;
      data @38 :Data;
    }
    pipeClosed :group {
      pipeId @39 :UInt32;
      error @40 :Text;        # empty = closed without error
    }
  }
}

# ------------------------------------------------------ tickets and tokens

# Packed into the text form of a connect ticket.
struct ConnectTicket {
  mode @0 :AccessMode;
  expires @1 :UInt64;         # Unix seconds
  endpointId @2 :Data;        # 32-byte Ed25519 public key
  relayUrls @3 :List(Text);
  directAddresses @4 :List(Text);
  token @5 :Data;             # ticket token
}

# The MAC-protected part of a token; the tag follows the packed message.
struct Token {
  kind @0 :TokenKind;
  role @1 :AccessMode;
  expires @2 :UInt64;         # Unix seconds
  nonce @3 :Data;
  payload @4 :Data;
}
