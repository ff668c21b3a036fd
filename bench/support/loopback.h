// A connected pair of TCP sockets on 127.0.0.1 for the benchmarks' peers.
#pragma once

#include <memory>

#include "platform/net/net.h"

namespace ql::bench {

struct Loopback {
  std::shared_ptr<ql::net::Socket> client;
  std::shared_ptr<ql::net::Socket> server;
};

inline Loopback Connect() {
  auto l = ql::net::Listen("tcp", "127.0.0.1:0");
  std::shared_ptr<ql::net::Socket> client = std::move(*ql::net::Dial("tcp", (*l)->Address()));
  std::shared_ptr<ql::net::Socket> server = std::move(*(*l)->Accept());
  return {client, server};
}

}  // namespace ql::bench
