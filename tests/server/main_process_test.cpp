// vorn-server run as a process: exit statuses and what reaches stdout/stderr.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

using vorn_test::run_process;

class ServerProcessTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named from the process id and the test name, so separate
  // tests and parallel runs never share config files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn-main-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // remove_all also deletes any config files the test wrote.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the path
    // is returned and the server reads the file.
    std::ofstream(p) << text;
    return p.string();
  }

  vorn_test::ProcessResult server(std::vector<std::string> args) {
    args.insert(args.begin(), vorn_test::built_binary("server/vorn-server"));
    // The server runs with the empty test directory as its working directory, so the default
    // ./server.toml lookup finds nothing unless a test writes that file. VORN_LOG_STYLE is pinned
    // so the stderr text matched below does not depend on the caller's environment.
    return run_process(args, {.cwd = dir_.string(), .env = {"VORN_LOG_STYLE=never"}});
  }

  std::filesystem::path dir_;
};

TEST_F(ServerProcessTest, MissingDefaultFileExits255WithTheWarning) {
  auto r = server({});
  // Status 255 separates a missing config from the errors found during start-up, which exit with
  // 1.
  EXPECT_EQ(r.status, 255);
  // The warning is matched byte for byte, including the trailing spaces and the indented blank
  // line, so any change to its layout fails here.
  EXPECT_NE(r.err.find("WARN  vorn_server::config] \n    Cannot find server config file in "
                       "./server.toml, use '-c' or '--cfg' \n    './vorn-server -c "
                       "/home/vorn/vorn/config.toml' for example,\n                    \n"),
            std::string::npos)
      << r.err;
}

TEST_F(ServerProcessTest, DirectoryAsConfigExits255) {
  // A path that exists but is a directory is reported with the same missing-file warning and
  // status.
  auto r = server({"-c", dir_.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Cannot find server config file in " + dir_.string()), std::string::npos);
}

TEST_F(ServerProcessTest, UsageErrorsExit2AndHelpExits0) {
  // An unknown flag, a missing value, the option given twice, a stray positional argument and an
  // unsupported --version are all usage errors: status 2, a message naming the program on stderr,
  // and nothing on stdout.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--cfgg", "x"}, {"-c"}, {"-c", "a", "--cfg", "b"}, {"positional"}, {"--version"}}) {
    SCOPED_TRACE(args[0]);
    auto r = server(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vorn-server"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // --help succeeds without any config and prints the option and its value name to stdout.
  auto help = server({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--cfg"), std::string::npos);
  EXPECT_NE(help.out.find("CFG"), std::string::npos);
}

TEST_F(ServerProcessTest, StartUpErrorsExit1WithErrorReport) {
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    const char* name;
    std::string toml;
    const char* expected;
  };
  // Each case writes c.toml and expects status 1 together with its stderr fragment. The empty file
  // runs on the built-in defaults, and their signing key is rejected with an invalid-symbol error.
  const Case cases[] = {
      {"invalid toml", "[network\n", "Error: TOML parse error at line 1"},
      {"wrong type", "[network]\nmtu = \"x\"\n",
       "Error: TOML parse error at line 2, column 7: "
       "invalid type: string \"x\", expected u16"},
      {"out of range", "[network]\nmtu = 70000\n", "invalid value: integer `70000`"},
      {"placeholder key", "", "Error: Invalid symbol 95, offset 6."},
      {"bad mask", "[network]\nmask = \"255.255.256.0\"\n", "Error: invalid IPv4 address syntax"},
      {"three octets", "[network]\nmask = \"255.255.0\"\n", "Error: invalid IPv4 address syntax"},
      {"31-byte key",
       "[crypto]\nquic_cert=\"\"\nquic_key=\"\"\nserver_signing_key=\"" + std::string(40, 'A') +
           "AA==\"\n",
       "Error: Invalid key length"},
      {"33-byte key",
       "[crypto]\nquic_cert=\"\"\nquic_key=\"\"\nserver_signing_key=\"" + std::string(44, 'A') +
           "\"\n",
       "Error: Invalid key length"},
      {"43 chars",
       "[crypto]\nquic_cert=\"\"\nquic_key=\"\"\nserver_signing_key=\"" + key32.substr(0, 43) +
           "\"\n",
       "Error: Invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server({"-c", write("c.toml", c.toml)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

}  // namespace
