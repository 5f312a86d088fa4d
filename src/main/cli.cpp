/*
 * Turns the command line and two environment secrets into an Args value, or into an exit code with
 * the text already written. parse_args drives this: it checks the encoding, lets build_cli bind
 * the options to an Args, runs the parser and then fills in the environment's values. The content
 * of keys and secrets is not judged there; validate_args does that as a separate step on the
 * finished Args. lower_case_pubkeys comes after it, so that an error message quotes a key as
 * typed.
 */
#include "src/main/cli.h"
#include "src/main/paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "src/nuvrakv_server/protocol/utf8.h"

namespace nuvrakv::app {
namespace {

constexpr const char* kAbout =
    "Nuvrakv: a high-performance RESP (Redis protocol) server on the zelk storage engine, "
    "with Ed25519 signature-based authentication";

// Help and usage in the server's own layout: value names in angle brackets,
// defaults after the help text, and the required option on the usage line.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    // usage_error spells out the same usage line, so a change here belongs there too.
    return "Usage: " + name + " [OPTIONS] --encryption-key <ENCRYPTION_KEY>\n";
  }
  std::string make_description(const CLI::App* app) const override { return app->get_description() + "\n\n"; }
  std::string make_option_opts(const CLI::Option* opt) const override {
    // An option that takes no value, such as the -v flag, gets no placeholder, while the port
    // shows as "-p,--port <PORT>".
    if (opt->get_expected_max() == 0 || opt->get_type_name().empty()) return "";
    return " <" + opt->get_type_name() + ">";
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    if (opt->get_default_str().empty()) return opt->get_description();
    return opt->get_description() + " [default: " + opt->get_default_str() + "]";
  }
};

// The options write straight into args by reference, so args must outlive every parse made with
// app.
void build_cli(CLI::App& app, Args& args) {
  app.description(kAbout);
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(34);
  auto single = CLI::MultiOptionPolicy::Throw;
  // default_str only sets what the help shows. The real default is the value already in args, and
  // reading it from there keeps the two equal.
  app.add_option("-d,--data-dir", args.data_dir, "Path to database directory")
      ->type_name("DATA_DIR")
      ->default_str(args.data_dir)
      ->multi_option_policy(single);
  app.add_option("-s,--socket", args.socket, "Unix socket path")
      ->type_name("SOCKET")
      ->default_str(args.socket)
      ->multi_option_policy(single);
  // The 16-bit target sets the range: 65535 is accepted, while 65536 and -1 are parse errors.
  app.add_option("-p,--port", args.port, "TCP port (0 to disable)")
      ->type_name("PORT")
      ->default_str(std::to_string(args.port))
      ->multi_option_policy(single);
  app.add_option("--encryption-key", args.encryption_key,
                 "Encryption key for Database 0 (required) Used to encrypt the admin database containing "
                 "metadata. When absent, the environment variable NUVRAKV_ENCRYPTION_KEY is used")
      ->type_name("ENCRYPTION_KEY")
      ->multi_option_policy(single);
  // Each use of the option takes exactly one value and the uses add up in order. Without the limit
  // on extra arguments a list option could also swallow the words that follow it.
  app.add_option("--admin-pubkey", args.admin_pubkeys,
                 "Admin public key (Ed25519, 64 hex chars) Server administrators authenticate using "
                 "signature-based auth with this pubkey Can be specified multiple times for multiple admins "
                 "Note: Either admin-pubkey or admin-secret must be provided")
      ->type_name("ADMIN_PUBKEYS")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  app.add_option("--admin-secret", args.admin_secrets,
                 "Admin secret for simple authentication (alternative to Ed25519) Allows admin login with "
                 "SAUTH <secret> command Can be specified multiple times for multiple admin secrets. The "
                 "environment variable NUVRAKV_ADMIN_SECRET adds one more")
      ->type_name("ADMIN_SECRETS")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  // A second -v and an explicit "--verbose=false" are both usage errors.
  app.add_flag("-v,--verbose", args.verbose, "Enable verbose logging")
      ->multi_option_policy(single)
      ->disable_flag_override();
}

int usage_error(std::ostream& err, const std::string& program, const std::string& message) {
  err << "error: " << message << "\n\nUsage: " << program
      << " [OPTIONS] --encryption-key <ENCRYPTION_KEY>\n\nFor more information, try '--help'.\n";
  return 2;
}

bool is_hex_key(const std::string& key) {
  // isxdigit is undefined for negative values, hence the unsigned char parameter. Both letter
  // cases pass here.
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

SecretEnvironment SecretEnvironment::from_process() {
  // The values are matched to the fields by position, so this order must follow the declaration in
  // SecretEnvironment.
  return {environment_value("NUVRAKV_ENCRYPTION_KEY"), environment_value("NUVRAKV_ADMIN_SECRET")};
}

std::variant<Args, CliExit> parse_args(int argc, const char* const* argv, const SecretEnvironment& env,
                                       std::ostream& out, std::ostream& err) {
  // Only the last path component is shown: "/usr/local/bin/nuvrakv" becomes "nuvrakv". The fixed
  // name covers an empty argv.
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "nuvrakv";
  for (int i = 1; i < argc; ++i) {
    // This runs before the parser, so a malformed argument is refused whichever option it belongs
    // to. The program name in argv[0] is not checked.
    if (!protocol::is_valid_utf8(argv[i])) {
      return CliExit{usage_error(err, program, "invalid UTF-8 was detected in one or more arguments")};
    }
  }
  Args args;
  CLI::App app(kAbout, program);
  build_cli(app, args);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    return CliExit{usage_error(err, program, e.what())};
  }
  // The count tells an absent option from an empty one. With --encryption-key "" the environment
  // is not consulted, and the empty key is left for validate_args to refuse.
  if (app.count("--encryption-key") == 0) {
    if (!env.encryption_key) {
      return CliExit{usage_error(err, program, "--encryption-key is required (or set NUVRAKV_ENCRYPTION_KEY)")};
    }
    args.encryption_key = *env.encryption_key;
  }
  // This adds to the secrets from the command line instead of replacing them, and validate_args
  // then holds it to the same minimum length.
  if (env.admin_secret) args.admin_secrets.push_back(*env.admin_secret);
  return args;
}

std::optional<std::string> validate_args(const Args& args) {
  // An empty key would encipher every file under the digest of nothing.
  if (args.encryption_key.empty()) return "Error: the encryption key must not be empty";
  // Keys are checked before secrets, so a bad key is reported even when a secret is too short as
  // well.
  for (const auto& key : args.admin_pubkeys) {
    if (!is_hex_key(key)) return "Error: invalid admin pubkey format: " + key + " (expected 64 hex chars)";
  }
  if (args.admin_pubkeys.empty() && args.admin_secrets.empty()) {
    return "Error: at least one --admin-pubkey or --admin-secret must be provided";
  }
  for (const auto& secret : args.admin_secrets) {
    // The length is in bytes, not characters: four two-byte UTF-8 letters make 8 and pass.
    if (secret.size() < 8) return "Error: admin secret must be at least 8 characters long";
  }
  return std::nullopt;
}

void lower_case_pubkeys(Args& args) {
  for (auto& key : args.admin_pubkeys) {
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  }
}

}  // namespace nuvrakv::app
