/*
 * Runs HTTP transfers on libcurl, following redirects itself instead of leaving them to curl. Each
 * Client call fills a Transfer that selects memory or file mode and hands it to Run(), which calls
 * RunHop() once per URL until a reply is final. RunHop() owns the curl handles for one hop, and
 * OnBody() stores the data and records in the Transfer why it stopped. The proxy is chosen anew
 * for every hop, while one deadline is shared by all of them.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace ql::http {

namespace {

// The cast matters: tolower() is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the two that is set and not empty.
std::string EnvEither(const char* upper, const char* lower) {
  std::string v = Env(upper);
  return v.empty() ? Env(lower) : v;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;
};

std::optional<UrlParts> ParseUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u, what, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    // curl allocated this string, so it is copied and then released with curl_free().
    std::string s(p);
    curl_free(p);
    return s;
  };
  UrlParts out;
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  out.scheme = Lower(*scheme);
  out.host = Lower(*host);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (port) out.port = std::atoi(port->c_str());
  return out;
}

std::optional<uint32_t> ParseIPv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool IsLoopback(const std::string& host) {
  // ".localhost" has 10 characters, so the length test demands something before the dot.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (auto v4 = ParseIPv4(host)) return (*v4 >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(loop, loop + 16, reinterpret_cast<const uint8_t*>(&a6))) return true;
    // ::ffff:127.x.x.x
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a6);
    // An IPv4 address mapped into IPv6 has this 12-byte prefix, and the IPv4 octets start at
    // b[12].
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(mapped, mapped + 12, b) && b[12] == 127;
  }
  return false;
}

// One entry of NO_PROXY against a host and port.
bool NoProxyEntryMatches(std::string entry, const UrlParts& u) {
  if (entry.empty()) return false;
  if (entry == "*") return true;
  // "a.b:443", "[::1]:80" and "10.0.0.0/8" forms.
  int port = 0;
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:80", close is 4, so the port is read from index 6 and the entry is reduced to
    // "::1".
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = std::atoi(entry.c_str() + close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means host:port. An IPv6 address without brackets has more, so it is kept
    // whole.
    auto colon = entry.find(':');
    port = std::atoi(entry.c_str() + colon + 1);
    entry = entry.substr(0, colon);
  }
  // Port 0 means the entry named none and applies to every port.
  if (port != 0 && port != u.port) return false;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = ParseIPv4(entry.substr(0, slash));
    auto host = ParseIPv4(u.host);
    int bits = std::atoi(entry.c_str() + slash + 1);
    if (!net || !host || bits < 0 || bits > 32) return false;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (*net & mask) == (*host & mask);
  }
  if (entry.front() == '.') return u.host.size() > entry.size() && u.host.ends_with(entry);
  if (entry.starts_with("*.")) {
    // Keeps the dot: "*.a.b" becomes ".a.b", which matches "x.a.b" but not "a.b" itself.
    std::string suffix = entry.substr(1);
    return u.host.size() > suffix.size() && u.host.ends_with(suffix);
  }
  // The added dot limits the suffix match to whole labels: "a.b" covers "x.a.b" but not "xa.b".
  return u.host == entry || (u.host.size() > entry.size() && u.host.ends_with("." + entry));
}

std::string MethodName(std::string_view method) { return method == "POST" ? "Post" : "Get"; }

// One transfer's state as the callbacks see it.
struct Transfer {
  // Set by RunHop() and valid only during that hop, so Status() must not be called after it
  // returns.
  CURL* easy = nullptr;
  std::string* body = nullptr;  // in-memory mode
  // In file mode 0 means no limit; in memory mode 0 is a real cap that any body byte exceeds.
  size_t maxBody = 0;
  bool tooLarge = false;
  const std::filesystem::path* file = nullptr;  // file mode
  std::ofstream out;
  // Tells DownloadToFile() whether this call has touched the path, and so whether a failure should
  // remove the file.
  bool fileOpened = false;
  bool writeFailed = false;
  const Progress* progress = nullptr;
  uint64_t done = 0;

  long Status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// Returning fewer bytes than were offered makes curl abort the transfer. The flag set beforehand
// lets RunHop() report the real cause instead of curl's general write error.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->file) {
    // Only the body of the final 200 reply reaches the file; redirect bodies are dropped.
    if (t->Status() != 200) return len;
    if (!t->fileOpened) {
      t->out.open(*t->file, std::ios::binary | std::ios::trunc);
      t->fileOpened = true;
      if (!t->out) {
        t->writeFailed = true;
        return 0;
      }
    }
    // Tested before writing, so the file never grows past the cap.
    if (t->maxBody != 0 && t->done + len > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    t->out.write(data, std::streamsize(len));
    if (!t->out) {
      t->writeFailed = true;
      return 0;
    }
    t->done += len;
    if (t->progress && *t->progress) {
      // curl reports -1 for an unknown length, which reaches the progress callback as 0.
      curl_off_t total = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      (*t->progress)(t->done, total > 0 ? uint64_t(total) : 0);
    }
    return len;
  }
  if (t->body->size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(data, len);
  return len;
}

struct Hop {
  std::string method;
  std::string url;
  // Only a view: the caller's buffer has to outlive all hops, because a 307 or 308 sends it again.
  std::string_view body;
};

struct HopResult {
  long status = 0;
  std::string location;  // absolute redirect target, when the reply has one
};

// Owns the curl handles of one hop. Either may be null after construction, so RunHop() checks both
// before use. The destructor detaches the easy handle from the multi handle before cleaning up
// either, and frees the header list only after that detachment.
class EasyGuard {
 public:
  EasyGuard() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~EasyGuard() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (headers_) curl_slist_free_all(headers_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  EasyGuard(const EasyGuard&) = delete;
  EasyGuard& operator=(const EasyGuard&) = delete;
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // A reference, so that the list head returned by curl_slist_append() can be stored back for the
  // destructor.
  curl_slist*& headers() { return headers_; }

 private:
  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ProxyFor(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u || u->host.empty() || IsLoopback(u->host)) return "";
  std::string noProxy = EnvEither("NO_PROXY", "no_proxy");
  size_t start = 0;
  // With "a, b" the entries start at 0 and 2; the last one sets start to 5, past the size of 4,
  // which ends the loop. An empty variable gives one empty entry, which matches nothing.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    if (NoProxyEntryMatches(Lower(Trim(std::string_view(noProxy).substr(start, comma - start))), *u)) return "";
    start = comma + 1;
  }
  if (u->scheme == "https") return EnvEither("HTTPS_PROXY", "https_proxy");
  if (u->scheme == "http") return EnvEither("HTTP_PROXY", "http_proxy");
  return "";
}

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

namespace {

// One request without following redirects. `deadline` bounds it (the client's time-out).
Result<HopResult> RunHop(const Context& ctx, const Options& options, const Hop& hop, Transfer& t,
                         std::optional<Context::Clock::time_point> deadline) {
  EasyGuard g;
  if (!g.easy() || !g.multi()) return Fail(Errorf("{} \"{}\": could not set up the transfer", MethodName(hop.method), hop.url));
  CURL* e = g.easy();
  t.easy = e;
  // Zeroed so that errbuf[0] later shows whether curl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  // Keeps curl from using signals for its time-outs, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Run() has to see each redirect in order to check its scheme, count it and pick its proxy.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy is chosen here for every hop; "" keeps curl from reading the environment itself.
  std::string proxy = ProxyFor(hop.url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // ProxyFor() has already applied NO_PROXY; the empty value stops curl from applying its own
  // reading of the variable.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
    // Clears curl's default certificate directory, so that only the roots in caFile count.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
#ifdef _WIN32
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
  }
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    // curl takes 0 as no time-out, so an expired deadline becomes 1 ms. With a 60 s limit and 20 s
    // spent on the first hop, the second gets 40000 ms.
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(left.count()));
  }
  // A header name with no value removes the header curl might otherwise add.
  g.headers() = curl_slist_append(g.headers(), "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, g.headers());
  if (hop.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl does not copy this data, and a string_view need not end in a zero byte, hence the
    // explicit size below.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (curl_multi_add_handle(g.multi(), e) != CURLM_OK)
    return Fail(Errorf("{} \"{}\": could not start the transfer", MethodName(hop.method), hop.url));
  // The context's end wakes the poll at once; curl_multi_wakeup may be called from any thread.
  CURLM* multi = g.multi();
  auto hook = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool finished = false;
  // If the transfer completes in the same round in which the context ends, the loop leaves through
  // the break and the completed result counts.
  while (!ctx.IsDone()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    if (running == 0) {
      int left = 0;
      // The multi interface delivers a transfer's result only through this message queue, so it is
      // drained before the handles go away.
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE) code = m->data.result;
      finished = true;
      break;
    }
    // Returns early on socket activity, a curl timer or the wake-up from the hook; 1000 ms is just
    // the upper bound.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The hook holds the raw multi handle, so it is removed before g's destructor frees that handle.
  hook.Remove();
  const std::string what = fmt::format("{} \"{}\"", MethodName(hop.method), hop.url);
  // Only the end of the context leaves the loop without setting finished, so Err() holds an error
  // here.
  if (!finished) {
    Error err = ctx.Err().error();
    return Fail(Prefixf(err, "{}: ", what));
  }
  // The two flags come before the curl code because an abort by OnBody() also shows up as a curl
  // error.
  if (t.tooLarge) return Fail(Errorf("{}: response body larger than {} bytes", what, t.maxBody));
  if (t.writeFailed) return Fail(Errorf("{}: could not write {}", what, t.file->string()));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    auto secs = std::chrono::duration<double>(options.timeout).count();
    return Fail(Wrapf(ErrDeadlineExceeded(), "{}: time-out of {}s for the whole exchange exceeded", what, secs));
  }
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return Fail(Errorf("{}: {}", what, detail));
  }
  HopResult r;
  r.status = t.Status();
  char* location = nullptr;
  // The string belongs to the easy handle, so it is copied before g is destroyed. curl has already
  // resolved a relative Location against the request's URL.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) r.location = location;
  return r;
}

Result<Response> Run(const Context& ctx, const Options& options, std::string method, std::string_view url,
                     std::string_view body, Transfer& t) {
  std::optional<Context::Clock::time_point> deadline;
  // Fixed once, before the first hop, so that redirects cannot extend the total time.
  if (options.timeout.count() > 0) deadline = Context::Clock::now() + options.timeout;
  Hop hop{std::move(method), std::string(url), body};
  for (int redirects = 0;; ++redirects) {
    // In memory mode OnBody() collects redirect bodies too, so the previous hop's bytes are
    // dropped here and do not count towards the cap.
    if (t.body) t.body->clear();
    HopResult r = TRY(RunHop(ctx, options, hop, t, deadline));
    bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    // A redirect status without a target is returned to the caller as an ordinary response.
    if (!redirect || r.location.empty()) {
      Response resp;
      resp.status = r.status;
      resp.url = hop.url;
      if (t.body) resp.body = std::move(*t.body);
      return resp;
    }
    const std::string what = fmt::format("{} \"{}\"", MethodName(hop.method), hop.url);
    // With maxRedirects at 10, up to 11 requests are sent; an eleventh redirect fails the call.
    if (redirects >= options.maxRedirects)
      return Fail(Errorf("{}: stopped after {} redirects", what, options.maxRedirects));
    auto from = ParseUrl(hop.url);
    auto to = ParseUrl(r.location);
    if (!to || (to->scheme != "http" && to->scheme != "https"))
      return Fail(Errorf("{}: redirect to \"{}\" refused: only http and https are followed", what, r.location));
    if (from && from->scheme == "https" && to->scheme == "http")
      return Fail(Errorf("{}: redirect to \"{}\" refused: it leaves https for http", what, r.location));
    // After 301, 302 or 303 a POST continues as a GET without its body; 307 and 308 repeat the
    // method and body unchanged.
    if (hop.method == "POST" && r.status != 307 && r.status != 308) {
      hop.method = "GET";
      hop.body = {};
    }
    hop.url = r.location;
  }
}

}  // namespace

Result<Response> Client::Get(const Context& ctx, std::string_view url, size_t maxBody) {
  std::string body;
  Transfer t;
  t.body = &body;
  t.maxBody = maxBody;
  return Run(ctx, options_, "GET", url, {}, t);
}

Result<Response> Client::Post(const Context& ctx, std::string_view url, std::string_view body, size_t maxBody) {
  std::string reply;
  Transfer t;
  t.body = &reply;
  t.maxBody = maxBody;
  return Run(ctx, options_, "POST", url, body, t);
}

Result<Response> Client::DownloadToFile(const Context& ctx, std::string_view url, const std::filesystem::path& file,
                                        const Progress& progress) {
  Transfer t;
  t.file = &file;
  // The clamp keeps a 64-bit limit from being truncated where size_t is narrower.
  t.maxBody = size_t(std::min<uint64_t>(options_.maxFileBytes, SIZE_MAX));
  t.progress = &progress;
  auto r = Run(ctx, options_, "GET", url, {}, t);
  bool opened = t.fileOpened;
  if (t.out.is_open()) {
    // Closing flushes buffered data, so a full disk may only show up here; the result then turns
    // into a failure and the file is removed below. Closing first also matters on Windows, where
    // an open file generally cannot be deleted.
    t.out.close();
    if (r && t.out.fail()) r = Fail(Errorf("Get \"{}\": could not write {}", url, file.string()));
  }
  std::error_code ec;
  if (!r) {
    // If the file was never opened, whatever already existed at the path is left alone.
    if (opened) std::filesystem::remove(file, ec);
    return r;
  }
  // OnBody() opens the file when the first data arrives, so a 200 reply without a body has not
  // created it yet.
  if (r->status == 200 && !opened) {
    // An empty body is still a file.
    std::ofstream empty(file, std::ios::binary | std::ios::trunc);
    if (!empty) return Fail(Errorf("Get \"{}\": could not create {}", url, file.string()));
  }
  return r;
}

}  // namespace ql::http
