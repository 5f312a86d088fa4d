#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nuvrakv::app {

// The server's options, as given on the command line (paths unexpanded).
struct Args {
  std::string data_dir = "~/.nuvrakv";
  std::string socket = "~/.nuvrakv/redis.sock";
  std::uint16_t port = 6666;
  std::string encryption_key;
  std::vector<std::string> admin_pubkeys;
  std::vector<std::string> admin_secrets;
  bool verbose = false;
};

// The secrets that may come from the environment instead of the command line.
struct SecretEnvironment {
  std::optional<std::string> encryption_key;  // NUVRAKV_ENCRYPTION_KEY
  std::optional<std::string> admin_secret;    // NUVRAKV_ADMIN_SECRET
  static SecretEnvironment from_process();
};

// The parser ended the run: after help (code 0) or a usage error (code 2).
struct CliExit {
  int code;
};

// Parses argv[1..]. Help goes to `out`; a usage error's message and the usage
// line go to `err`. The environment's encryption key stands in for a missing
// --encryption-key, and its admin secret is appended to the secrets.
std::variant<Args, CliExit> parse_args(int argc, const char* const* argv, const SecretEnvironment& env,
                                       std::ostream& out, std::ostream& err);

// The first failing check of parsed options, as the full message for
// standard error; nothing when they pass.
std::optional<std::string> validate_args(const Args& args);

// Stores public keys in lower case (after validation, whose message shows a
// key as given), so one key in either case is one administrator.
void lower_case_pubkeys(Args& args);

}  // namespace nuvrakv::app
