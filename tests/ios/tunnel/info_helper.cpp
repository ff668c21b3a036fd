// A process that serves the tunnel-information interface for the shutdown test: a manager with one
// tunnel whose close fails, then ServeTunnelInfo on a free loopback port, printed first.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "ios/tunnel/tunnel_info.h"
#include "tests/ios/tunnel/fakes.h"

int main() {
  using namespace ios::tunnel;
  auto starter = std::make_shared<FakeStarter>();
  starter->closeFailing = {"dev-x"};
  auto lister = std::make_shared<FakeLister>();
  lister->Set({"dev-x"});
  auto manager = std::make_shared<TunnelManager>(PairRecordManager{}, true, starter, lister, Version175);
  if (!manager->UpdateTunnels(ql::Background())) return 3;

  // A free port: bound and released (nothing else on this machine races for it in a test).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 4;
  ::close(fd);
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  auto st = ServeTunnelInfo(manager, ntohs(a.sin_port));
  std::fprintf(stderr, "serve returned: %s\n", st ? "ok" : st.error().Message().c_str());
  return 5;
}
