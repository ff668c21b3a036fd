// A small HTTP/1.1 client over libcurl: one time-out for the whole exchange (body included), the
// proxy of the environment (never for loopback hosts), TLS verified against the system's roots
// (or a CA file given instead), redirects only between http and https and never from https down
// to http, bodies kept in memory up to a cap or streamed to a file, no "Expect: 100-continue".
// Every call takes the Context first and ends when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ql::http {

// Bytes of the body so far and the length the server announced (0 when it announced none).
using Progress = std::function<void(uint64_t done, uint64_t total)>;

struct Options {
  // Covers the whole exchange, redirects and body included; zero means none (the context's
  // deadline still holds).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // PEM file of the roots to trust in place of the system's; empty: the system's roots.
  std::string caFile;
  int maxRedirects = 10;
  // DownloadToFile: a body of more bytes fails the call (and leaves no file); 0 means no limit.
  uint64_t maxFileBytes = 0;
};

struct Response {
  long status = 0;
  std::string body;  // empty for DownloadToFile
  std::string url;   // where the reply came from, after redirects
};

class Client {
 public:
  explicit Client(Options options = {});

  // The body is kept in memory; more than maxBody bytes fail the call.
  Result<Response> Get(const Context& ctx, std::string_view url, size_t maxBody);
  // POSTs body with no header beyond those the client adds by itself.
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view body, size_t maxBody);

  // A reply with status 200 has its body written to file (created or truncated); any other status
  // writes nothing and comes back as the response's status. A failure leaves no file at the path.
  Result<Response> DownloadToFile(const Context& ctx, std::string_view url, const std::filesystem::path& file,
                                  const Progress& progress = {});

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The proxy for one URL from the environment: HTTP_PROXY / http_proxy for http, HTTPS_PROXY /
// https_proxy for https (upper case first), unless NO_PROXY / no_proxy names the host ("*", a
// host, a domain and its sub-domains, ".domain" for the sub-domains only, an IP address or an
// IPv4 range such as 10.0.0.0/8, each optionally with ":port"). Loopback hosts never use a proxy.
// Empty: connect directly.
std::string ProxyFor(std::string_view url);

// curl_global_init, once per process; every Client calls it, the program may call it at start.
void GlobalInit();

}  // namespace ql::http
