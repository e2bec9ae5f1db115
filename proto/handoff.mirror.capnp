@0xe1b6c4d2a3f50718;
# How the value types of handoff.capnp map (see mirror.capnp). The records
# that name descriptors are written by hand (daemon/session/handoff.cpp): a reader
# that fails part way must know every descriptor it has taken.

using import "mirror.capnp".Mirror;

const mirror :Mirror = (
  schema = "proto/handoff.capnp",
  namespace = "mq::daemon",
  rules = [
    (path = "TextPair", pair = true),
    (path = "NamedTextList", pair = true),
    (path = "SessionExtra.label", optional = true),
    (path = "SessionExtraEntry", pair = true),

    (path = "CarriedWindow", omit = true),
    (path = "PaneOption", omit = true),
    (path = "CarriedClientState", omit = true),
    (path = "CarriedViewer", omit = true),
    (path = "FrozenSession", omit = true),
    (path = "SessionSocket", omit = true),
    (path = "DaemonExtra", omit = true),
    (path = "JoinGrant", omit = true),
    (path = "UsedTicket", omit = true),
    (path = "HandoffState", omit = true),
  ],
);
