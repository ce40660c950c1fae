// zol relay: this home's owls and the owls of other homes (other machines),
// through a NATS JetStream cluster.

#include <CLI/CLI.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"
#include "relay/relay.hpp"

namespace zol::cli {

namespace {

struct RelayArgs {
  std::string nats;
  std::string machine;
  std::string creds;
  std::string tls_ca;
  int ack_wait = 30;
};

int run_relay(const RelayArgs& args) {
  relay::Config config;
  std::string urls = args.nats;
  if (urls.empty()) urls = os::environment("ZOL_NATS_URL").value_or("");
  config.servers = relay::split_servers(urls);
  if (config.servers.empty()) return fail("no NATS server: give --nats URL[,URL...] or set ZOL_NATS_URL");
  config.machine = args.machine.empty() ? relay::default_machine() : args.machine;
  if (!relay::valid_machine(config.machine)) {
    return fail("machine name '" + config.machine + "' must be 1 to 64 letters, digits, '-' or '_'");
  }
  std::string creds = args.creds;
  if (creds.empty()) creds = os::environment("ZOL_NATS_CREDS").value_or("");
  if (!creds.empty()) config.creds = creds;
  std::string ca = args.tls_ca;
  if (ca.empty()) ca = os::environment("ZOL_NATS_CA").value_or("");
  if (!ca.empty()) config.ca = ca;
  config.ack_wait = std::chrono::seconds(args.ack_wait);

  os::catch_interrupts();
  std::atomic<bool> stop{false};
  // Ctrl-C and SIGTERM set the flag; the relay looks at it between steps.
  std::jthread watch_interrupts([&stop](std::stop_token token) {
    while (!token.stop_requested() && !os::interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
  });
  const auto ran =
      relay::run(config, stop, [](const std::string& line) { (void)os::write_err("zol relay: " + line + "\n"); });
  watch_interrupts.request_stop();
  if (!ran) return fail(ran.error());
  return os::interrupted() ? INTERRUPTED : OK;
}

}  // namespace

void add_relay(CLI::App& root, Program& program) {
  auto args = std::make_shared<RelayArgs>();
  CLI::App* relay = root.add_subcommand(
      "relay", "Carry this home's mail to and from the owls of other machines, through a NATS JetStream cluster.");
  relay->add_option("--nats", args->nats, "The cluster's servers (default: ZOL_NATS_URL)")->type_name("URL[,URL...]");
  relay->add_option("--machine", args->machine, "This machine's name in the cluster (default: the host name)")
      ->type_name("NAME");
  relay->add_option("--creds", args->creds, "A NATS credentials file (default: ZOL_NATS_CREDS)")->type_name("FILE");
  relay
      ->add_option("--tls-ca", args->tls_ca,
                   "The certificate authorities (PEM) that the servers' certificates must come from; asks for TLS "
                   "(default: ZOL_NATS_CA)")
      ->type_name("FILE");
  relay
      ->add_option("--ack-wait", args->ack_wait,
                   "How long a message handed to this machine may wait for its delivery here before the cluster "
                   "hands it out again, when this machine's consumer is made (default 30)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 3600));
  relay->footer(
      "Runs in the foreground until Ctrl-C or SIGTERM; one per home. A user and password may stand in the\n"
      "URL (nats://USER:PASSWORD@HOST:4222) and are never shown. tls:// or --tls-ca asks every server for TLS,\n"
      "its certificate checked against the host name in the URL.\n\n"
      "Examples:\n"
      "  zol relay --nats nats://10.0.0.5:4222,nats://10.0.0.6:4222 --machine buildbox\n"
      "  zol relay --nats tls://relay:PASSWORD@nats.lan:4222 --tls-ca /etc/zol/nats-ca.pem\n"
      "  ZOL_NATS_URL=nats://127.0.0.1:4222 zol relay");
  relay->callback([&program, args] { program.run = [args] { return run_relay(*args); }; });
}

}  // namespace zol::cli
