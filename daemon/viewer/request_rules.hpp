#pragma once
// Who may send which request: the access rules the request loop applies
// once a request's discriminant is read and before its handler runs. Each
// row is keyed by the request's type, so that the order of the request
// union decides nothing, and every request must have one.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "proto/messages.hpp"

namespace mq::daemon {

enum class Origin : uint8_t { Endpoint = 0, Local = 1, InSession = 2 };

// The set of origins a request may come from.
enum class Origins : uint8_t {
  Local = 1 << 0,
  InSession = 1 << 1,
  Endpoint = 1 << 2,
  Any = Local | InSession | Endpoint,
};
constexpr Origins operator|(Origins a, Origins b) { return Origins(uint8_t(a) | uint8_t(b)); }
constexpr bool admits(Origins set, Origin o) {
  switch (o) {
    case Origin::Local: return uint8_t(set) & uint8_t(Origins::Local);
    case Origin::InSession: return uint8_t(set) & uint8_t(Origins::InSession);
    case Origin::Endpoint: return uint8_t(set) & uint8_t(Origins::Endpoint);
  }
  return false;
}

// What a viewer whose mode is not read/write gets.
enum class ReadOnly : uint8_t {
  Allowed,
  Refused,     // an error "read-only"
  PipeClosed,  // a pipeClosed "read-only" for the pipe asked for
};

struct RequestRule {
  // Sent from inside a session; otherwise "not available from inside a
  // session", before any other rule.
  bool inside_session = false;
  // Where else it may come from, and the refusal for any other origin.
  Origins origins = Origins::Any;
  std::string_view elsewhere;
  ReadOnly read_only = ReadOnly::Allowed;

  constexpr RequestRule allowed_inside() const {
    RequestRule r = *this;
    r.inside_session = true;
    return r;
  }
  constexpr RequestRule only_from(Origins set, std::string_view refusal) const {
    RequestRule r = *this;
    r.origins = set;
    r.elsewhere = refusal;
    return r;
  }
  constexpr RequestRule when_read_only(ReadOnly what) const {
    RequestRule r = *this;
    r.read_only = what;
    return r;
  }
};

// No row by default: a request added without one does not build.
template <typename T>
inline constexpr std::optional<RequestRule> kRequestRule = std::nullopt;

// clang-format off
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Hello> = RequestRule{};
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::ListSessions> = RequestRule{}.allowed_inside();
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Attach> = RequestRule{};
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Detach> = RequestRule{};
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::NewSession> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::KillSession> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Ticket> =
    RequestRule{}.only_from(Origins::Local, "tickets are issued locally");
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::RenameSession> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::ControlMode> =
    RequestRule{}.only_from(Origins::Local, "control mode is served locally (or over ssh)");
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::EnrollSshKey> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::SshEnrollTicket> = RequestRule{}.when_read_only(ReadOnly::Refused);
// The certificate gets the viewer's own mode.
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::IssuePasskeyCert> = RequestRule{};
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Ping> = RequestRule{}.allowed_inside();
// From inside a session only to a session granted to it (the handler checks).
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::AttachInline> =
    RequestRule{}.allowed_inside().only_from(Origins::Local | Origins::InSession, "inline attach is served locally");
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::JoinSession> =
    RequestRule{}.allowed_inside().only_from(Origins::InSession,
                                             "join requests come from inside a session; use newSessionIn");
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Approve> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::ListApprovals> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::NewSessionIn> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::GithubStatus> = RequestRule{}.when_read_only(ReadOnly::Refused);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::Upgrade> =
    RequestRule{}.only_from(Origins::Local, "upgrades are started locally");
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::PipeOpen> = RequestRule{}.when_read_only(ReadOnly::PipeClosed);
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::PipeData> = RequestRule{};
template <> inline constexpr std::optional<RequestRule> kRequestRule<req::PipeClose> = RequestRule{};
// clang-format on

namespace detail {
template <size_t... I>
constexpr std::array<RequestRule, kRequestVariants> rules_by_discriminant(std::index_sequence<I...>) {
  return {kRequestRule<std::variant_alternative_t<I, Request>>.value()...};
}
}  // namespace detail

// The rows in the wire's order, for a request whose discriminant is known
// before it is decoded.
inline constexpr std::array<RequestRule, kRequestVariants> kRequestRules =
    detail::rules_by_discriminant(std::make_index_sequence<kRequestVariants>{});

// The rule of a known discriminant (below kRequestVariants).
constexpr const RequestRule& request_rule(uint16_t which) { return kRequestRules[which]; }

// The discriminant of request type T.
template <typename T>
constexpr uint16_t request_discriminant() {
  return []<size_t... I>(std::index_sequence<I...>) {
    uint16_t found = 0;
    ((std::is_same_v<std::variant_alternative_t<I, Request>, T> ? (found = uint16_t(I), true) : false) || ...);
    return found;
  }(std::make_index_sequence<kRequestVariants>{});
}

}  // namespace mq::daemon
