/*
 * Drives the parser and the validation with literal inputs. The command-line tests go through
 * parse, which builds an argv, captures both output streams and returns them with the result, and
 * exit_code reduces that result to a number. The environment is passed in as a value, so the
 * variables of the test process play no part. The validation tests fill Args directly and compare
 * whole messages, which also fixes the order of the checks.
 */
#include "src/main/cli.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrakv::app {
namespace {

struct Parsed {
  std::variant<Args, CliExit> result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args, SecretEnvironment env = {}) {
  // parse_args starts at argv[1], so a program path has to come first. Its directory part also
  // shows that the usage line prints only the file name.
  args.insert(args.begin(), "/usr/local/bin/nuvrakv");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, which must not change until parse_args returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto result = parse_args(static_cast<int>(argv.size()), argv.data(), env, out, err);
  return {std::move(result), out.str(), err.str()};
}

int exit_code(const Parsed& p) {
  auto* exit = std::get_if<CliExit>(&p.result);
  // -1 means that parsing succeeded. It differs from both real codes, 0 and 2, so an input
  // accepted by mistake fails the comparison.
  return exit ? exit->code : -1;
}

TEST(CommandLine, DefaultsAndRepeatedOptionsInOrder) {
  // The empty key is accepted at this stage, "a,b" stays one secret instead of being split at the
  // comma, and the spaced and "=" forms both work.
  auto p = parse({"--encryption-key", "", "--admin-secret", "a,b", "--admin-secret=second", "--admin-pubkey", "x"});
  ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.err;
  const auto& args = std::get<Args>(p.result);
  EXPECT_EQ(args.data_dir, "~/.nuvrakv");
  EXPECT_EQ(args.socket, "~/.nuvrakv/redis.sock");
  EXPECT_EQ(args.port, 6666);
  EXPECT_EQ(args.encryption_key, "");
  EXPECT_EQ(args.admin_secrets, (std::vector<std::string>{"a,b", "second"}));
  EXPECT_EQ(args.admin_pubkeys, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(args.verbose);
}

TEST(CommandLine, ShortLongAndAttachedValues) {
  // Covers values joined to a short option: "-ddir" gives "dir" and "-p0" gives port 0.
  auto p = parse({"--encryption-key=k", "-ddir", "-s", "sock", "-p0", "-v"});
  ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.err;
  const auto& args = std::get<Args>(p.result);
  EXPECT_EQ(args.data_dir, "dir");
  EXPECT_EQ(args.socket, "sock");
  EXPECT_EQ(args.port, 0);
  EXPECT_TRUE(args.verbose);
}

TEST(CommandLine, UsageErrorsExitWith2AndShowTheUsageLine) {
  // The first entry has no arguments and fails for want of a key. The others do give a key, so
  // each fails for its own reason: a port out of range or not a number, a repeated or overridden
  // option, an unknown option, a stray word, a missing value, or bytes that are not UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--encryption-key", "k", "--port", "65536"},
      {"--encryption-key", "k", "--port", "-1"},
      {"--encryption-key", "k", "--port", "12ab"},
      {"--encryption-key", "k", "-v", "-v"},
      {"--encryption-key", "k", "--verbose=false"},
      {"--encryption-key", "k", "-d", "a", "--data-dir", "b"},
      {"--encryption-key", "k", "--version"},
      {"--encryption-key", "k", "positional"},
      {"--encryption-key", "k", "--admin-secret"},
      {"--encryption-key", "\xff"},
  };
  for (const auto& args : cases) {
    auto p = parse(args);
    EXPECT_EQ(exit_code(p), 2) << ::testing::PrintToString(args);
    EXPECT_NE(p.err.find("Usage: nuvrakv [OPTIONS] --encryption-key <ENCRYPTION_KEY>"), std::string::npos) << p.err;
    // Standard output stays empty on an error, so the message cannot mix with help text.
    EXPECT_EQ(p.out, "");
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithExit0) {
  // No key is given, yet the code is 0: help ends the run before the missing key is looked for.
  auto p = parse({"--help"});
  EXPECT_EQ(exit_code(p), 0);
  EXPECT_EQ(p.err, "");
  for (const char* text : {"-d,--data-dir <DATA_DIR>", "Path to database directory [default: ~/.nuvrakv]",
                           "-p,--port <PORT>", "TCP port (0 to disable) [default: 6666]",
                           "--admin-secret <ADMIN_SECRETS>", "NUVRAKV_ENCRYPTION_KEY", "NUVRAKV_ADMIN_SECRET"}) {
    EXPECT_NE(p.out.find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, SecretsFromTheEnvironment) {
  SecretEnvironment env{"env-key", "env-secret"};
  auto from_env = parse({}, env);
  ASSERT_TRUE(std::holds_alternative<Args>(from_env.result)) << from_env.err;
  EXPECT_EQ(std::get<Args>(from_env.result).encryption_key, "env-key");
  EXPECT_EQ(std::get<Args>(from_env.result).admin_secrets, std::vector<std::string>{"env-secret"});

  // The two secrets behave differently when both sources are set: the command line's key replaces
  // the environment's, while the admin secrets are joined, with the environment's last.
  auto command_line_wins = parse({"--encryption-key", "cli-key", "--admin-secret", "cli-secret"}, env);
  ASSERT_TRUE(std::holds_alternative<Args>(command_line_wins.result));
  EXPECT_EQ(std::get<Args>(command_line_wins.result).encryption_key, "cli-key");
  EXPECT_EQ(std::get<Args>(command_line_wins.result).admin_secrets,
            (std::vector<std::string>{"cli-secret", "env-secret"}));
}

TEST(Validation, FirstFailingCheckIsReported) {
  const std::string key(64, 'a');
  struct Case {
    std::vector<std::string> pubkeys;
    std::vector<std::string> secrets;
    std::optional<std::string> message;
  };
  // The lengths sit on either side of the limits: 63, 64 and 65 hex digits for a key, 7 and 8
  // bytes for a secret. The row with a "g" key and the secret "short" breaks two rules and expects
  // the key's message. In the last row only the second secret is too short, so the check must go
  // past the first.
  const std::vector<Case> cases = {
      {{}, {}, "Error: at least one --admin-pubkey or --admin-secret must be provided"},
      {{key}, {}, std::nullopt},
      {{std::string(64, 'F')}, {}, std::nullopt},
      {{std::string(63, 'a')}, {}, "Error: invalid admin pubkey format: " + std::string(63, 'a') + " (expected 64 hex chars)"},
      {{std::string(65, 'a')}, {}, "Error: invalid admin pubkey format: " + std::string(65, 'a') + " (expected 64 hex chars)"},
      {{key, "g" + key.substr(1)}, {"short"}, "Error: invalid admin pubkey format: g" + key.substr(1) + " (expected 64 hex chars)"},
      {{}, {"12345678"}, std::nullopt},
      {{}, {"1234567"}, "Error: admin secret must be at least 8 characters long"},
      {{}, {""}, "Error: admin secret must be at least 8 characters long"},
      {{}, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, std::nullopt},
      {{}, {"12345678", "x"}, "Error: admin secret must be at least 8 characters long"},
  };
  for (const auto& c : cases) {
    Args args;
    // A non-empty key gets past the first check, which would otherwise hide the others.
    args.encryption_key = "k";
    args.admin_pubkeys = c.pubkeys;
    args.admin_secrets = c.secrets;
    EXPECT_EQ(validate_args(args), c.message) << ::testing::PrintToString(c.pubkeys) << ::testing::PrintToString(c.secrets);
  }
}

TEST(Validation, AnEmptyEncryptionKeyIsRefusedFirst) {
  Args args;
  // Seven bytes is too short as well, so this shows that the empty key is reported ahead of the
  // secret.
  args.admin_secrets = {"1234567"};
  EXPECT_EQ(validate_args(args), "Error: the encryption key must not be empty");
  // Only emptiness is refused; a single space counts as a key.
  args.encryption_key = " ";
  args.admin_secrets = {"12345678"};
  EXPECT_EQ(validate_args(args), std::nullopt);
}

TEST(Validation, PublicKeysAreStoredInLowerCase) {
  Args args;
  args.admin_pubkeys = {std::string(32, 'A') + std::string(32, 'b')};
  lower_case_pubkeys(args);
  EXPECT_EQ(args.admin_pubkeys[0], std::string(32, 'a') + std::string(32, 'b'));
}

}  // namespace
}  // namespace nuvrakv::app
