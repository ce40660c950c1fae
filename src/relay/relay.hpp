#pragma once
// The relay: one per home, between the home's owls and a NATS JetStream
// cluster, so that owls of other homes (other machines) are reached as
// local ones are.
//
// In the cluster:
//   stream  ZOL_MAIL, subjects zol.mail.MACHINE: each message once (its
//           zol message id is JetStream's de-duplication id), replicated
//   consumer zol-MACHINE, durable, pulled by that machine's relay; its ack
//           wait is the lease of a message on its way to the owl
//   bucket  zol_owls: owl (hex of its id) -> {"owl","machine"}, the machine
//           where the owl last listened

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zol::relay {

inline constexpr std::string_view STREAM = "ZOL_MAIL";
inline constexpr std::string_view BUCKET = "zol_owls";
inline constexpr std::string_view SUBJECT_PREFIX = "zol.mail.";

struct Config {
  std::vector<std::string> servers;  // nats://HOST:PORT, tls://..., with user:password@ if any
  std::string machine;
  std::optional<std::string> creds;  // a NATS credentials file
  std::optional<std::string> ca;     // PEM certificates of the authorities that the servers' certificates come from
  std::chrono::seconds ack_wait{30};
};

// A machine's name as it stands in a subject: 1 to 64 of letters, digits,
// '-' and '_'.
bool valid_machine(std::string_view name) noexcept;
// The host name made into one, or "machine".
std::string default_machine();
// "a,b" -> {"a", "b"}, blanks trimmed, empty parts left out.
std::vector<std::string> split_servers(std::string_view list);

using Log = std::function<void(const std::string&)>;

// A receipt as the owl's machine tells it.
struct RemoteReceipt {
  std::string id;
  std::string state;  // as receipt_state_name names it
  std::string reader;
  std::int64_t at_ms = 0;
};
// Asks the relay of `machine` what became of these messages to `owl`
// there; the error says why that cannot be known now.
std::expected<std::vector<RemoteReceipt>, std::string> ask_receipts(const Config& config, const std::string& machine,
                                                                    const std::string& owl,
                                                                    const std::vector<std::string>& ids);

// Serves until `stop` is set. The error: a file of the configuration cannot
// be read, the cluster refused the relay (its user, password or TLS), or
// closed the connection for good later.
std::expected<void, std::string> run(const Config& config, const std::atomic<bool>& stop, const Log& log);

}  // namespace zol::relay
