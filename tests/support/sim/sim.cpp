/*
 * Runs the simulator script as a child process around one temp folder, which holds the scenario
 * going in and the request log and standard error coming out. Start fills the folder, launches the
 * process and parses its ready line into info_, from which the address, device and certificate
 * getters answer. The log getters instead read the folder again on each call, so they see requests
 * as they arrive. Stop ends the process and then deletes the folder. Scoped environment and folder
 * helpers and a Base64 encoder complete the test support.
 */
#include "tests/support/sim/sim.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ql::testsim {
namespace {

// mkdtemp replaces the six X's in tmpl's own buffer, so tmpl holds the real path afterwards.
// Failure gives an empty string, with the reason in errno.
std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// From the first step on, sim owns what has been created, so an early return lets its destructor
// stop the process and remove the folder.
Result<Simulator> Simulator::Start(const nlohmann::json& scenario, SimOptions options) {
  Simulator sim;
  sim.dir_ = MakeTempDir("quaysim-");
  if (sim.dir_.empty()) return Fail(Errorf("mkdtemp: {}", std::strerror(errno)));
  const std::string scenarioPath = sim.dir_ + "/scenario.json";
  {
    // The inner scope closes the stream, which flushes the scenario to disk before the child
    // starts.
    std::ofstream out(scenarioPath);
    out << scenario.dump();
    if (!out) return Fail(Errorf("cannot write {}", scenarioPath));
  }
  const std::string script = std::string(QL_SOURCE_DIR) + "/tests/sim/quaysim.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--scenario", scenarioPath,
                                   "--log", sim.dir_ + "/requests.log", "--state-dir", sim.dir_ + "/state"};
  if (options.tcp) {
    args.push_back("--tcp");
    // Port 0 lets the system choose a free port; TcpAddress takes the actual one from the ready
    // line.
    args.push_back("127.0.0.1:0");
  }
  if (options.unixSocket) {
    args.push_back("--unix");
    args.push_back(sim.dir_ + "/usbmuxd.sock");
  }

  auto proc = testpeer::PeerProcess::Start(std::move(args), {.stderrPath = sim.dir_ + "/stderr.txt"});
  if (!proc) return Fail(Wrapf(proc.error(), "starting the simulator: {}", proc.error().Message()));
  sim.proc_.emplace(std::move(*proc));

  // The ready line: one JSON object ending in a line feed.
  auto line = sim.proc_->ReadLine(options.readyTimeoutSeconds * 1000);
  if (!line) return Fail(Wrapf(line.error(), "simulator gave no ready line: {}", line.error().Message()));
  try {
    sim.info_ = nlohmann::json::parse(*line);
  } catch (const std::exception& e) {
    return Fail(Errorf("simulator ready line is not JSON: {}: {}", e.what(), *line));
  }
  return sim;
}

Simulator::Simulator(Simulator&& other) noexcept { *this = std::move(other); }

Simulator& Simulator::operator=(Simulator&& other) noexcept {
  if (this != &other) {
    Stop();
    // PeerProcess has no move assignment, so the process is rebuilt in place. A moved-from
    // optional stays engaged, hence the reset that follows.
    if (other.proc_) proc_.emplace(std::move(*other.proc_));
    other.proc_.reset();
    // The source must end with an empty dir_, or its destructor would delete the folder now owned
    // here.
    dir_ = std::exchange(other.dir_, std::string());
    info_ = std::move(other.info_);
  }
  return *this;
}

Simulator::~Simulator() { Stop(); }

void Simulator::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Can be called repeatedly: proc_ and dir_ are cleared once handled. The process goes first
// because it works in the folder. info_ is kept, so the addresses remain readable afterwards.
void Simulator::Stop() {
  // Stdin's end asks it to stop; one that lingers 2 s is sent SIGTERM, then SIGKILL.
  if (proc_) {
    (void)proc_->Wait(2000);
    proc_.reset();
  }
  if (!dir_.empty()) {
    // With an error code, remove_all reports file system errors without throwing, which matters in
    // a destructor.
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
  // An index past the end gives an empty udid, and -1 in DeviceId: with one device, n = 1 already
  // does.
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
  // The ready line maps each udid to a file path; the record's bytes come from that file.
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
  // The old value is copied before setenv, which may invalidate getenv's pointer. old_ stays empty
  // for an unset variable, so the destructor can tell unset from set to nothing.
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

// Packs three bytes into 24 bits and emits four 6-bit digits. The uint8_t casts keep bytes above
// 127 from sign-extending into their neighbours.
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
    // Two bytes left over: "Ma" is 0x4D61, shifted to 0x4D6100, giving digits 19, 22 and 4, so
    // "TWE=".
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += abc[(v >> s) & 63];
    out += '=';
  }
  return out;
}

}  // namespace ql::testsim
