/*
 * Produces the text that enrols a client: a shell script or JSON for a certificate issued here, or
 * an scp command that fetches the files through a relay. Values reach the shell in three ways,
 * each with its own protection: words go through shell_word, file bodies through quoted heredocs,
 * and comment lines through control-character escaping. A new value in the script needs the one
 * that fits its place. Both routes fill the directory named by host_label, where the ssh stanza
 * expects the files.
 */
#include "daemon/ssh/sshenrol.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/ssh/sshconfig.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/base/escape.hpp"
#include "proto/ticket.hpp"

namespace mq::ssh {

namespace {

// Must stay outside quotes in the commands, or the shell would not expand the tilde.
constexpr std::string_view kClientRoot = "~/.ssh/marrowquill";
// The wildcard takes in the configuration of every enrolled machine, so one such line serves them
// all.
constexpr std::string_view kInclude = "Include ~/.ssh/marrowquill/*/config";

// The tilde is left out, so shell_word quotes a text that holds one and the shell does not expand
// it.
bool shell_literal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

std::string_view role_name(AccessMode role) { return role == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite"; }

// A text for a comment line of the script: control characters are written
// as escapes, so that no value can end the comment and start a command.
std::string comment_text(std::string_view text) { return escape_controls(text); }

// The views point into `body`, which must outlive them. A final line end adds no empty line:
// "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    size_t end = body.find('\n');
    lines.push_back(body.substr(0, end));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return lines;
}

// "EOF", or the first of "EOF1", "EOF2", ... that is no line of `body`: the
// heredoc must end where the script says, whatever the body holds.
std::string heredoc_marker(std::string_view body) {
  auto lines = lines_of(body);
  std::string marker = "EOF";
  // With the lines "EOF" and "EOF1" in the body, the marker moves on to "EOF1" and then settles on
  // "EOF2".
  for (int n = 1; std::find(lines.begin(), lines.end(), marker) != lines.end(); ++n) marker = fmt::format("EOF{}", n);
  return marker;
}

// "cat > {path} <<'{marker}'", the body ended by a line end, the marker.
std::string heredoc(std::string_view path, std::string body) {
  // The closing marker must stand on a line of its own. Quoting the opening marker keeps the shell
  // from expanding `$` or backquotes in the body.
  if (body.empty() || body.back() != '\n') body.push_back('\n');
  std::string marker = heredoc_marker(body);
  return fmt::format("cat > {} <<'{}'\n{}{}\n", path, marker, body, marker);
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The order matters to the shell: the directory must exist before the heredocs write into it.
std::string script_text(const EnrolmentBundle& b) {
  std::string label = host_label(b.hostname);
  std::string dir = fmt::format("{}/{}", kClientRoot, shell_word(label));
  std::string out;
  out += fmt::format("# marrowquill SSH enrollment for {} ({}) \u2014 {}, serial {}, expires {}\n",
                     comment_text(b.key_id), comment_text(b.hostname), role_name(b.role), b.serial, b.expires_unix);
  out += "# On the client machine, paste this into a shell:\n";
  out += fmt::format("mkdir -p {} && chmod 700 {} {}\n", dir, kClientRoot, dir);
  out += heredoc(dir + "/cert.pub", trimmed(b.certificate));
  out += heredoc(dir + "/known_hosts", trimmed(b.known_hosts));
  out += heredoc(dir + "/config", b.ssh_config);
  // A missing file is created with the Include line already in it, so the next command finds it
  // there and changes nothing.
  out += fmt::format("[ -f ~/.ssh/config ] || echo '{}' > ~/.ssh/config\n", kInclude);
  // grep takes the line as fixed text because it holds pattern characters, and a second run adds
  // no duplicate. The line goes to the top since an Include below a Host entry would apply to that
  // entry alone. sed keeps the former file as a .bak copy.
  out += fmt::format("grep -qF '{}' ~/.ssh/config || sed -i.bak '1i\\\n{}' ~/.ssh/config\n", kInclude, kInclude);
  out += fmt::format("# then: ssh {}.marrowquill   (iTerm2: use it as the profile command)\n", comment_text(label));
  out += "# (the relay's host key is not included here: accept it on first connection, or add it to that "
         "known_hosts)\n";
  return out;
}

}  // namespace

std::string shell_word(std::string_view text) {
  // Empty text counts as not literal and comes out as '', which keeps it an argument.
  bool literal = !text.empty();
  for (char c : text) literal = literal && shell_literal(c);
  if (literal) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so it closes them, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

Result<std::string> enrolment_text(const EnrolmentBundle& bundle, bool json) {
  if (!json) return script_text(bundle);
  nlohmann::json j = {
      {"certificate", bundle.certificate}, {"endpoint_id", bundle.endpoint_id},
      {"expires_unix", bundle.expires_unix}, {"hostname", bundle.hostname},
      {"key_id", bundle.key_id},           {"known_hosts", bundle.known_hosts},
      {"role", std::string(role_name(bundle.role))},    {"serial", bundle.serial},
      {"ssh_config", bundle.ssh_config},
  };
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error.
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("writing the enrolment as JSON");
  }
}

Status print_enrolment(const EnrolmentBundle& bundle, bool json) {
  auto text = MQ_TRY(enrolment_text(bundle, json));
  // The flush makes an error that buffering would hide show up here.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return Error::from_errno("writing to standard output");
  return ok();
}

Result<ScpEnrolment> scp_enrol_command(std::string_view ticket, std::string_view relay, std::string_view hostname) {
  auto parsed = ticket_from_string(ticket);
  if (!parsed) return err("parsing ticket: {}", parsed.error().to_string());
  // A copy is reduced; the expiry returned at the end comes from the parsed ticket.
  ConnectTicket reduced = *parsed;
  reduced.relay_urls.clear();
  reduced.direct_addresses.clear();
  std::string short_ticket = ticket_to_string(reduced);

  std::string label = host_label(hostname);
  RelaySpec spec = MQ_TRY(parse_relay_spec(relay));
  // scp takes the port as a capital -P; the trailing space belongs to the option, so an absent
  // port leaves no gap.
  std::string port = spec.port ? fmt::format("-P {} ", *spec.port) : std::string();
  // Quoted as a whole, so user, host and ticket remain one argument.
  std::string source = shell_word(fmt::format("enroll@{}:{}", spec.host, short_ticket));
  // Creates the root alone: scp -r gives a copied directory the target's name if that does not
  // exist, but places it inside one that does.
  std::string command = fmt::format("mkdir -p {} && scp -r {}{} {}/{}", kClientRoot, port, source, kClientRoot,
                                    shell_word(label));
  return ScpEnrolment{std::move(command), std::move(label), parsed->expires};
}

}  // namespace mq::ssh
