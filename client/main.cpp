// vorn-client: connects to a vorn server over UDP (QUIC inside sealed
// datagrams) or an SSH channel, and routes the VPN subnet through a local TUN
// device until interrupted.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <sodium.h>
#include <CLI/CLI.hpp>
#include <asio/signal_set.hpp>

#include "client/client.hpp"
#include "client/config.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace {

struct Options {
  std::string config = "./client.toml";
  std::string transport;
  std::string tun_name;
};

Options parse_command_line(int argc, char** argv) {
  Options opt;
  CLI::App app{"vorn VPN client", "vorn-client"};
  app.add_option("-c,--config", opt.config, "Client configuration file")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("-t,--transport", opt.transport,
                 "udp, ssh, or auto (UDP first, SSH when UDP gets no answer)")
      ->type_name("MODE");
  app.add_option("--tun", opt.tun_name, "Name of the TUN device to create")->type_name("NAME");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    std::_Exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help() << std::flush;
    std::_Exit(2);
  }
  return opt;
}

asio::awaitable<vorn_common::Status> start(const Options& opt) {
  auto cfg = vorn_client::load_client_config(opt.config);
  if (!cfg) co_return vorn_common::fail(std::move(cfg).error());
  if (!opt.transport.empty()) {
    auto t = vorn_client::parse_transport(opt.transport);
    if (!t) co_return vorn_common::fail(std::move(t).error());
    cfg->transport = *t;
  }
  if (!opt.tun_name.empty()) cfg->tun_name = opt.tun_name;

  auto ex = co_await asio::this_coro::executor;
  auto [stop_tx, stop_rx] = vorn_common::make_channel<int>(1);
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM);
  signals->async_wait([signals, tx = std::move(stop_tx)](std::error_code ec, int) mutable {
    if (!ec) tx.try_send(1);
  });
  vorn_client::ClientOptions options;
  options.config = std::move(*cfg);
  auto result = co_await vorn_client::run_client(std::move(options), std::move(stop_rx));
  signals->cancel();
  co_return result;
}

// One session needs no parallel workers, and each hand-off between workers
// costs a thread wake-up: a single worker measured faster and cheaper on the
// tunnel (single-stream TCP about 610 against 460 Mbit/s, 20 against 28
// CPU-s per GB, lower ping) than four.
constexpr int kClientWorkerThreads = 1;

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_command_line(argc, argv);
  if (sodium_init() < 0) {
    std::fputs("Error: libsodium could not be initialised\n", stderr);
    return 1;
  }
  vorn_common::log::install_from_env();
  auto rt = vorn_common::Runtime::create(kClientWorkerThreads);
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().message().c_str());
    return 1;
  }
  vorn_common::Status result;
  try {
    result = (*rt)->block_on(start(opt));
  } catch (const std::exception& e) {
    result = vorn_common::fail(std::string("client task crashed: ") + e.what());
  }
  std::fflush(stdout);
  if (!result) {
    std::string out = "Error: " + result.error().message() + "\n";
    for (const auto& cause : result.error().causes()) out += "    " + cause + "\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(0);
}
