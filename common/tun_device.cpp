/*
 * Opens TUN devices for the packet mover. LinuxTun creates a kernel interface through /dev/net/tun
 * and configures it with ioctls on a scratch socket. MemoryTun backs the device with a Unix
 * sequenced-packet socket pair, and the test drives the other end directly. Both hand their device
 * descriptor to PacketFd, which makes it non-blocking, duplicates it and registers reader and
 * writer copies with the executor's reactor. Reads and writes first try the system call and wait
 * for readiness only on EAGAIN. MemoryTun also checks an injected write error and the IP version
 * nibble before each write.
 */
#include "common/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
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

// Owns one descriptor and closes it on destruction unless release() handed it on. A move leaves
// the source at -1, so the same descriptor is never closed twice.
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

// Formats a failing step with the system message for `err`. The default reads errno at the call,
// so it must run before anything else can change errno.
std::string os_error(const char* what, int err = errno) {
  return fmt::format("{}: {}", what, std::system_category().message(err));
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Builds a zeroed request carrying `name`. The zeroing supplies the terminating NUL only while the
// name is shorter than IFNAMSIZ, which create checks before its first request.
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

// Looks only at the version nibble of the first byte. A first byte of 0x45 gives 4 and passes,
// 0x00 gives 0 and fails, and an empty packet fails.
bool plausible_ip_packet(ByteView p) {
  if (p.empty()) return false;
  const int version = p[0] >> 4;
  return version == 4 || version == 6;
}

}  // namespace

namespace tun_detail {

// Two descriptors for one device, so the reader and the writer each wait on
// their own reactor registration and never share an I/O object.
struct PacketFd {
  asio::posix::stream_descriptor reader;
  asio::posix::stream_descriptor writer;

  // Takes ownership of `fd` (also on failure).
  static Result<std::unique_ptr<PacketFd>> adopt(int raw, const asio::any_io_executor& ex) {
    // Wrapping the descriptor first means every early return below closes it, which is how adopt
    // owns it even on failure.
    UniqueFd fd(raw);
    // Non-blocking mode lets read and write try the system call directly and fall back to the
    // reactor only on EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return fail(os_error("O_NONBLOCK"));
    }
    // The duplicate shares the open file, and with it the O_NONBLOCK flag, but gets its own
    // close-on-exec flag and its own reactor registration.
    UniqueFd dup_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (dup_fd.get() < 0) return fail(os_error("dup"));
    auto io = std::unique_ptr<PacketFd>(
        new PacketFd{asio::posix::stream_descriptor(ex), asio::posix::stream_descriptor(ex)});
    std::error_code ec;
    io->reader.assign(fd.get(), ec);
    if (ec) return fail("registering the device: " + ec.message());
    // Ownership passes to reader only after assign succeeded. From here on, a later failure closes
    // this descriptor through io's destructor.
    fd.release();
    io->writer.assign(dup_fd.get(), ec);
    if (ec) return fail("registering the device: " + ec.message());
    dup_fd.release();
    return io;
  }

  // Returns the byte count of one read, or 0 at end of file. EINTR retries at once, and EAGAIN
  // waits until the reactor reports the descriptor readable. Any other error, or a failed wait,
  // ends the read with that error.
  asio::awaitable<IoResult> read(std::span<uint8_t> buf) {
    for (;;) {
      const ssize_t n = ::read(reader.native_handle(), buf.data(), buf.size());
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult::failure(last_error());
      auto [ec] = co_await reader.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult::failure(ec);
    }
  }

  // Never waits: EAGAIN comes back as a failure carrying that errno, which callers see as
  // would_block.
  IoResult try_write(ByteView packet) {
    for (;;) {
      const ssize_t n = ::write(writer.native_handle(), packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return IoResult::failure(last_error());
    }
  }

  // Follows the same retry pattern as read but waits for writability. A short count is returned as
  // it is.
  asio::awaitable<IoResult> write(ByteView packet) {
    for (;;) {
      const ssize_t n = ::write(writer.native_handle(), packet.data(), packet.size());
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return IoResult::failure(last_error());
      auto [ec] = co_await writer.async_wait(asio::posix::stream_descriptor::wait_write,
                                             asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult::failure(ec);
    }
  }
};

}  // namespace tun_detail

using tun_detail::PacketFd;

LinuxTun::LinuxTun(std::string name, std::unique_ptr<PacketFd> io)
    : name_(std::move(name)), io_(std::move(io)) {}

LinuxTun::~LinuxTun() = default;

Result<std::shared_ptr<LinuxTun>> LinuxTun::create(const TunConfig& cfg,
                                                   const asio::any_io_executor& ex) {
  // A NUL inside the name would end it early in the C string the kernel reads.
  if (cfg.name.find('\0') != std::string::npos) return fail("Invalid interface name");
  // The kernel would silently cut a longer name.
  if (cfg.name.size() >= IFNAMSIZ) {
    return fail(fmt::format("interface name longer than {} bytes", IFNAMSIZ - 1));
  }

  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("open /dev/net/tun"));

  // If the name is empty, ifr_name stays zeroed and the kernel picks a name and writes it back.
  // IFF_NO_PI keeps the packet-information header off, so reads and writes carry bare IP packets.
  ifreq ifr = request_for(cfg.name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return fail(os_error("TUNSETIFF"));
  // Reads back the name the kernel actually gave, bounded by IFNAMSIZ. Every later request uses
  // this name.
  const std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

  // Interface settings go through an ordinary IPv4 socket rather than the TUN descriptor. The
  // socket is closed when create returns.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(os_error("configuration socket"));

  // The request is rebuilt before each ioctl because the address, mask, MTU and flag fields share
  // one union. Rebuilding keeps the previous call's contents out of the next request.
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
    // Reads the current flags first, so adding IFF_UP and IFF_RUNNING keeps every other flag
    // already set.
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return fail(os_error("SIOCGIFFLAGS"));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return fail(os_error("SIOCSIFFLAGS"));
  }

  // Released here because adopt owns the descriptor from now on and closes it itself if
  // registration fails.
  auto io = PacketFd::adopt(fd.release(), ex);
  if (!io) return fail(std::move(io).error());
  return std::shared_ptr<LinuxTun>(new LinuxTun(actual, std::move(*io)));
}

asio::awaitable<IoResult> LinuxTun::read_packet(std::span<uint8_t> buf) { return io_->read(buf); }

asio::awaitable<IoResult> LinuxTun::write_packet(ByteView packet) { return io_->write(packet); }

IoResult LinuxTun::try_write_packet(ByteView packet) { return io_->try_write(packet); }

// if_nametoindex returns 0 and sets errno when no interface has that name, and that errno becomes
// the error text.
Result<uint32_t> interface_index(const std::string& name) {
  if (name.find('\0') != std::string::npos) return fail("Invalid interface name");
  const unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return fail(std::system_category().message(errno));
  return static_cast<uint32_t>(idx);
}

Result<std::shared_ptr<MemoryTun>> MemoryTun::create(const asio::any_io_executor& ex,
                                                     std::string name) {
  // sv[0] becomes the device end used by read_packet and the writes. sv[1] is the kernel end, kept
  // raw for inject, end_reads and wait_written.
  int sv[2];
  // Sequenced packets keep boundaries and cut a packet longer than the
  // reader's buffer, as the kernel's device does.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
    return fail(os_error("socketpair"));
  }
  // Wrapped so the kernel end is closed if adopt fails; adopt closes sv[0] itself.
  UniqueFd kernel(sv[1]);
  auto io = PacketFd::adopt(sv[0], ex);
  if (!io) return fail(std::move(io).error());
  return std::shared_ptr<MemoryTun>(
      new MemoryTun(std::move(name), std::move(*io), kernel.release()));
}

MemoryTun::MemoryTun(std::string name, std::unique_ptr<PacketFd> io, int kernel_fd)
    : name_(std::move(name)), io_(std::move(io)), kernel_fd_(kernel_fd) {}

MemoryTun::~MemoryTun() { ::close(kernel_fd_); }

bool MemoryTun::inject(const Packet& packet, std::chrono::milliseconds timeout) {
  // An empty message would read as the end of the device.
  if (packet.empty()) return false;
  // The deadline is fixed once, so retries after EINTR or a wake-up never extend the total wait.
  // With the default of 5000 ms, a full socket is retried for about five seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // MSG_DONTWAIT keeps send from blocking. MSG_NOSIGNAL turns a closed device end into an error
    // return instead of SIGPIPE.
    if (::send(kernel_fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The remaining time is recomputed each round. poll's result is not inspected because the loop
    // retries send either way, and it stops once no whole millisecond is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{kernel_fd_, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

// Half-closes the kernel end. Packets already queued can still be read, and after them the device
// end's reads return 0.
void MemoryTun::end_reads() { ::shutdown(kernel_fd_, SHUT_WR); }

void MemoryTun::fail_writes(std::error_code ec) {
  std::lock_guard lock(mu_);
  write_error_ = ec;
}

std::optional<Packet> MemoryTun::wait_written(std::chrono::milliseconds timeout) {
  // A timeout, a poll error or an interrupted poll all give nullopt. The timeout is narrowed to
  // int milliseconds.
  pollfd pfd{kernel_fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // MSG_PEEK with MSG_TRUNC asks for the full length of the next message without removing it, so
  // the buffer can be sized exactly. A result of 0 or an error gives nullopt.
  const ssize_t len = ::recv(kernel_fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (len <= 0) return std::nullopt;
  ssize_t got = -1;
  Packet p = Packet::build(static_cast<std::size_t>(len), [&](std::span<uint8_t> out) {
    got = ::recv(kernel_fd_, out.data(), out.size(), MSG_DONTWAIT);
  });
  // If the second recv fails or gets a different length, the packet is dropped rather than
  // returned partly filled.
  if (got != len) return std::nullopt;
  return p;
}

asio::awaitable<IoResult> MemoryTun::read_packet(std::span<uint8_t> buf) { return io_->read(buf); }

// The injected error is checked under mu_, and the lock is dropped before the write, so
// fail_writes on another thread never waits on device I/O. The injected error takes precedence
// over the version check.
IoResult MemoryTun::try_write_packet(ByteView packet) {
  {
    std::lock_guard lock(mu_);
    if (write_error_) return IoResult::failure(write_error_);
  }
  if (!plausible_ip_packet(packet)) {
    return IoResult::failure(std::make_error_code(std::errc::invalid_argument));
  }
  return io_->try_write(packet);
}

// Runs the same checks in the same order as try_write_packet, then waits for writability the way
// the kernel device does.
asio::awaitable<IoResult> MemoryTun::write_packet(ByteView packet) {
  {
    std::lock_guard lock(mu_);
    if (write_error_) co_return IoResult::failure(write_error_);
  }
  if (!plausible_ip_packet(packet)) {
    co_return IoResult::failure(std::make_error_code(std::errc::invalid_argument));
  }
  co_return co_await io_->write(packet);
}

}  // namespace vorn_common
