// The executable: daemon and client in one, under this product's branding.
#include "daemon/cli/cli.hpp"
#include "daemon/daemon.hpp"
#include "proto/branding.hpp"

int main(int argc, char** argv) { return mq::run_cli(mq::marrowquill_branding(), argc, argv, mq::start_daemon); }
