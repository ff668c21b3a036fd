// The Linux TUN device: /dev/net/tun in TUN mode without packet information, so each read is one
// bare IP packet. The descriptor is non-blocking and every wait polls it beside an eventfd that
// Close fires, so a read waiting for a packet returns the closed error at once.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/tun/tun.h"

namespace ql::tun {

namespace {

constexpr int kDefaultMTU = 1420;

Error sysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// "Read failed: read: <reason>", the system's error kept as the cause.
Error failed(std::string_view prefix, std::string_view what, int err) {
  return Error::Prefixed(std::string(prefix), sysError(what, err));
}

class linuxTun final : public Device {
 public:
  linuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~linuxTun() override { (void)Close(); }

  int BatchSize() override { return 1; }

  Status Close() override {
    std::unique_lock lock(mu_);
    if (closing_) {
      cv_.wait(lock, [&] { return closed_; });
      return {};
    }
    closing_ = true;
    // Stays readable from now on: every poll in progress or to come sees it.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    cv_.wait(lock, [&] { return running_ == 0; });
    ::close(fd_);
    ::close(wake_);
    fd_ = wake_ = -1;
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  Events& events() override { return events_; }
  intptr_t File() override { return fd_; }
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return name_; }

  BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    if (bufs.empty() || sizes.empty()) return {0, {}};
    auto call = enter();
    if (!call) return {0, Fail(ErrDeviceClosed())};
    std::span<uint8_t> room = bufs[0].subspan(std::min(bufs[0].size(), size_t(std::max(offset, 0))));
    for (;;) {
      ssize_t n = ::read(fd_, room.data(), room.size());
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) return {0, Fail(failed("Read failed: ", "read", err))};
        if (auto st = wait(POLLIN); !st) return {0, std::move(st)};
        continue;
      }
      // The kernel reports a packet's whole length even when it cut it to the buffer.
      const size_t got = std::min(size_t(n), room.size());
      // Only IPv6 goes through the tunnel; anything else the system sends is dropped.
      if (got == 0 || (room[0] >> 4) != 6) continue;
      sizes[0] = int(got);
      return {1, {}};
    }
  }

  BatchResult Write(std::span<const std::span<const uint8_t>> bufs, int offset) override {
    auto call = enter();
    if (!call) return {0, Fail(ErrDeviceClosed())};
    int done = 0;
    for (const auto& b : bufs) {
      std::span<const uint8_t> packet = b.subspan(std::min(b.size(), size_t(std::max(offset, 0))));
      for (;;) {
        if (::write(fd_, packet.data(), packet.size()) >= 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
          if (auto st = wait(POLLOUT); !st) return {done, std::move(st)};
          continue;
        }
        return {done, Fail(failed("Write failed: ", "write", err))};
      }
      ++done;
    }
    return {done, {}};
  }

 private:
  // Counts a read or write in progress, so Close releases the descriptor only after it.
  struct call {
    linuxTun* t = nullptr;
    explicit operator bool() const { return t != nullptr; }
    ~call() {
      if (!t) return;
      std::lock_guard lock(t->mu_);
      if (--t->running_ == 0) t->cv_.notify_all();
    }
  };
  call enter() {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    ++running_;
    return {this};
  }

  // Waits until the descriptor is ready or Close begins.
  Status wait(short what) {
    for (;;) {
      struct pollfd p[2] = {{fd_, what, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("poll", errno));
      }
      if (p[1].revents != 0) return Fail(ErrDeviceClosed());
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail(Error("tun device failed"));
      if (p[0].revents != 0) return {};
    }
  }

  // Nothing is ever sent; Next waits until the device closes.
  class eventQueue final : public Device::Events {
   public:
    explicit eventQueue(linuxTun& t) : t_(t) {}
    std::optional<Event> Next() override {
      std::unique_lock lock(t_.mu_);
      t_.cv_.wait(lock, [&] { return t_.closed_; });
      return std::nullopt;
    }

   private:
    linuxTun& t_;
  };

  int fd_, wake_;
  const std::string name_;
  const int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool closing_ = false, closed_ = false;
  eventQueue events_{*this};
};

}  // namespace

Result<std::shared_ptr<Device>> CreateTUNWithRequestedGUID(std::string_view name, std::optional<std::string>,
                                                           int mtu) {
  // A name with "%d" lets the kernel pick the first free number.
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Fail(Errorf("Error creating interface: the name '{}' is not 1 to {} bytes long", name, IFNAMSIZ - 1));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("Error creating interface: open /dev/net/tun: {}", std::strerror(errno)));
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("Error creating interface: TUNSETIFF: {}", std::strerror(err)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("Error creating interface: eventfd: {}", std::strerror(err)));
  }
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  return std::shared_ptr<Device>(std::make_shared<linuxTun>(fd, wake, std::string(ifr.ifr_name),
                                                            mtu > 0 ? mtu : kDefaultMTU));
}

}  // namespace ql::tun
