// The wire layout is fixed by peers that do not share this schema (browsers,
// older daemons), so every struct's sizes, field places and union tags are
// checked against the layout the compiler reports for proto/schema.capnp.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

// The layout as "path place" entries:
//   "Struct size D P"   data words and pointers
//   "path union B"      union discriminant at byte B
//   "path bB:N"         N-byte field at byte B;  "path bitN" a bool
//   "path pN"           pointer N
//   "path =K"           union member with tag K
const char* const kExpected[] = {
    // session records
    "SessionInfo size 6 5", "SessionInfo.id b0:8", "SessionInfo.title p0", "SessionInfo.command p1",
    "SessionInfo.cwd p2", "SessionInfo.cols b8:2", "SessionInfo.rows b10:2", "SessionInfo.createdUnixMs b16:8",
    "SessionInfo.controller b24:8", "SessionInfo.controllerName p3", "SessionInfo.exit union 12",
    "SessionInfo.exit.running =0", "SessionInfo.exit.exited =1", "SessionInfo.exit.exited b32:4",
    "SessionInfo.sandbox b40:8", "SessionInfo.profile p4", "SessionInfo.renamed bit112",
    "ExitStatus size 1 0", "ExitStatus union 0", "ExitStatus.none =0", "ExitStatus.status =1",
    "ExitStatus.status b4:4",
    "SessionEvent size 2 1", "SessionEvent union 0", "SessionEvent.created =0", "SessionEvent.created p0",
    "SessionEvent.resized =1", "SessionEvent.resized.cols b2:2", "SessionEvent.resized.rows b4:2",
    "SessionEvent.titleChanged =2", "SessionEvent.titleChanged p0", "SessionEvent.cwdChanged =3",
    "SessionEvent.cwdChanged p0", "SessionEvent.controllerChanged =4",
    "SessionEvent.controllerChanged.controller b8:8", "SessionEvent.controllerChanged.name p0",
    "SessionEvent.bell =5", "SessionEvent.exited =6", "SessionEvent.exited p0", "SessionEvent.removed =7",
    // session stream
    "SessionStreamFrame size 3 1", "SessionStreamFrame union 16", "SessionStreamFrame.hello =0",
    "SessionStreamFrame.hello.sessionId b0:8", "SessionStreamFrame.hello.attachTag b8:4",
    "SessionStreamFrame.hello.controlling bit96", "SessionStreamFrame.hello.info p0",
    "SessionStreamFrame.snapshotBegin =1", "SessionStreamFrame.snapshotBegin.offset b0:8",
    "SessionStreamFrame.snapshotBegin.totalLen b8:8", "SessionStreamFrame.snapshotChunk =2",
    "SessionStreamFrame.snapshotChunk.data p0", "SessionStreamFrame.snapshotEnd =3",
    "SessionStreamFrame.snapshotEnd.pending p0", "SessionStreamFrame.output =4",
    "SessionStreamFrame.output.offset b0:8", "SessionStreamFrame.output.data p0", "SessionStreamFrame.resync =5",
    "SessionStreamFrame.resync.reason p0", "SessionStreamFrame.event =6", "SessionStreamFrame.event.event p0",
    "SessionStreamFrame.inputRefused =7", "SessionStreamFrame.inputRefused.reason p0",
    "SessionStreamInput size 2 1", "SessionStreamInput union 0", "SessionStreamInput.input =0",
    "SessionStreamInput.input p0", "SessionStreamInput.resize =1", "SessionStreamInput.resize.cols b2:2",
    "SessionStreamInput.resize.rows b4:2", "SessionStreamInput.resize.pixelWidth b6:2",
    "SessionStreamInput.resize.pixelHeight b8:2", "SessionStreamInput.takeControl =2",
    "SessionStreamInput.reserved =3", "SessionStreamInput.requestSnapshot =4",
    // requests
    "PasskeyAssertion size 1 5", "PasskeyAssertion.alg b0:4", "PasskeyAssertion.certificate p0",
    "PasskeyAssertion.publicKey p1", "PasskeyAssertion.authenticatorData p2", "PasskeyAssertion.clientDataJson p3",
    "PasskeyAssertion.signature p4",
    "Auth size 1 1", "Auth union 0", "Auth.ticketExchange =0", "Auth.ticketExchange p0", "Auth.credential =1",
    "Auth.credential p0", "Auth.ticketOnce =2", "Auth.ticketOnce p0", "Auth.passkey =3", "Auth.passkey p0",
    "Auth.local =4",
    "ClientInfo size 0 2", "ClientInfo.name p0", "ClientInfo.label p1",
    "SpawnOptions size 1 3", "SpawnOptions.flag bit0", "SpawnOptions.text0 p0", "SpawnOptions.text1 p1",
    "SpawnOptions.list p2",
    "Request size 2 3", "Request union 2",
    "Request.hello =0", "Request.hello.protocol b0:2", "Request.hello.auth p0", "Request.hello.client p1",
    "Request.listSessions =1",
    "Request.attach =2", "Request.attach.session b8:8", "Request.attach.attachTag b4:4",
    "Request.detach =3", "Request.detach.session b8:8",
    "Request.newSession =4", "Request.newSession.cols b0:2", "Request.newSession.rows b4:2",
    "Request.newSession.command p0", "Request.newSession.cwd p1", "Request.newSession.options p2",
    "Request.killSession =5", "Request.killSession.session b8:8",
    "Request.ticket =6", "Request.ticket.access b0:2", "Request.ticket.ttlSecs b8:8",
    "Request.renameSession =7", "Request.renameSession.session b8:8", "Request.renameSession.title p0",
    "Request.controlMode =8", "Request.controlMode.name p0",
    "Request.enrollSshKey =9", "Request.enrollSshKey.publicKey p0", "Request.enrollSshKey.keyId p1",
    "Request.enrollSshKey.access b0:2", "Request.enrollSshKey.ttlDays b4:4", "Request.enrollSshKey.relay p2",
    "Request.sshEnrollTicket =10", "Request.sshEnrollTicket.access b0:2", "Request.sshEnrollTicket.ttlSecs b8:8",
    "Request.sshEnrollTicket.relay p0",
    "Request.issuePasskeyCert =11", "Request.issuePasskeyCert.publicKey p0", "Request.issuePasskeyCert.alg b4:4",
    "Request.ping =12", "Request.ping.value b8:8",
    "Request.attachInline =13", "Request.attachInline.session b8:8", "Request.attachInline.attachTag b4:4",
    "Request.joinSession =14", "Request.joinSession.target b8:8", "Request.joinSession.command p0",
    "Request.joinSession.cols b0:2", "Request.joinSession.rows b4:2",
    "Request.approve =15", "Request.approve.id b8:8", "Request.approve.approved bit0",
    "Request.listApprovals =16",
    "Request.newSessionIn =17", "Request.newSessionIn.session b8:8", "Request.newSessionIn.cols b0:2",
    "Request.newSessionIn.rows b4:2", "Request.newSessionIn.command p0",
    "Request.githubStatus =18",
    "Request.upgrade =19", "Request.upgrade.path p0",
    "Request.pipeOpen =20", "Request.pipeOpen.pipeId b4:4", "Request.pipeOpen.host p0", "Request.pipeOpen.port b0:2",
    "Request.pipeData =21", "Request.pipeData.pipeId b4:4", "Request.pipeData.data p0",
    "Request.pipeClose =22", "Request.pipeClose.pipeId b4:4",
    // replies
    "HelloInfo size 1 3", "HelloInfo.version p0", "HelloInfo.hostname p1", "HelloInfo.hasList bit0",
    "HelloInfo.list p2",
    "ApprovalInfo size 5 2", "ApprovalInfo.id b0:8", "ApprovalInfo.kind b8:2", "ApprovalInfo.requester b16:8",
    "ApprovalInfo.target b24:8", "ApprovalInfo.createdUnixMs b32:8", "ApprovalInfo.requesterName p0",
    "ApprovalInfo.targetName p1",
    "SshCert size 3 6", "SshCert.serial b0:8", "SshCert.role b8:2", "SshCert.expiresUnix b16:8",
    "SshCert.endpointId p0", "SshCert.hostname p1", "SshCert.keyId p2", "SshCert.certificate p3",
    "SshCert.knownHosts p4", "SshCert.sshConfig p5",
    "Reply size 3 3", "Reply union 12",
    "Reply.helloOk =0", "Reply.helloOk.viewerId b0:8", "Reply.helloOk.access b8:2", "Reply.helloOk.protocol b10:2",
    "Reply.helloOk.flag bit112", "Reply.helloOk.credentialExpires b16:8", "Reply.helloOk.info p0",
    "Reply.helloOk.sessions p1", "Reply.helloOk.credential p2",
    "Reply.rejected =1", "Reply.rejected.reason p0",
    "Reply.sessions =2", "Reply.sessions p0",
    "Reply.sessionEvent =3", "Reply.sessionEvent.session b0:8", "Reply.sessionEvent.event p0",
    "Reply.sessionCreated =4", "Reply.sessionCreated p0",
    "Reply.error =5", "Reply.error.code b8:2", "Reply.error.message p0",
    "Reply.ticket =6", "Reply.ticket.ticket p0",
    "Reply.controlModeOk =7",
    "Reply.sshCert =8", "Reply.sshCert p0",
    "Reply.sshEnrollCommand =9", "Reply.sshEnrollCommand.command p0", "Reply.sshEnrollCommand.label p1",
    "Reply.sshEnrollCommand.expires b0:8",
    "Reply.passkeyCert =10", "Reply.passkeyCert.certificate p0", "Reply.passkeyCert.expires b0:8",
    "Reply.pong =11", "Reply.pong.value b0:8",
    "Reply.attachInlineOk =12",
    "Reply.approvalRequested =13", "Reply.approvalRequested p0",
    "Reply.approvalResolved =14", "Reply.approvalResolved.id b0:8", "Reply.approvalResolved.approved bit64",
    "Reply.approvalResolved.by p0",
    "Reply.approvals =15", "Reply.approvals p0",
    "Reply.joinGranted =16", "Reply.joinGranted.session b0:8",
    "Reply.githubLoginRequested =17", "Reply.githubLoginRequested.id b0:8", "Reply.githubLoginRequested.url p0",
    "Reply.githubLoginRequested.code p1",
    "Reply.githubLoginResolved =18", "Reply.githubLoginResolved.ok bit64", "Reply.githubLoginResolved.message p0",
    "Reply.upgradeStarting =19", "Reply.upgradeStarting.from p0", "Reply.upgradeStarting.to p1",
    "Reply.pipeOpened =20", "Reply.pipeOpened.pipeId b8:4",
    "Reply.pipeData =21", "Reply.pipeData.pipeId b8:4", "Reply.pipeData.data p0",
    "Reply.pipeClosed =22", "Reply.pipeClosed.pipeId b8:4", "Reply.pipeClosed.error p0",
    // tickets and tokens
    "ConnectTicket size 2 4", "ConnectTicket.mode b0:2", "ConnectTicket.expires b8:8", "ConnectTicket.endpointId p0",
    "ConnectTicket.relayUrls p1", "ConnectTicket.directAddresses p2", "ConnectTicket.token p3",
    "Token size 2 2", "Token.kind b0:2", "Token.role b2:2", "Token.expires b8:8", "Token.nonce p0",
    "Token.payload p1",
};

// Reads the compiler's annotated schema output into the entry form above.
std::set<std::string> parse_layout(const std::string& text) {
  static const std::regex struct_re(R"(^struct (\w+) @0x[0-9a-f]+ \{  # (\d+) bytes, (\d+) ptrs)");
  static const std::regex group_re(R"(^(\w+) :group \{(?:  # union tag = (\d+))?)");
  static const std::regex union_re(R"(^union \{  # tag bits \[(\d+), (\d+)\))");
  static const std::regex field_re(R"(^(\w+) @\d+ :([\w()]+);  # (.*)$)");
  static const std::regex bits_re(R"(bits\[(\d+), (\d+)\))");
  static const std::regex ptr_re(R"(ptr\[(\d+)\])");
  static const std::regex tag_re(R"(union tag = (\d+))");
  std::set<std::string> out;
  std::vector<std::string> path;  // struct, then groups; "" for an unnamed union
  std::istringstream in(text);
  std::string line;
  auto join = [&](const std::string& leaf) {
    std::string p;
    for (auto& s : path)
      if (!s.empty()) p += (p.empty() ? "" : ".") + s;
    if (!leaf.empty()) p += "." + leaf;
    return p;
  };
  while (std::getline(in, line)) {
    line.erase(0, line.find_first_not_of(' '));
    std::smatch m;
    if (std::regex_search(line, m, struct_re)) {
      path = {m[1]};
      out.insert(m[1].str() + " size " + std::to_string(std::stoi(m[2]) / 8) + " " + m[3].str());
    } else if (std::regex_search(line, m, group_re)) {
      path.push_back(m[1]);
      if (m[2].matched) out.insert(join("") + " =" + m[2].str());
    } else if (std::regex_search(line, m, union_re)) {
      out.insert(join("") + " union " + std::to_string(std::stoi(m[1]) / 8));
      path.push_back("");
    } else if (line == "}") {
      if (!path.empty()) path.pop_back();
    } else if (std::regex_search(line, m, field_re)) {
      std::string name = join(m[1]), type = m[2], note = m[3];
      std::smatch f;
      if (std::regex_search(note, f, tag_re)) out.insert(name + " =" + f[1].str());
      if (std::regex_search(note, f, ptr_re)) {
        out.insert(name + " p" + f[1].str());
      } else if (std::regex_search(note, f, bits_re) && type != "Void") {
        int a = std::stoi(f[1]), b = std::stoi(f[2]);
        out.insert(b - a == 1 ? name + " bit" + std::to_string(a)
                              : name + " b" + std::to_string(a / 8) + ":" + std::to_string((b - a) / 8));
      }
    }
  }
  return out;
}


TEST(SchemaLayoutTest, EveryStructMatchesTheWireLayout) {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "MQ_SOURCE_DIR is not set";
  std::string text =
      mq::testing::shell(std::string("cd '") + src + "' && timeout 30 capnp compile -ocapnp proto/schema.capnp 2>&1");
  ASSERT_NE(text.find("struct Reply"), std::string::npos) << text;
  auto got = parse_layout(text);
  std::set<std::string> want(std::begin(kExpected), std::end(kExpected));
  for (auto& e : want) EXPECT_TRUE(got.count(e)) << "missing or moved: " << e;
  // Anything the schema has beyond the table is a field the peers do not know.
  for (auto& e : got) EXPECT_TRUE(want.count(e)) << "not in the wire layout: " << e;
}

}  // namespace
