// vorn-server entry point.
//
// Exit statuses: 0 after --help or a normal end of the server, 1 for a
// start-up error or a crashed task, 2 for a usage error, 255 when the
// configuration file cannot be read.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <sodium.h>
#include <CLI/CLI.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "server/config.hpp"
#include "server/server.hpp"

namespace {

constexpr vorn_common::log::Target kConfigLog("vorn_server::config");

struct Opt {
  std::string cfg = "./server.toml";
};

// Parses the command line; usage errors and --help end the process here.
// Worker threads are running, so the process leaves without static clean-up.
Opt parse_command_line(int argc, char** argv) {
  Opt opt;
  CLI::App app{"vorn VPN server", "vorn-server"};
  app.add_option("-c,--cfg", opt.cfg, "Configuration file to load")
      ->type_name("CFG")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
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

void report_and_exit(const vorn_common::Error& err) {
  std::string out = "Error: " + err.message() + "\n";
  auto causes = err.causes();
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += "    ";
      if (causes.size() > 1) out += std::to_string(i) + ": ";
      out += causes[i] + "\n";
    }
  }
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

asio::awaitable<vorn_common::Status> start(vorn_common::Runtime& rt, int argc, char** argv) {
  vorn_common::log::install_from_env();
  // GnuTLS has no process-wide provider to install; its defaults are set per
  // session when the QUIC configuration is built.
  Opt opt = parse_command_line(argc, argv);

  auto read = [path = opt.cfg] { return vorn_server::read_config_file(path); };
  auto text = co_await vorn_common::spawn_blocking(rt.blocking(), std::move(read));
  if (!text) {
    kConfigLog.warn(
        "\nCannot find server config file in {}, use '-c' or '--cfg' \n"
        "'./vorn-server -c /home/vorn/vorn/config.toml' for example,\n                ",
        opt.cfg);
    std::fflush(stderr);
    std::_Exit(255);
  }
  auto cfg = vorn_server::parse_config(*text, opt.cfg);
  if (!cfg) co_return vorn_common::fail(std::move(cfg).error());

  auto server = vorn_server::VornServer::create(std::move(*cfg));
  if (!server) co_return vorn_common::fail(std::move(server).error());
  co_return co_await (*server)->run(rt);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("Failed building the Runtime: libsodium could not be initialised\n", stderr);
    return 1;
  }
  auto rt = vorn_common::Runtime::create();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().message().c_str());
    return 1;
  }
  vorn_common::Status result;
  try {
    result = (*rt)->block_on(start(**rt, argc, argv));
  } catch (const std::exception& e) {
    result = vorn_common::fail(std::string("server task crashed: ") + e.what());
  }
  if (!result) report_and_exit(result.error());
  std::fflush(stdout);
  std::_Exit(0);
}
