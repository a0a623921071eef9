#include "common/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn_common {

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string os_error(const char* what, int err = errno) {
  return fmt::format("{}: {}", what, std::system_category().message(err));
}

std::error_code last_error() { return {errno, std::system_category()}; }

ifreq request_for(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

void set_ipv4(sockaddr& out, uint32_t host_order) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(host_order);
  std::memcpy(&out, &sin, sizeof sin);
}

bool plausible_ip_packet(ByteView p) {
  if (p.empty()) return false;
  const int version = p[0] >> 4;
  return version == 4 || version == 6;
}

}  // namespace

// Two descriptors for one device, so the reader and the writer each wait on
// their own reactor registration and never share an I/O object.
struct LinuxTun::Io {
  asio::posix::stream_descriptor reader;
  asio::posix::stream_descriptor writer;
};

LinuxTun::LinuxTun(std::string name, std::unique_ptr<Io> io)
    : name_(std::move(name)), io_(std::move(io)) {}

LinuxTun::~LinuxTun() = default;

Result<std::shared_ptr<LinuxTun>> LinuxTun::create(const TunConfig& cfg,
                                                   const asio::any_io_executor& ex) {
  if (cfg.name.find('\0') != std::string::npos) return fail("Invalid interface name");
  // The kernel would silently cut a longer name.
  if (cfg.name.size() >= IFNAMSIZ) {
    return fail(fmt::format("interface name longer than {} bytes", IFNAMSIZ - 1));
  }

  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("open /dev/net/tun"));

  ifreq ifr = request_for(cfg.name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return fail(os_error("TUNSETIFF"));
  const std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(os_error("configuration socket"));

  ifr = request_for(actual);
  set_ipv4(ifr.ifr_addr, cfg.address);
  if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return fail(os_error("SIOCSIFADDR"));
  ifr = request_for(actual);
  set_ipv4(ifr.ifr_dstaddr, cfg.destination);
  if (::ioctl(sock.get(), SIOCSIFDSTADDR, &ifr) < 0) return fail(os_error("SIOCSIFDSTADDR"));
  ifr = request_for(actual);
  set_ipv4(ifr.ifr_netmask, cfg.netmask);
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) return fail(os_error("SIOCSIFNETMASK"));
  ifr = request_for(actual);
  ifr.ifr_mtu = cfg.mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) return fail(os_error("SIOCSIFMTU"));
  if (cfg.up) {
    ifr = request_for(actual);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return fail(os_error("SIOCGIFFLAGS"));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return fail(os_error("SIOCSIFFLAGS"));
  }

  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(os_error("O_NONBLOCK"));
  }
  UniqueFd dup_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dup_fd.get() < 0) return fail(os_error("dup"));

  auto io = std::unique_ptr<Io>(
      new Io{asio::posix::stream_descriptor(ex), asio::posix::stream_descriptor(ex)});
  std::error_code ec;
  io->reader.assign(fd.get(), ec);
  if (ec) return fail("registering the device: " + ec.message());
  fd.release();
  io->writer.assign(dup_fd.get(), ec);
  if (ec) return fail("registering the device: " + ec.message());
  dup_fd.release();
  return std::shared_ptr<LinuxTun>(new LinuxTun(actual, std::move(io)));
}

asio::awaitable<IoResult> LinuxTun::read_packet(std::span<uint8_t> buf) {
  auto& d = io_->reader;
  for (;;) {
    const ssize_t n = ::read(d.native_handle(), buf.data(), buf.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult::failure(last_error());
    auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult::failure(ec);
  }
}

asio::awaitable<IoResult> LinuxTun::write_packet(ByteView packet) {
  auto& d = io_->writer;
  for (;;) {
    const ssize_t n = ::write(d.native_handle(), packet.data(), packet.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult::failure(last_error());
    auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_write,
                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult::failure(ec);
  }
}

Result<uint32_t> interface_index(const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail("Invalid interface name");
  const unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return fail(std::system_category().message(errno));
  return static_cast<uint32_t>(idx);
}

MemoryTun::MemoryTun(std::string name) : name_(std::move(name)) {
  auto [tx, rx] = make_channel<Packet>(kUnbounded);
  inbound_tx_ = std::move(tx);
  inbound_rx_ = std::move(rx);
}

void MemoryTun::inject(Packet packet) {
  std::lock_guard lock(mu_);
  inbound_tx_.try_send(std::move(packet));
}

void MemoryTun::end_reads() {
  Sender<Packet> gone;
  std::lock_guard lock(mu_);
  std::swap(gone, inbound_tx_);
}

void MemoryTun::fail_writes(std::error_code ec) {
  std::lock_guard lock(mu_);
  write_error_ = ec;
}

std::optional<Packet> MemoryTun::wait_written(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!written_cv_.wait_for(lock, timeout, [&] { return !written_.empty(); })) {
    return std::nullopt;
  }
  Packet p = std::move(written_.front());
  written_.pop_front();
  return p;
}

std::size_t MemoryTun::written_count() const {
  std::lock_guard lock(mu_);
  return written_total_;
}

asio::awaitable<IoResult> MemoryTun::read_packet(std::span<uint8_t> buf) {
  auto packet = co_await inbound_rx_.async_receive();
  if (!packet) co_return std::size_t{0};
  const std::size_t n = std::min(packet->size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), packet->data(), n);
  co_return n;
}

asio::awaitable<IoResult> MemoryTun::write_packet(ByteView packet) {
  {
    std::lock_guard lock(mu_);
    if (write_error_) co_return IoResult::failure(write_error_);
    if (!plausible_ip_packet(packet)) {
      co_return IoResult::failure(std::make_error_code(std::errc::invalid_argument));
    }
    written_.push_back(Packet::copy(packet));
    ++written_total_;
  }
  written_cv_.notify_all();
  co_return packet.size();
}

}  // namespace vorn_common
