@0x8eaf0b90b437de3a;
# How the value types the code holds are derived from a wire schema: the
# shape of the rules a `<schema>.mirror.capnp` file gives the capnpc-mirror
# plugin (proto/mirror_gen). The rules sit beside the schema, not in it, so
# that the schema stays the plain wire layout peers are checked against.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("mq::wire::mirror");

# Where a type differs from what the schema alone gives. Without a rule a
# struct is a struct of its fields, a union a variant of its members, a text
# a string, data bytes, a list a vector, and an enum an enum class whose
# enumerants are the schema's in upper camel case.
struct Rule {
  # A type ("SessionInfo", "Request.hello" for a group), or a field or union
  # member ("SessionInfo.cwd", "Request.hello.protocol").
  path @0 :Text;

  # The C++ name of a type or union member's value type, or of a field.
  name @1 :Text;
  # The C++ namespace of a union's member types.
  members @2 :Text;
  # A union member that is not a group holds its value in a struct of one
  # field of this name.
  holds @3 :Text;
  # Read as absent: an empty text, a 0, or a null pointer (data or struct);
  # written back as exactly that.
  optional @4 :Bool;
  # A field present only when the named boolean is set; that boolean has no
  # value of its own in memory.
  presentWhen @5 :Text;
  # No value in memory: a field written as its default (an enum's must still
  # read as one of its enumerants), a union member that reads as nothing, or
  # a type with no value type at all.
  omit @6 :Bool;
  # The C++ initialiser of a field, where it is not zero.
  init @7 :Text;
  # A struct or group of one union whose first member is Void: an optional
  # of the second member's value.
  maybe @8 :Bool;
  # Unknown discriminants of the union read as nothing, not as an error.
  lenient @9 :Bool;
  # Unknown discriminants read as an extra member `Unknown` that holds the
  # discriminant; it is written as the named Void member.
  unknownAs @10 :Text;
  # A struct of two fields held as a std::pair of their values.
  pair @11 :Bool;
}

struct Mirror {
  # The schema the rules are for, as the compiler names it.
  schema @0 :Text;
  # Headers the generated header includes (for the initialisers' names).
  includes @1 :List(Text);
  rules @2 :List(Rule);
  # The C++ namespace of the value types and converters.
  namespace @3 :Text = "mq";
}
