@0xf2dd56b970ca04fe;
# The state an old daemon hands to its replacement across an upgrade's exec.
# Both sides of the exec may be different builds, so the ordinals below are
# the layout: fields may only be appended, never renumbered. The value types
# of the plain records are generated (handoff.mirror.capnp says how).

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("mq::wire");

using Schema = import "schema.capnp";

struct TextPair {
  name @0 :Text;
  value @1 :Text;
}

struct NamedTextList {
  name @0 :Text;
  items @1 :List(Text);
}

struct CarriedWindow {
  windowId @0 :UInt64;
  paused @1 :Bool;
}

struct PaneOption {
  paneId @0 :UInt64;
  name @1 :Text;
  value @2 :Text;
}

struct CarriedClientState {
  currentWindow @0 :UInt64;          # 0 = none
  pauseAfter :union {
    none @1 :Void;
    value @2 :UInt32;
  }
  clientSize :union {
    none @3 :Void;
    size :group {
      cols @4 :UInt16;
      rows @5 :UInt16;
    }
  }
  commandCounter @6 :UInt64;
  windows @7 :List(CarriedWindow);
  userOptions @8 :List(TextPair);
  paneOptions @9 :List(PaneOption);
  sessionName @10 :Text;
  # Lines the client had not read yet when it was carried: the first bytes
  # the next daemon writes to it (the first may be the end of a line).
  pendingOutput @11 :Data;
}

struct CarriedViewer {
  fd @0 :UInt32;
  access @1 :Schema.AccessMode;
  kind :union {
    requestLoop @2 :Void;
    sessionStream :group {
      streamSession @7 :UInt64;
      streamValue @8 :UInt32;
    }
    controlMode @9 :CarriedClientState;
  }
  viewerId @3 :UInt64;
  insideSession @4 :UInt64;         # 0 = none
  pendingInput @5 :Data;
  label @6 :Text;
}

struct FrozenSession {
  sessionId @0 :UInt64;
  outputOffset @1 :UInt64;
  pid @2 :UInt32;
  exitRecorded @3 :Bool;
  ptyEof @4 :Bool;
  pendingExit :union {
    none @5 :Void;
    unknown @6 :Void;
    status @7 :Int32;
  }
  ptyMasterFd @8 :UInt32;
  snapshotFd @9 :UInt32;
  info @10 :Schema.SessionInfo;
  renamed @11 :Bool;                # the title was given, not the program's
}

struct SessionExtra {
  number @0 :UInt32;
  pairs @2 :List(TextPair);
  firstBytes @3 :Data;
  secondBytes @4 :Data;
  flag @1 :Bool;                    # numbered second, listed where it is held
  label @5 :Text;                   # empty = none
}

struct SessionExtraEntry {
  sessionId @0 :UInt64;
  extra @1 :SessionExtra;
}

struct SessionSocket {
  sessionId @0 :UInt64;
  fd @1 :UInt32;
  data @2 :Data;
}

struct DaemonExtra {
  fd @0 :UInt32;
  pairs @1 :List(TextPair);
  lists @2 :List(NamedTextList);
}

struct JoinGrant {
  first @0 :UInt64;
  second @1 :UInt64;
}

# A single-use ticket's tag the old daemon saw; `once` when it let someone
# in, not when it was only exchanged for a credential.
struct UsedTicket {
  tag @0 :Data;
  validUntil @1 :UInt64;
  once @2 :Bool;
}

struct HandoffState {
  version @0 :UInt32;
  previousExecutable @1 :Data;
  previousVersion @2 :Text;
  args @3 :List(Text);
  nextSessionId @4 :UInt64;
  nextViewerId @5 :UInt64;
  sessions @6 :List(FrozenSession);
  sessionExtras @7 :List(SessionExtraEntry);
  sessionSockets @8 :List(SessionSocket);
  controlFd @9 :Int32;              # -1 = none
  daemonExtra @10 :DaemonExtra;
  joinGrants @11 :List(JoinGrant);
  viewers @12 :List(CarriedViewer);
  controlModeOptions @13 :List(TextPair);  # the "@" options control-mode clients set
  usedTickets @14 :List(UsedTicket);
}
