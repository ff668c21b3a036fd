#include "tests/support/sim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ql::testsim {
namespace {

std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<Simulator> Simulator::Start(const nlohmann::json& scenario, SimOptions options) {
  Simulator sim;
  sim.dir_ = MakeTempDir("quaysim-");
  if (sim.dir_.empty()) return Fail(Errorf("mkdtemp: {}", std::strerror(errno)));
  const std::string scenarioPath = sim.dir_ + "/scenario.json";
  {
    std::ofstream out(scenarioPath);
    out << scenario.dump();
    if (!out) return Fail(Errorf("cannot write {}", scenarioPath));
  }
  const std::string script = std::string(QL_SOURCE_DIR) + "/tests/sim/quaysim.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--scenario", scenarioPath,
                                   "--log", sim.dir_ + "/requests.log", "--state-dir", sim.dir_ + "/state"};
  if (options.tcp) {
    args.push_back("--tcp");
    args.push_back("127.0.0.1:0");
  }
  if (options.unixSocket) {
    args.push_back("--unix");
    args.push_back(sim.dir_ + "/usbmuxd.sock");
  }

  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return Fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  const std::string errPath = sim.dir_ + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return Fail(Errorf("posix_spawn python3: {}", std::strerror(rc)));
  }
  sim.pid_ = pid;
  sim.stdinFd_ = inPipe[1];

  // The ready line: one JSON object ending in a line feed.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.readyTimeoutSeconds);
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{outPipe[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = ::read(outPipe[0], buf, sizeof buf);
    if (got <= 0) break;
    line.append(buf, size_t(got));
    if (line.find('\n') != std::string::npos) done = true;
  }
  ::close(outPipe[0]);
  if (!done) {
    std::string err = sim.Stderr();
    return Fail(Errorf("simulator gave no ready line (got '{}'); stderr: {}", line, err));
  }
  line.resize(line.find('\n'));
  try {
    sim.info_ = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return Fail(Errorf("simulator ready line is not JSON: {}: {}", e.what(), line));
  }
  return sim;
}

Simulator::Simulator(Simulator&& other) noexcept { *this = std::move(other); }

Simulator& Simulator::operator=(Simulator&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    stdinFd_ = std::exchange(other.stdinFd_, -1);
    dir_ = std::exchange(other.dir_, std::string());
    info_ = std::move(other.info_);
  }
  return *this;
}

Simulator::~Simulator() { Stop(); }

void Simulator::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Simulator::Stop() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {  // up to 2 s after stdin EOF
      if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      else SleepMs(20);
    }
    if (!ended) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && !ended; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        else SleepMs(20);
      }
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string Simulator::TcpAddress() const {
  auto it = info_.find("tcp");
  return it != info_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Simulator::UnixPath() const {
  auto it = info_.find("unix");
  return it != info_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Simulator::UsbmuxAddress() const {
  std::string tcp = TcpAddress();
  return tcp.empty() ? UnixPath() : tcp;
}

std::string Simulator::Udid(size_t n) const {
  const auto& devs = info_.at("devices");
  return n < devs.size() ? devs.at(n).at("udid").get<std::string>() : std::string();
}

int64_t Simulator::DeviceId(size_t n) const {
  const auto& devs = info_.at("devices");
  return n < devs.size() ? devs.at(n).at("device_id").get<int64_t>() : -1;
}

std::string Simulator::DeviceCertPem() const {
  auto it = info_.find("device_cert_pem");
  return it != info_.end() && it->is_string() ? ReadFile(it->get<std::string>()) : std::string();
}

std::string Simulator::PairRecordBytes(const std::string& udid) const {
  auto records = info_.find("pair_records");
  if (records == info_.end() || !records->is_object()) return {};
  auto it = records->find(udid);
  return it != records->end() && it->is_string() ? ReadFile(it->get<std::string>()) : std::string();
}

std::vector<nlohmann::json> Simulator::RequestLog() const {
  std::vector<nlohmann::json> out;
  if (dir_.empty()) return out;
  std::istringstream in(ReadFile(dir_ + "/requests.log"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      // a line still being written
    }
  }
  return out;
}

std::vector<nlohmann::json> Simulator::RequestLog(const std::string& layer) const {
  std::vector<nlohmann::json> out;
  for (auto& e : RequestLog())
    if (e.value("layer", "") == layer) out.push_back(e);
  return out;
}

std::string Simulator::Stderr() const { return dir_.empty() ? std::string() : ReadFile(dir_ + "/stderr.txt"); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempDir::TempDir() : path_(MakeTempDir("ql-test-")) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += abc[(v >> s) & 63];
    out += '=';
  }
  return out;
}

}  // namespace ql::testsim
