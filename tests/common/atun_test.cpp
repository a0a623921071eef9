/*
 * Tests TunManager against the in-memory MemoryTun device and, when the host allows it, against a
 * real Linux TUN device in a private network namespace. With the memory device, the tests check
 * the creation log, exact-size packet reads up to and beyond the MTU, and that refused packets are
 * dropped one at a time while a write error stops the writer. They also check the read buffer for
 * a 9000-byte MTU, the reader's reaction to a dropped receiver, and that bad interface names are
 * rejected. The namespace test compares the interface settings through ip's JSON output and moves
 * real UDP traffic both ways. Helpers poll with bounded waits instead of blocking.
 */
#include "common/atun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net.hpp"
#include "common/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

namespace vorn_common {
namespace {

using std::chrono::milliseconds;

// This dereferences the parse result without a check, so it is only for the literal addresses in
// these tests.
uint32_t ip(const char* text) { return *parse_ipv4(text); }

TunParams default_params() {
  TunParams p;
  p.name = "vorn-server";
  p.address = ip("10.0.0.2");
  p.netmask = ip("255.255.255.0");
  p.gateway = ip("10.0.0.1");
  p.mtu = 1400;
  p.network = ip("10.0.0.0");
  return p;
}

// Waits a bounded time for the next packet the device delivered.
std::optional<Packet> next_from_tun(Receiver<Packet>& rx,
                                    milliseconds timeout = milliseconds(5000)) {
  // This polls with try_receive every 2 ms until the deadline, so a missing packet fails the test
  // after 5 s instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto p = rx.try_receive()) return p;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return std::nullopt;
}

Packet ipv4_packet(std::size_t size, uint8_t fill) {
  return Packet::build(size, [&](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), fill);
    // Setting 0x45 makes the first byte read as version 4 with a 5-word header, so the bytes after
    // it count as plain payload.
    b[0] = 0x45;
  });
}

bool wait_for(const std::function<bool()>& cond) {
  // 2500 checks 2 ms apart give about 5 s, and one final check after the loop catches a condition
  // that turned true during the last sleep.
  for (int i = 0; i < 2500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return cond();
}

class TunManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own runtime and a log capture at debug level, which the assertions search
  // by substring.
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create(2));
  vorn_test::LogCapture log{"debug"};
};

TEST_F(TunManagerTest, StartsAndMovesPacketsBothWays) {
  EXPECT_EQ(default_params().get_info(),
            "Address: 10.0.0.2, Netmask: 255.255.255.0, Destination: 10.0.0.1, Name: "
            "vorn-server, MTU: 1400");
  auto dev = std::move(*MemoryTun::create(rt->executor(), "vorn-server"));
  TunManager mgr(default_params());
  auto ch = mgr.run_with_device(dev, rt->executor());
  ASSERT_TRUE(ch);
  auto& tx = ch->first;
  auto& rx = ch->second;
  EXPECT_EQ(mgr.actual_name(), "vorn-server");
  EXPECT_TRUE(log.contains(
      "Created TUN with: [Address: 10.0.0.2, Netmask: 255.255.255.0, Destination: 10.0.0.1, "
      "Name: vorn-server, MTU: 1400] (actual name: vorn-server)"));
  EXPECT_TRUE(log.contains("TUN reader/writer stream started."));

  // Device to channel: one exact-size buffer per packet, the largest a
  // 1400-byte MTU allows and then some.
  for (std::size_t size : {std::size_t{20}, std::size_t{1500}, kMinTunReadBuffer}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(dev->inject(ipv4_packet(size, 0xab)));
    auto got = next_from_tun(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ipv4_packet(size, 0xab));
  }

  // Channel to device, in order. A packet the kernel would refuse is dropped
  // alone; the writer carries on with the next one.
  ASSERT_EQ(tx.try_send(ipv4_packet(60, 1)), TrySend::Ok);
  // The first byte 0x01 gives version nibble 0, and the empty packet has no header at all; only
  // the 60- and 70-byte packets reach wait_written.
  ASSERT_EQ(tx.try_send(Packet::copy("\x01garbage")), TrySend::Ok);
  ASSERT_EQ(tx.try_send(Packet()), TrySend::Ok);
  ASSERT_EQ(tx.try_send(ipv4_packet(70, 2)), TrySend::Ok);
  EXPECT_EQ(dev->wait_written(milliseconds(5000)), ipv4_packet(60, 1));
  EXPECT_EQ(dev->wait_written(milliseconds(5000)), ipv4_packet(70, 2));
  EXPECT_TRUE(log.contains("Dropped a packet the TUN device refused"));
  // A refused packet is logged as a drop, unlike the hard write error in the next test.
  EXPECT_FALSE(log.contains("Failed to write to TUN"));

  dev->end_reads();
  EXPECT_TRUE(wait_for([&] { return log.contains("TUN reader stream ended."); }));
}

TEST_F(TunManagerTest, WriteErrorEndsTheWriterWithTheBytesLogged) {
  auto dev = std::move(*MemoryTun::create(rt->executor()));
  TunManager mgr(default_params());
  auto ch = mgr.run_with_device(dev, rt->executor());
  ASSERT_TRUE(ch);
  auto& tx = ch->first;
  // From now on every device write fails with an input/output error, so the first packet sent ends
  // the writer.
  dev->fail_writes(std::make_error_code(std::errc::io_error));
  // The newline, NUL, quote, backslash and 0xff bytes check how the failing bytes are escaped in
  // the log line.
  ASSERT_EQ(tx.try_send(Packet::copy(std::string_view("E\n\0\"\\\xff", 6))), TrySend::Ok);
  ASSERT_TRUE(wait_for([&] { return log.contains("Failed to write to TUN"); }));
  EXPECT_TRUE(
      log.contains(R"(Failed to write to TUN: Input/output error, bytes: b"E\n\0\"\\\xff")"))
      << log.text();
  // The writer is gone: its channel reports the receiver closed.
  EXPECT_TRUE(wait_for([&] { return tx.is_closed(); }));
}

TEST_F(TunManagerTest, ReadBufferFollowsLargeMtuAndReaderStopsWithoutReceiver) {
  auto params = default_params();
  // The MTU is far above the default read size, so the reader must size its buffer from the MTU to
  // get the 9000-byte packet whole.
  params.mtu = 9000;
  auto dev = std::move(*MemoryTun::create(rt->executor()));
  TunManager mgr(params);
  auto ch = mgr.run_with_device(dev, rt->executor());
  ASSERT_TRUE(ch);
  auto& rx = ch->second;
  ASSERT_TRUE(dev->inject(ipv4_packet(9000, 7)));
  auto got = next_from_tun(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 9000u);

  // Assigning an empty Receiver drops the real one, so the reader's next send fails and is logged.
  rx = Receiver<Packet>();
  ASSERT_TRUE(dev->inject(ipv4_packet(40, 7)));
  EXPECT_TRUE(wait_for([&] { return log.contains("Failed send to channel, error: "); }));
}

TEST_F(TunManagerTest, BadNamesAreRefusedBeforeTouchingTheKernel) {
  struct Case {
    std::string name;
    const char* error;
  };
  // Sixteen characters is one byte over the limit; the second name has a NUL inside a 6-byte
  // string. Both must fail with exactly these messages before any device is created.
  const Case cases[] = {
      {"0123456789abcdef",
       "Failed to create async TUN device: interface name longer than 15 bytes"},
      {std::string("vorn\0x", 6), "Invalid interface name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto params = default_params();
    params.name = c.name;
    TunManager mgr(params);
    auto r = mgr.run(rt->executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// ---- The real device, inside a network namespace of the test's own ----

// run_process does not search PATH.
std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

class Netns {
 public:
  // The process id in the name keeps parallel test processes apart. The destructor deletes the
  // namespace only if its creation succeeded, and lo is brought up inside it.
  Netns() : name_("vorn-t-" + std::to_string(::getpid())) {
    auto r = vorn_test::run_process({ip_tool(), "netns", "add", name_});
    created_ = r.status == 0;
    if (created_) vorn_test::run_process({ip_tool(), "-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() {
    if (created_) vorn_test::run_process({ip_tool(), "netns", "del", name_});
  }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }

  // Runs `fn` on a thread that has joined the namespace. Devices and sockets
  // it creates live there; their descriptors work from any thread.
  void run_inside(const std::function<void()>& fn) const {
    std::thread t([&] {
      // ip netns add leaves a handle under /var/run/netns. setns moves only this thread, and a
      // failed ASSERT returns from the lambda before fn runs.
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      ASSERT_EQ(rc, 0) << std::strerror(errno);
      fn();
    });
    t.join();
  }

 private:
  std::string name_;
  bool created_ = false;
};

uint16_t ipv4_checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  // This sums big-endian 16-bit words, folds the carries back into the low 16 bits, and inverts
  // the result. It is called while bytes 10 and 11 are still zero, and it reads only whole pairs,
  // which is exact for the 20-byte header.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4/UDP from 10.0.0.1:7777 to 10.0.0.2:`port`, without a UDP checksum.
Packet udp_to_server(uint16_t port, std::string_view payload) {
  // 20 bytes of IPv4 header plus 8 of UDP header, so a 10-byte payload gives total 38.
  const std::size_t total = 28 + payload.size();
  return Packet::build(total, [&](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), 0);
    b[0] = 0x45;
    // The total length goes in bytes 2 and 3, high byte first, and TTL 64 goes in byte 8.
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    b[8] = 64;
    b[9] = IPPROTO_UDP;
    const uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
    std::memcpy(&b[12], src, 4);
    std::memcpy(&b[16], dst, 4);
    // The checksum is computed after the header fields are written and before it is stored.
    const uint16_t csum = ipv4_checksum(b.data(), 20);
    b[10] = static_cast<uint8_t>(csum >> 8);
    b[11] = static_cast<uint8_t>(csum);
    b[20] = 7777 >> 8;
    b[21] = 7777 & 0xff;
    b[22] = static_cast<uint8_t>(port >> 8);
    b[23] = static_cast<uint8_t>(port);
    b[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    // The UDP length covers its 8-byte header plus the payload; bytes 26 and 27 stay zero, which
    // means no checksum over IPv4.
    b[25] = static_cast<uint8_t>(8 + payload.size());
    std::memcpy(&b[28], payload.data(), payload.size());
  });
}

TEST_F(TunManagerTest, LinuxDeviceInANetworkNamespace) {
  // A missing precondition skips the test rather than failing it: not root, no usable
  // /dev/net/tun, or no namespace.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const int probe = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "/dev/net/tun unusable: " << std::strerror(errno);
  ::close(probe);
  Netns ns;
  if (!ns.created()) GTEST_SKIP() << "cannot create a network namespace";

  auto params = default_params();
  params.name = "vorn-t0";
  // An MTU of 3000 lets the test read packets larger than the usual 1500 bytes.
  params.mtu = 3000;
  TunManager mgr(params);
  std::optional<TunChannels> ch;
  int sender = -1, listener = -1;
  uint16_t listen_port = 0;
  // The device and both sockets are created inside the namespace, and their descriptors are used
  // later from the test thread.
  ns.run_inside([&] {
    auto r = mgr.run(rt->executor());
    ASSERT_TRUE(r) << r.error().message();
    ch.emplace(std::move(*r));
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip("10.0.0.2"));
    // Binding to port 0 lets the kernel choose a port, which getsockname then reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen_port = ntohs(a.sin_port);
  });
  ASSERT_TRUE(ch);
  auto& tx = ch->first;
  auto& rx = ch->second;
  EXPECT_EQ(mgr.actual_name(), "vorn-t0");
  EXPECT_TRUE(mgr.tun_index().has_value());

  auto shown =
      vorn_test::run_process({ip_tool(), "-n", ns.name(), "-j", "addr", "show", "dev", "vorn-t0"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto j = nlohmann::json::parse(shown.out)[0];
  EXPECT_EQ(j["mtu"], 3000);
  EXPECT_EQ(j["ifindex"], *mgr.tun_index());
  bool up = false;
  for (const auto& f : j["flags"]) up = up || f == "UP";
  EXPECT_TRUE(up);
  bool inet = false;
  for (const auto& a : j["addr_info"]) {
    if (a["family"] != "inet") continue;
    inet = true;
    EXPECT_EQ(a["local"], "10.0.0.2");
    EXPECT_EQ(a["address"], "10.0.0.1");
    EXPECT_EQ(a["prefixlen"], 24);
  }
  EXPECT_TRUE(inet) << shown.out;

  // Kernel to channel: whole packets of 1500 bytes and of the full MTU. The
  // new interface also emits IPv6 solicitations; skip those.
  for (std::size_t size : {std::size_t{1500}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    std::string payload(size - 28, 'p');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip("10.0.0.1"));
    to.sin_port = htons(9);
    ASSERT_EQ(::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
    std::optional<Packet> got;
    // The loop reads up to 50 packets, stopping at the first IPv4 packet or at a timeout.
    for (int i = 0; i < 50; ++i) {
      got = next_from_tun(rx);
      if (!got || (*got)[0] >> 4 == 4) break;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), size);
    EXPECT_EQ((*got)[9], IPPROTO_UDP);
  }

  // Channel to kernel: a garbage packet first, which must not stop the
  // writer, then a datagram for the listening socket.
  ASSERT_EQ(tx.try_send(Packet::copy(std::string_view("\x00\x01\x02", 3))), TrySend::Ok);
  ASSERT_EQ(tx.try_send(udp_to_server(listen_port, "through the tunnel")), TrySend::Ok);
  // A 5-second receive timeout turns a lost datagram into a failed comparison instead of a hang,
  // and n <= 0 compares as an empty string.
  timeval tv{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64] = {};
  const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through the tunnel");
  EXPECT_TRUE(log.contains("Dropped a packet the TUN device refused: Invalid argument"));
  ::close(sender);
  ::close(listener);
}

}  // namespace
}  // namespace vorn_common
