// winlodexd: the file-manager server as a service, without a window.
#include <cstdio>

#include "daemon/daemon.h"

int main(int argc, char** argv) { return lodexd::RunDaemon(argc, argv, stdout, stderr); }
