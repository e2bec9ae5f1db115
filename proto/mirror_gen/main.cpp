// capnpc-mirror: a Cap'n Proto compiler plugin that writes, beside the
// readers and builders capnpc-c++ makes, the plain value types the daemon and
// its clients hold in memory, and the converters each way. A message that
// is decoded to a value outlives its buffer; the wire rules for absent texts,
// optional ids and unknown discriminants are written here once, not per type.
//
// It is run on a rules file `dir/name.mirror.capnp` (its shape is in
// proto/mirror.capnp) and writes `dir/name.mirror.hpp` and
// `dir/name.mirror.cpp` into the working directory, for the schema the rules
// name.

#include <capnp/dynamic.h>
#include <capnp/schema-loader.h>
#include <capnp/schema.capnp.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace schema = capnp::schema;

// What a rule of a `.mirror.capnp` file says of one type, field or member;
// the defaults where it has none.
struct Rule {
  std::string name, members, holds, present_when, init, unknown_as;
  bool optional = false, omit = false, maybe = false, lenient = false, pair = false;
};

enum Key { kName, kMembers, kHolds, kOptional, kPresentWhen, kOmit, kInit, kMaybe, kLenient, kUnknownAs, kPair };

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

bool has(const Rule& r, Key k) {
  switch (k) {
    case kOptional: return r.optional;
    case kOmit: return r.omit;
    case kMaybe: return r.maybe;
    case kLenient: return r.lenient;
    case kPair: return r.pair;
    default: fail("not a flag");
  }
}

std::optional<std::string> text(const Rule& r, Key k) {
  const std::string* v = nullptr;
  switch (k) {
    case kName: v = &r.name; break;
    case kMembers: v = &r.members; break;
    case kHolds: v = &r.holds; break;
    case kPresentWhen: v = &r.present_when; break;
    case kInit: v = &r.init; break;
    case kUnknownAs: v = &r.unknown_as; break;
    default: fail("not a text");
  }
  if (v->empty()) return std::nullopt;
  return *v;
}

// A node's path within its file: "SessionInfo", "Request.hello".
std::string path_of(schema::Node::Reader node) {
  std::string display = node.getDisplayName().cStr();
  return display.substr(display.find(':') + 1);
}

std::string pascal(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

std::string snake(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += char(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// capnpc-c++'s name of a union member's discriminant.
std::string upper(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += '_';
    out += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

std::string short_name(const capnp::Schema& s) {
  auto proto = s.getProto();
  return std::string(proto.getDisplayName().cStr() + proto.getDisplayNamePrefixLength());
}

class Generator {
 public:
  explicit Generator(schema::CodeGeneratorRequest::Reader request) {
    for (auto node : request.getNodes()) {
      loader_.load(node);
      if (node.isFile()) files_[node.getDisplayName().cStr()] = node.getId();
    }
  }

  // A rules file `dir/name.mirror.capnp` (other files are given for their
  // nodes only): writes `dir/name.mirror.hpp` and
  // `dir/name.mirror.cpp` for the schema its `Mirror` constant names.
  void file(uint64_t id, const std::string& filename) {
    std::optional<capnp::DynamicStruct::Reader> mirror;
    for (auto nested : loader_.get(id).getProto().getNestedNodes()) {
      auto n = loader_.get(nested.getId());
      if (n.getProto().isConst()) mirror = n.asConst().as<capnp::DynamicStruct>();
    }
    if (!mirror) return;  // a schema given only for its nodes
    std::string schema_file = mirror->get("schema").as<capnp::Text>().cStr();
    auto target = files_.find(schema_file);
    if (target == files_.end()) fail(filename + ": " + schema_file + " is not among the files compiled");
    rules_.clear();
    used_.clear();
    for (auto r : mirror->get("rules").as<capnp::DynamicList>()) {
      auto rs = r.as<capnp::DynamicStruct>();
      auto t = [&](const char* f) { return std::string(rs.get(f).as<capnp::Text>().cStr()); };
      auto b = [&](const char* f) { return rs.get(f).as<bool>(); };
      Rule rule{t("name"), t("members"), t("holds"), t("presentWhen"), t("init"), t("unknownAs"),
                b("optional"), b("omit"), b("maybe"), b("lenient"), b("pair")};
      if (!rules_.emplace(t("path"), rule).second) fail(filename + ": two rules for " + t("path"));
    }

    std::vector<capnp::Schema> tops;
    for (auto nested : loader_.get(target->second).getProto().getNestedNodes()) {
      auto s = loader_.get(nested.getId());
      auto p = s.getProto();
      if (has(rule_of(p), kOmit)) continue;
      if (p.isStruct() || p.isEnum()) tops.push_back(s);
    }
    for (auto s : tops) name_tree(s, "wire::" + short_name(s));

    std::string base = filename.substr(0, filename.size() - std::string(".capnp").size());
    std::string name = std::filesystem::path(schema_file).filename().string();
    hdr_ << "#pragma once\n// Generated by capnpc-mirror from " << name
         << ": the value types and their converters. Do not edit.\n\n"
         << "#include <array>\n#include <cstdint>\n#include <optional>\n#include <string>\n"
         << "#include <string_view>\n#include <utility>\n#include <variant>\n#include <vector>\n\n"
         << "#include \"proto/frame.hpp\"\n#include \"" << schema_file << ".h\"\n";
    for (auto inc : mirror->get("includes").as<capnp::DynamicList>())
      hdr_ << "#include \"" << inc.as<capnp::Text>().cStr() << "\"\n";
    std::string space = mirror->get("namespace").as<capnp::Text>().cStr();
    hdr_ << "\nnamespace " << space << " {\n\n";
    src_ << "// Generated by capnpc-mirror from " << name << ". Do not edit.\n#include \"" << base
         << ".hpp\"\n\n"
         << "namespace " << space << " {\n\nnamespace {\n"
         << "[[maybe_unused]] kj::StringPtr wire_text(const std::string& s) { return {s.c_str(), s.size()}; }\n"
         << "}  // namespace\n\n";

    for (auto s : tops) define(s);
    hdr_ << decls_.str();
    hdr_ << "\n}  // namespace " << space << "\n";
    src_ << "}  // namespace " << space << "\n";

    // A rule that matches nothing is a typo or a renamed field.
    for (const auto& [path, rule] : rules_)
      if (!used_.count(path)) fail(filename + ": the rule for " + path + " matches nothing");

    auto dir = std::filesystem::path(base).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir);
    write_file(base + ".hpp", hdr_.str());
    write_file(base + ".cpp", src_.str());
  }

 private:
  const Rule& rule_at(const std::string& path) {
    static const Rule none;
    auto it = rules_.find(path);
    if (it == rules_.end()) return none;
    used_.insert(path);
    return it->second;
  }
  const Rule& rule_of(schema::Node::Reader node) { return rule_at(path_of(node)); }
  const Rule& rule_of(capnp::StructSchema::Field f) {
    return rule_at(path_of(f.getContainingStruct().getProto()) + "." + f.getProto().getName().cStr());
  }

  struct Info {
    std::string wire;  // capnpc-c++'s type
    std::string cxx;   // the value type
  };

  static void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) fail("cannot write " + path);
  }

  // Records every struct, group and enum reachable from `s` with its wire name.
  void name_tree(capnp::Schema s, const std::string& wire) {
    auto p = s.getProto();
    Info info{wire, text(rule_of(p), kName).value_or(short_name(s))};
    info_[p.getId()] = info;
    if (!p.isStruct()) return;
    for (auto nested : p.getNestedNodes()) {
      auto n = loader_.get(nested.getId());
      name_tree(n, wire + "::" + short_name(n));
    }
    for (auto f : s.asStruct().getFields()) {
      auto fp = f.getProto();
      if (!fp.isGroup()) continue;
      auto g = loader_.get(fp.getGroup().getTypeId());
      name_tree(g, wire + "::" + pascal(fp.getName().cStr()));
      // A union member's group is the member's own type.
      if (fp.getDiscriminantValue() != schema::Field::NO_DISCRIMINANT) {
        info_[g.getProto().getId()].cxx = member_type(s.asStruct(), f);
      }
    }
  }

  const Info& info(uint64_t id) {
    auto it = info_.find(id);
    if (it == info_.end()) fail("type " + std::to_string(id) + " is not in a mirrored file");
    return it->second;
  }

  bool is_maybe(capnp::StructSchema s) { return has(rule_of(s.getProto()), kMaybe); }

  // The one member of a maybe-union that holds a value.
  capnp::StructSchema::Field maybe_value(capnp::StructSchema s) {
    auto members = s.getUnionFields();
    if (members.size() != 2 || !members[0].getType().isVoid())
      fail(short_name(s) + ": a maybe union is a Void member then a value");
    return members[1];
  }

  std::string member_ns(capnp::StructSchema s) {
    return text(rule_of(s.getProto()), kMembers).value_or("");
  }

  std::string member_type(capnp::StructSchema parent, capnp::StructSchema::Field f) {
    auto fp = f.getProto();
    std::string ns = member_ns(parent);
    std::string name = text(rule_of(f), kName).value_or(pascal(fp.getName().cStr()));
    return ns.empty() ? name : ns + "::" + name;
  }

  std::string value_type(capnp::Type t) {
    switch (t.which()) {
      case schema::Type::BOOL: return "bool";
      case schema::Type::INT8: return "int8_t";
      case schema::Type::INT16: return "int16_t";
      case schema::Type::INT32: return "int32_t";
      case schema::Type::INT64: return "int64_t";
      case schema::Type::UINT8: return "uint8_t";
      case schema::Type::UINT16: return "uint16_t";
      case schema::Type::UINT32: return "uint32_t";
      case schema::Type::UINT64: return "uint64_t";
      case schema::Type::FLOAT32: return "float";
      case schema::Type::FLOAT64: return "double";
      case schema::Type::TEXT: return "std::string";
      case schema::Type::DATA: return "Bytes";
      case schema::Type::LIST: return "std::vector<" + value_type(t.asList().getElementType()) + ">";
      case schema::Type::ENUM: return info(t.asEnum().getProto().getId()).cxx;
      case schema::Type::STRUCT: {
        auto s = t.asStruct();
        if (is_maybe(s)) return "std::optional<" + value_type(maybe_value(s).getType()) + ">";
        if (has(rule_of(s.getProto()), kPair)) {
          auto f = value_fields(s);
          if (f.size() != 2) fail(short_name(s) + ": a pair has two fields");
          return "std::pair<" + field_type(f[0]) + ", " + field_type(f[1]) + ">";
        }
        return info(s.getProto().getId()).cxx;
      }
      default: fail("unsupported field type");
    }
  }

  std::string field_type(capnp::StructSchema::Field f) {
    auto fp = f.getProto();
    std::string t;
    if (fp.isGroup()) {
      auto g = f.getType().asStruct();
      if (!has(rule_of(f), kMaybe)) fail(std::string(fp.getName().cStr()) + ": a group field must be a maybe union");
      t = "std::optional<" + value_type(maybe_value(g).getType()) + ">";
    } else {
      t = value_type(f.getType());
    }
    if (has(rule_of(f), kOptional) || text(rule_of(f), kPresentWhen))
      t = "std::optional<" + t + ">";
    return t;
  }

  std::string field_name(capnp::StructSchema::Field f) {
    auto fp = f.getProto();
    return text(rule_of(f), kName).value_or(snake(fp.getName().cStr()));
  }

  // The fields a struct or group's value type has, in declaration order.
  std::vector<capnp::StructSchema::Field> value_fields(capnp::StructSchema s) {
    std::vector<capnp::StructSchema::Field> out;
    for (auto f : s.getNonUnionFields()) {
      if (has(rule_of(f), kOmit)) continue;
      if (is_flag(s, f)) continue;
      out.push_back(f);
    }
    std::sort(out.begin(), out.end(),
              [](auto& a, auto& b) { return a.getProto().getCodeOrder() < b.getProto().getCodeOrder(); });
    return out;
  }

  // A boolean that only says whether another field is present.
  bool is_flag(capnp::StructSchema s, capnp::StructSchema::Field f) {
    for (auto other : s.getFields())
      if (text(rule_of(other), kPresentWhen) == std::string(f.getProto().getName().cStr()))
        return true;
    return false;
  }

  void fields_block(std::ostream& out, capnp::StructSchema s, const std::string& indent) {
    for (auto f : value_fields(s)) {
      auto init = text(rule_of(f), kInit);
      out << indent << field_type(f) << " " << field_name(f);
      if (init)
        out << " = " << *init;
      else
        out << "{}";
      out << ";\n";
    }
  }

  // Types a struct's value type needs defined before it.
  void dependencies(capnp::StructSchema s, std::vector<capnp::Schema>& out) {
    for (auto f : s.getFields()) {
      if (has(rule_of(f), kOmit)) continue;
      capnp::Type t = f.getType();
      while (t.isList()) t = t.asList().getElementType();
      if (t.isStruct()) {
        auto st = t.asStruct();
        if (f.getProto().isGroup())
          dependencies(st, out);
        else
          out.push_back(st);
      } else if (t.isEnum()) {
        out.push_back(t.asEnum());
      }
    }
  }

  void define(capnp::Schema s) {
    auto id = s.getProto().getId();
    if (defined_.count(id)) return;
    defined_.insert(id);
    if (s.getProto().isEnum()) return define_enum(s.asEnum());
    auto st = s.asStruct();
    std::vector<capnp::Schema> deps;
    dependencies(st, deps);
    for (auto d : deps) {
      if (has(rule_of(d.getProto()), kOmit)) fail(short_name(s) + " needs the omitted " + short_name(d));
      define(d);
    }
    for (auto f : st.getFields()) {
      // A group's annotations are its field's.
      if (!f.getProto().isGroup() || !has(rule_of(f), kMaybe)) continue;
      defined_.insert(f.getType().asStruct().getProto().getId());
      define_maybe(f.getType().asStruct());
    }
    if (is_maybe(st))
      define_maybe(st);
    else if (has(rule_of(st.getProto()), kPair))
      define_pair(st);
    else if (st.getUnionFields().size() > 0)
      define_union(st);
    else
      define_struct(st);
  }

  void define_enum(capnp::EnumSchema e) {
    const auto& i = info(e.getProto().getId());
    auto names = e.getEnumerants();
    hdr_ << "enum class " << i.cxx << " : uint16_t {";
    for (unsigned k = 0; k < names.size(); ++k)
      hdr_ << (k ? ", " : " ") << pascal(names[k].getProto().getName().cStr()) << " = " << k;
    hdr_ << " };\n\n";
    decls_ << "inline " << i.wire << " to_wire(" << i.cxx << " v) { return static_cast<" << i.wire << ">(v); }\n"
           << "// A value past the schema's enumerants is the not-in-schema error.\n"
           << "Result<" << i.cxx << "> read_wire(" << i.wire << " raw);\n"
           << "// The enumerant's name in upper camel case; \"unknown\" past the last.\n"
           << "std::string_view enum_name(" << i.cxx << " v);\n\n";
    src_ << "Result<" << i.cxx << "> read_wire(" << i.wire << " raw) {\n"
         << "  auto v = static_cast<uint16_t>(raw);\n"
         << "  if (v >= " << names.size() << ") return not_in_schema(v);\n"
         << "  return static_cast<" << i.cxx << ">(v);\n}\n\n"
         << "std::string_view enum_name(" << i.cxx << " v) {\n"
         << "  static constexpr std::array<std::string_view, " << names.size() << "> names = {";
    for (unsigned k = 0; k < names.size(); ++k)
      src_ << (k ? ", " : "") << "\"" << pascal(names[k].getProto().getName().cStr()) << "\"";
    src_ << "};\n  auto i = static_cast<uint16_t>(v);\n"
         << "  return i < names.size() ? names[i] : std::string_view(\"unknown\");\n}\n\n";
  }

  void define_struct(capnp::StructSchema s) {
    const auto& i = info(s.getProto().getId());
    hdr_ << "struct " << i.cxx << " {\n";
    fields_block(hdr_, s, "  ");
    hdr_ << "  bool operator==(const " << i.cxx << "&) const = default;\n};\n\n";
    decls_ << "void write_wire(const " << i.cxx << "& v, " << i.wire << "::Builder b);\n"
           << "Result<" << i.cxx << "> read_wire(" << i.wire << "::Reader r);\n";
    src_ << "void write_wire(const " << i.cxx << "& v, " << i.wire << "::Builder b) {\n";
    write_fields(s, "v", "b", "  ");
    src_ << "}\n\n"
         << "Result<" << i.cxx << "> read_wire(" << i.wire << "::Reader r) {\n"
         << "  return guard_decode([&]() -> Result<" << i.cxx << "> {\n"
         << "    " << i.cxx << " v;\n";
    read_fields(s, "v", "r", "    ");
    src_ << "    return v;\n  });\n}\n\n";
  }

  // A pair: converters of the std::pair, no type of its own.
  void define_pair(capnp::StructSchema s) {
    const auto& i = info(s.getProto().getId());
    std::string t = value_type(capnp::Type(s));
    auto f = value_fields(s);
    decls_ << "void write_wire(const " << t << "& v, " << i.wire << "::Builder b);\n"
           << "Result<" << t << "> read_wire(" << i.wire << "::Reader r);\n";
    src_ << "void write_wire(const " << t << "& v, " << i.wire << "::Builder b) {\n";
    write_field(f[0], "v.first", "b", "  ");
    write_field(f[1], "v.second", "b", "  ");
    src_ << "}\n\n"
         << "Result<" << t << "> read_wire(" << i.wire << "::Reader r) {\n"
         << "  return guard_decode([&]() -> Result<" << t << "> {\n"
         << "    " << t << " v;\n";
    read_field(f[0], "v.first", "r", "    ");
    read_field(f[1], "v.second", "r", "    ");
    src_ << "    return v;\n  });\n}\n\n";
  }

  // A maybe struct or group: converters of the optional, no type of its own.
  void define_maybe(capnp::StructSchema s) {
    const auto& i = info(s.getProto().getId());
    auto members = s.getUnionFields();
    auto value = maybe_value(s);
    std::string t = "std::optional<" + value_type(value.getType()) + ">";
    std::string none = pascal(members[0].getProto().getName().cStr());
    std::string some = pascal(value.getProto().getName().cStr());
    decls_ << "void write_wire(const " << t << "& v, " << i.wire << "::Builder b);\n"
           << "Result<" << t << "> read_wire(" << i.wire << "::Reader r);\n";
    src_ << "void write_wire(const " << t << "& v, " << i.wire << "::Builder b) {\n"
         << "  if (!v) return b.set" << none << "();\n";
    write_value(value, "*v", "b", "  ");
    src_ << "}\n\n"
         << "Result<" << t << "> read_wire(" << i.wire << "::Reader r) {\n"
         << "  return guard_decode([&]() -> Result<" << t << "> {\n"
         << "    " << t << " v;\n"
         << "    switch (r.which()) {\n"
         << "      case " << i.wire << "::" << upper(members[0].getProto().getName().cStr()) << ": return v;\n"
         << "      case " << i.wire << "::" << upper(value.getProto().getName().cStr()) << ": {\n"
         << "        v.emplace();\n";
    read_value(value, "*v", "r", "        ");
    src_ << "        return v;\n      }\n    }\n"
         << "    return not_in_schema(static_cast<uint16_t>(r.which()));\n  });\n}\n\n";
    (void)some;
  }

  void define_union(capnp::StructSchema s) {
    const auto& i = info(s.getProto().getId());
    auto a = rule_of(s.getProto());
    if (s.getNonUnionFields().size() > 0) fail(short_name(s) + ": a union beside other fields is not supported");
    const bool lenient = has(a, kLenient);
    auto unknown_as = text(a, kUnknownAs);
    std::string ns = member_ns(s);
    std::vector<capnp::StructSchema::Field> members;
    for (auto f : s.getUnionFields())
      if (!has(rule_of(f), kOmit)) members.push_back(f);

    // The member types.
    if (!ns.empty()) hdr_ << "namespace " << ns << " {\n";
    for (auto f : members) {
      std::string name = text(rule_of(f), kName).value_or(pascal(f.getProto().getName().cStr()));
      hdr_ << "struct " << name << " {\n";
      if (f.getProto().isGroup()) {
        fields_block(hdr_, f.getType().asStruct(), "  ");
      } else if (!f.getType().isVoid()) {
        auto holds = text(rule_of(f), kHolds);
        if (!holds) fail(short_name(s) + "." + f.getProto().getName().cStr() + " needs the name of what it holds");
        hdr_ << "  " << field_type(f) << " " << *holds << "{};\n";
      }
      hdr_ << "  bool operator==(const " << name << "&) const = default;\n};\n";
    }
    std::string unknown_type = ns.empty() ? "Unknown" : ns + "::Unknown";
    if (unknown_as)
      hdr_ << "// A discriminant this side does not know. Never written: it goes out as " << *unknown_as << ".\n"
           << "struct Unknown {\n  uint16_t which = 0;\n  bool operator==(const Unknown&) const = default;\n};\n";
    if (!ns.empty()) hdr_ << "}  // namespace " << ns << "\n";
    hdr_ << "// The variant index is the wire discriminant";
    if (members.size() != s.getUnionFields().size()) hdr_ << " up to the first member that has no value here";
    hdr_ << ".\nusing " << i.cxx << " = std::variant<";
    for (size_t k = 0; k < members.size(); ++k) hdr_ << (k ? ", " : "") << member_type(s, members[k]);
    if (unknown_as) hdr_ << ", " << unknown_type;
    hdr_ << ">;\n\n";

    // Writers: one per member, and the variant's.
    std::string out = lenient ? "std::optional<" + i.cxx + ">" : i.cxx;
    decls_ << "void write_wire(const " << i.cxx << "& v, " << i.wire << "::Builder b);\n";
    for (auto f : members)
      decls_ << "void write_wire(const " << member_type(s, f) << "& v, " << i.wire << "::Builder b);\n";
    if (unknown_as) decls_ << "void write_wire(const " << unknown_type << "& v, " << i.wire << "::Builder b);\n";
    decls_ << (lenient ? "// Nothing for a discriminant this side does not know.\n" : "")
           << "Result<" << out << "> read_wire(" << i.wire << "::Reader r);\n"
           << "// The member's name in the schema; \"unknown\" past the last.\n"
           << "std::string_view wire_name(" << i.wire << "::Which which);\n\n";

    src_ << "void write_wire(const " << i.cxx << "& v, " << i.wire << "::Builder b) {\n"
         << "  std::visit([&](const auto& m) { write_wire(m, b); }, v);\n}\n\n";
    for (auto f : members) {
      std::string accessor = pascal(f.getProto().getName().cStr());
      src_ << "void write_wire([[maybe_unused]] const " << member_type(s, f) << "& v, " << i.wire
           << "::Builder b) {\n";
      if (f.getProto().isGroup()) {
        src_ << "  auto g = b.init" << accessor << "();\n";
        write_fields(f.getType().asStruct(), "v", "g", "  ");
      } else if (f.getType().isVoid()) {
        src_ << "  b.set" << accessor << "();\n";
      } else {
        write_field(f, "v." + *text(rule_of(f), kHolds), "b", "  ");
      }
      src_ << "}\n\n";
    }
    if (unknown_as)
      src_ << "void write_wire(const " << unknown_type << "&, " << i.wire << "::Builder b) { b.set"
           << pascal(*unknown_as) << "(); }\n\n";

    src_ << "Result<" << out << "> read_wire(" << i.wire << "::Reader r) {\n"
         << "  return guard_decode([&]() -> Result<" << out << "> {\n"
         << "    switch (r.which()) {\n";
    for (auto f : s.getUnionFields()) {
      std::string accessor = pascal(f.getProto().getName().cStr());
      src_ << "      case " << i.wire << "::" << upper(f.getProto().getName().cStr()) << ": {\n";
      if (has(rule_of(f), kOmit)) {
        src_ << "        break;\n      }\n";
        continue;
      }
      src_ << "        " << member_type(s, f) << " v;\n";
      if (f.getProto().isGroup()) {
        src_ << "        auto g = r.get" << accessor << "();\n";
        read_fields(f.getType().asStruct(), "v", "g", "        ");
      } else if (!f.getType().isVoid()) {
        read_field(f, "v." + *text(rule_of(f), kHolds), "r", "        ");
      }
      src_ << "        return " << out << "(std::move(v));\n      }\n";
    }
    src_ << "    }\n";
    if (unknown_as)
      src_ << "    return " << out << "(" << unknown_type << "{static_cast<uint16_t>(r.which())});\n";
    else if (lenient)
      src_ << "    return " << out << "();\n";
    else
      src_ << "    return not_in_schema(static_cast<uint16_t>(r.which()));\n";
    src_ << "  });\n}\n\n";

    src_ << "std::string_view wire_name(" << i.wire << "::Which which) {\n"
         << "  static constexpr std::array<std::string_view, " << s.getUnionFields().size() << "> names = {";
    bool first = true;
    for (auto f : s.getUnionFields()) {
      src_ << (first ? "" : ", ") << "\"" << f.getProto().getName().cStr() << "\"";
      first = false;
    }
    src_ << "};\n  auto i = static_cast<uint16_t>(which);\n"
         << "  return i < names.size() ? names[i] : std::string_view(\"unknown\");\n}\n\n";
  }

  void write_fields(capnp::StructSchema s, const std::string& v, const std::string& b, const std::string& in) {
    for (auto f : value_fields(s)) write_field(f, v + "." + field_name(f), b, in);
  }

  void read_fields(capnp::StructSchema s, const std::string& v, const std::string& r, const std::string& in) {
    for (auto f : s.getNonUnionFields()) {
      auto a = rule_of(f);
      // An omitted enum is still checked: it must be one this side knows.
      if (has(a, kOmit)) {
        if (f.getType().isEnum())
          src_ << in << "MQ_TRY(read_wire(" << r << ".get" << pascal(f.getProto().getName().cStr()) << "()));\n";
        continue;
      }
      if (is_flag(s, f)) continue;
      read_field(f, v + "." + field_name(f), r, in);
    }
  }

  // One field's value `v` into builder `b`.
  void write_field(capnp::StructSchema::Field f, const std::string& v, const std::string& b, const std::string& in) {
    auto fp = f.getProto();
    auto a = rule_of(f);
    std::string acc = pascal(fp.getName().cStr());
    if (fp.isGroup()) {
      src_ << in << "write_wire(" << v << ", " << b << ".get" << acc << "());\n";
      return;
    }
    if (auto flag = text(a, kPresentWhen)) {
      src_ << in << b << ".set" << pascal(*flag) << "(" << v << ".has_value());\n"
           << in << "if (" << v << ") {\n";
      write_value(f, "(*" + v + ")", b, in + "  ");
      src_ << in << "}\n";
      return;
    }
    if (has(a, kOptional)) {
      auto t = f.getType();
      if (t.isText()) {
        src_ << in << b << ".set" << acc << "(optional_text(" << v << "));\n";
      } else if (t.isData() || t.isStruct() || t.isList()) {
        src_ << in << "if (" << v << ") {\n";
        write_value(f, "(*" + v + ")", b, in + "  ");
        src_ << in << "}\n";
      } else {
        src_ << in << b << ".set" << acc << "(" << v << ".value_or(0));\n";
      }
      return;
    }
    write_value(f, v, b, in);
  }

  void write_value(capnp::StructSchema::Field f, const std::string& v, const std::string& b, const std::string& in) {
    std::string acc = pascal(f.getProto().getName().cStr());
    auto t = f.getType();
    if (t.isText()) {
      src_ << in << b << ".set" << acc << "(wire_text(" << v << "));\n";
    } else if (t.isData()) {
      src_ << in << b << ".set" << acc << "(as_data(" << v << "));\n";
    } else if (t.isEnum()) {
      src_ << in << b << ".set" << acc << "(to_wire(" << v << "));\n";
    } else if (t.isStruct()) {
      src_ << in << "write_wire(" << v << ", " << b << ".init" << acc << "());\n";
    } else if (t.isList()) {
      auto e = t.asList().getElementType();
      if (e.isText()) {
        src_ << in << "write_text_list(" << b << ".init" << acc << "(unsigned(" << v << ".size())), " << v << ");\n";
      } else if (e.isStruct()) {
        src_ << in << "{\n"
             << in << "  auto l = " << b << ".init" << acc << "(unsigned(" << v << ".size()));\n"
             << in << "  for (unsigned i = 0; i < l.size(); ++i) write_wire(" << v << "[i], l[i]);\n"
             << in << "}\n";
      } else {
        fail("lists of this element type are not supported");
      }
    } else {
      src_ << in << b << ".set" << acc << "(" << v << ");\n";
    }
  }

  // One field of reader `r` into `v`.
  void read_field(capnp::StructSchema::Field f, const std::string& v, const std::string& r, const std::string& in) {
    auto fp = f.getProto();
    auto a = rule_of(f);
    std::string acc = pascal(fp.getName().cStr());
    if (fp.isGroup()) {
      src_ << in << v << " = MQ_TRY(read_wire(" << r << ".get" << acc << "()));\n";
      return;
    }
    if (auto flag = text(a, kPresentWhen)) {
      src_ << in << "if (" << r << ".get" << pascal(*flag) << "()) {\n"
           << in << "  " << v << ".emplace();\n";
      read_value(f, "(*" + v + ")", r, in + "  ");
      src_ << in << "}\n";
      return;
    }
    if (has(a, kOptional)) {
      auto t = f.getType();
      if (t.isText()) {
        src_ << in << v << " = MQ_TRY(text_to_optional_string(" << r << ".get" << acc << "()));\n";
      } else if (t.isData() || t.isStruct() || t.isList()) {
        src_ << in << "if (" << r << ".has" << acc << "()) {\n"
             << in << "  " << v << ".emplace();\n";
        read_value(f, "(*" + v + ")", r, in + "  ");
        src_ << in << "}\n";
      } else {
        src_ << in << "if (" << r << ".get" << acc << "() != 0) " << v << " = " << r << ".get" << acc << "();\n";
      }
      return;
    }
    read_value(f, v, r, in);
  }

  void read_value(capnp::StructSchema::Field f, const std::string& v, const std::string& r, const std::string& in) {
    std::string get = r + ".get" + pascal(f.getProto().getName().cStr()) + "()";
    auto t = f.getType();
    if (t.isText()) {
      src_ << in << v << " = MQ_TRY(text_to_string(" << get << "));\n";
    } else if (t.isData()) {
      src_ << in << v << " = to_bytes(" << get << ");\n";
    } else if (t.isEnum() || t.isStruct()) {
      src_ << in << v << " = MQ_TRY(read_wire(" << get << "));\n";
    } else if (t.isList()) {
      auto e = t.asList().getElementType();
      if (e.isText()) {
        src_ << in << v << " = MQ_TRY(read_text_list(" << get << "));\n";
      } else if (e.isStruct()) {
        src_ << in << "{\n"
             << in << "  auto l = " << get << ";\n"
             << in << "  MQ_TRY(check_struct_list(l));\n"
             << in << "  " << v << ".reserve(l.size());\n"
             << in << "  for (auto e : l) " << v << ".push_back(MQ_TRY(read_wire(e)));\n"
             << in << "}\n";
      } else {
        fail("lists of this element type are not supported");
      }
    } else {
      src_ << in << v << " = " << get << ";\n";
    }
  }

  capnp::SchemaLoader loader_;
  std::map<std::string, uint64_t> files_;
  std::map<std::string, Rule> rules_;
  std::set<std::string> used_;
  std::map<uint64_t, Info> info_;
  std::set<uint64_t> defined_;
  std::ostringstream hdr_, src_, decls_;
};

}  // namespace

int main() {
  try {
    capnp::ReaderOptions options;
    // A request holds every node of every imported file; far below this.
    options.traversalLimitInWords = uint64_t(1) << 26;
    capnp::StreamFdMessageReader message(STDIN_FILENO, options);
    auto request = message.getRoot<schema::CodeGeneratorRequest>();
    Generator gen(request);
    for (auto file : request.getRequestedFiles()) gen.file(file.getId(), file.getFilename().cStr());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capnpc-mirror: %s\n", e.what());
  } catch (const kj::Exception& e) {
    std::fprintf(stderr, "capnpc-mirror: %s\n", e.getDescription().cStr());
  }
  return 1;
}
