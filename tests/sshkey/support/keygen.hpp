#pragma once
// Test helpers: a private temporary directory and ssh-keygen as the
// reference implementation of OpenSSH's key and certificate formats.

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace mq::sshkey::test {

struct TempDir : mq::testing::TempDir {
  TempDir() : mq::testing::TempDir("mq-sshkey") {}
};

struct Run {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv (no shell) with a 20 s limit, standard input from /dev/null.
Run run(const std::vector<std::string>& argv);

void write_file(const std::string& path, const std::string& text, int mode = 0600);
std::string read_file(const std::string& path);
std::string trim(std::string s);

// Generates a key pair with ssh-keygen ("ed25519", "ecdsa" with bits, "rsa")
// and returns the path of its private key; the public key is next to it.
std::string generate_key(const TempDir& dir, const std::string& name, const std::string& type, int bits = 0,
                         const std::string& comment = "test key");

}  // namespace mq::sshkey::test
