// zol status and zol sent: what became of the messages a sender sent.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zol/message.hpp>
#include <zol/receipts.hpp>
#include <zol/sync_settings.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"
#include "relay_view.hpp"
#include "sent_log.hpp"
#ifdef ZOL_HAVE_RELAY
#include "relay/relay.hpp"
#endif

namespace zol::cli {
namespace {

using Clock = std::chrono::steady_clock;
using spool::Receipt;
using spool::ReceiptState;

// The spool's acknowledgement leaves no marker to wake on: a waiting status
// looks again this often.
constexpr std::chrono::milliseconds WAIT_POLL{200};

// Read and Dead end a wait; Queued, Leased and Unknown keep it going. An id that was never stored
// therefore waits out the whole --wait time and ends in NOT_YET.
bool settled(const Receipt& receipt) {
  return receipt.state == ReceiptState::Read || receipt.state == ReceiptState::Dead;
}

// at_ms counts milliseconds from the system clock's epoch, so 1000 is one second into 1970. The
// cast is needed because the clock's own tick may be finer than a millisecond.
std::string time_text(std::int64_t at_ms) {
  return sync_settings::format_rfc3339(std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds{at_ms})});
}

// "read by inbox at 2026-12-20T12:00:00Z", "leased by mcp until …",
// "queued at …", "dead, queued at …", "unknown".
std::string receipt_text(const Receipt& receipt) {
  std::string text(spool::receipt_state_name(receipt.state));
  // For a dead message the time is when it was queued, not when it died, so the comma keeps "dead"
  // apart from "queued at".
  if (receipt.state == ReceiptState::Dead) text += ",";
  // The reader's name goes to a terminal here, so control characters in it are escaped first.
  if (!receipt.reader.empty()) text += " by " + output::escape_controls(receipt.reader, false);
  // Zero means that no time is known: the text then ends after the state and reader instead of
  // showing a date in 1970.
  if (receipt.at_ms != 0) {
    if (receipt.state == ReceiptState::Leased) {
      text += " until ";
    } else if (receipt.state == ReceiptState::Dead) {
      text += " queued at ";
    } else {
      text += " at ";
    }
    text += time_text(receipt.at_ms);
  }
  return text;
}

// Used by both commands, so their JSON names these three fields alike and in the same order.
// Values go in raw: the JSON encoding escapes control characters itself, and an at_ms of 0 is
// written as 0, where the text form leaves the time out.
void put_receipt(nlohmann::ordered_json& line, const Receipt& receipt) {
  line["state"] = spool::receipt_state_name(receipt.state);
  line["reader"] = receipt.reader;
  line["at_ms"] = receipt.at_ms;
}

// CLI11 takes an empty string as "accepted" and any other text as the error to show, so the check
// hands back the message of the failed id.
CLI::Validator message_id_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (auto checked = check_message_id(text); !checked) return checked.error().message();
        return {};
      },
      "");
}

int print(std::string_view text) {
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return OK;
}

// What the owl's machine says of a receipt that this home cannot tell.
struct FarReceipt {
  // Empty when the home receipt stands on its own and no machine was to be asked.
  std::string machine;
  // When set, it takes the place of the home receipt, both in what is printed and in deciding
  // whether the wait is over.
  std::optional<Receipt> receipt;
  std::string note;  // why it cannot be known now
};

// The result runs parallel to here: out[i] belongs to here[i], and callers index both with the
// same i. It never fails as a whole; a relay that cannot be asked becomes a note on the entries
// concerned.
std::vector<FarReceipt> far_receipts(const std::string& owl, const std::vector<Receipt>& here) {
  std::vector<FarReceipt> out(here.size());
  const auto machine = directory_machine(owl);
  // An owl without a machine in the directory gets entries that are all empty, and no relay is
  // contacted.
  if (!machine) return out;
  std::vector<std::string> ids;
  for (const auto& r : here) {
    // Read by "relay" only says that the message left this home, and Unknown says nothing at all,
    // so these two go to the other machine. Queued, Leased, Dead or Read by another reader is
    // already an answer.
    if (r.state == ReceiptState::Unknown || (r.state == ReceiptState::Read && r.reader == "relay"))
      ids.push_back(r.message_id);
  }
  if (ids.empty()) return out;
  std::string why;
#ifdef ZOL_HAVE_RELAY
  relay::Config config;
  config.servers = relay::split_servers(os::environment("ZOL_NATS_URL").value_or(""));
  // A variable that is set but empty counts as not set, so the config keeps its default.
  if (auto creds = os::environment("ZOL_NATS_CREDS"); creds && !creds->empty()) config.creds = *creds;
  if (auto ca = os::environment("ZOL_NATS_CA"); ca && !ca->empty()) config.ca = *ca;
  std::map<std::string, Receipt> told;
  if (config.servers.empty()) {
    why = "cannot know now: set ZOL_NATS_URL to ask " + *machine;
  } else if (auto asked = relay::ask_receipts(config, *machine, owl, ids); !asked) {
    why = "cannot know now: " + asked.error();
  } else {
    for (const auto& r : *asked) {
      // The state arrives as a name and is matched against the four known ones. It starts as
      // Unknown, so a name that this program does not know stays Unknown instead of failing the
      // whole answer.
      Receipt receipt{r.id, ReceiptState::Unknown, r.reader, r.at_ms};
      for (const auto state : {ReceiptState::Queued, ReceiptState::Leased, ReceiptState::Read, ReceiptState::Dead}) {
        if (spool::receipt_state_name(state) == r.state) receipt.state = state;
      }
      told[r.id] = receipt;
    }
  }
#else
  why = "cannot know now: this zol has no relay";
#endif
  // Goes back from ids to positions. An id given twice gets the same answer in both places, and
  // entries that were not asked about keep an empty machine.
  for (std::size_t i = 0; i < here.size(); ++i) {
    if (std::ranges::find(ids, here[i].message_id) == ids.end()) continue;
    out[i].machine = *machine;
#ifdef ZOL_HAVE_RELAY
    if (const auto it = told.find(here[i].message_id); it != told.end()) {
      out[i].receipt = it->second;
      continue;
    }
#endif
    // When the machine answered but left this id out, why is empty: the home receipt is then shown
    // without a note.
    out[i].note = why;
  }
  return out;
}

struct StatusArgs {
  std::string owl;
  std::vector<std::string> ids;
  bool json = false;
  // None means one look, with exit OK whatever the states are. Zero also means one look, but ends
  // in NOT_YET when a message is not settled.
  std::optional<double> wait;  // seconds
};

// Looks at the spool and the other machine in rounds until all is settled or time is up, then
// prints the last round once. Nothing is printed between rounds, and an interrupt seen during the
// wait ends it without output.
int run_status(const StatusArgs& args) {
  std::optional<Clock::time_point> deadline;
  if (args.wait) {
    os::catch_interrupts();
    // The cap of 1e9 seconds, about 31 years, keeps the cast to the clock's integer ticks from
    // overflowing: nanoseconds in 64 bits end near 9.2e9 seconds.
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(*args.wait, 1e9)));
  }
  std::vector<Receipt> answer;
  std::vector<FarReceipt> far;
  for (;;) {
    auto asked = spool::receipts(args.owl, args.ids);
    // A spool that another program holds for a moment is asked again while
    // the wait lasts.
    if (!asked && deadline && asked.error().busy() && Clock::now() < *deadline && !os::interrupted()) {
      std::this_thread::sleep_for(WAIT_POLL);
      continue;
    }
    // A busy spool also ends here when there is no --wait or its time has run out.
    if (!asked) {
      return fail("could not read the receipts of " + shown_id(output::escape_controls(args.owl, false)) + ": " +
                  asked.error().message());
    }
    answer = std::move(*asked);
    // A message this home passed on to another machine: that machine's
    // relay says what became of it there.
    far = far_receipts(args.owl, answer);
    // The other machine's word wins over this home's: a message that is Read by "relay" here but
    // Queued there keeps the wait going.
    const auto settled_anywhere = [&] {
      for (std::size_t i = 0; i < answer.size(); ++i) {
        if (!settled(far[i].receipt ? *far[i].receipt : answer[i])) return false;
      }
      return true;
    };
    if (!deadline || settled_anywhere()) break;
    if (os::interrupted()) return INTERRUPTED;
    if (Clock::now() >= *deadline) break;
    // Sleeps for the rest of the time, at most WAIT_POLL: with 50.3 ms left it sleeps 51 ms.
    // Rounding up avoids a run of zero sleeps in the last millisecond, and the lower bound covers
    // a deadline that passes just after the check above.
    std::this_thread::sleep_for(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                                           std::chrono::milliseconds{0}, WAIT_POLL));
    if (os::interrupted()) return INTERRUPTED;
  }
  std::string text;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const auto& receipt = answer[i];
    const auto& there = far[i];
    if (args.json) {
      nlohmann::ordered_json line;
      line["id"] = receipt.message_id;
      put_receipt(line, there.receipt ? *there.receipt : receipt);
      if (!there.machine.empty()) line["machine"] = there.machine;
      if (!there.note.empty()) line["note"] = there.note;
      text += output::json_line(line);
    } else {
      text += output::escape_controls(receipt.message_id, false) + " " +
              receipt_text(there.receipt ? *there.receipt : receipt);
      // "on" appears only when the machine gave a receipt. With a note alone the home state is
      // shown, as in "unknown (cannot know now: ...)".
      if (there.receipt) text += " on " + output::escape_controls(there.machine, false);
      if (!there.note.empty()) text += " (" + there.note + ")";
      text += "\n";
    }
  }
  // A failed write outranks NOT_YET, since the caller has not seen the answer.
  if (const int printed = print(text); printed != OK) return printed;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // Judged on the same round that was printed. With one id read and one queued, both lines are
    // printed and the exit code is NOT_YET.
    if (deadline && !settled(far[i].receipt ? *far[i].receipt : answer[i])) return NOT_YET;
  }
  return OK;
}

struct SentArgs {
  std::string from;
  bool json = false;
  std::size_t limit = 20;
};

// Joins the sender's log with the receipts in the recipients' spools. Receipts are fetched grouped
// by recipient, but the output follows the order of the log.
int run_sent(const SentArgs& args) {
  auto entries = sent_log::recent(args.from, args.limit);
  if (!entries) {
    return fail("could not read the sent log of " + shown_id(output::escape_controls(args.from, false)) + ": " +
                entries.error().message());
  }
  // One look at each recipient's spool for all of its ids.
  std::map<std::string, std::vector<std::string>> asked;
  // Twenty messages to two owls make two spool reads, not twenty.
  for (const auto& entry : *entries) asked[entry.recipient].push_back(entry.message_id);
  // As zol status tells it: a message relayed to an owl of another machine
  // by what that machine says.
  std::map<std::pair<std::string, std::string>, std::pair<Receipt, FarReceipt>> receipts;
  for (const auto& [recipient, ids] : asked) {
    auto got = spool::receipts(recipient, ids);
    if (!got) {
      // One recipient whose spool cannot be read ends the command before anything is printed, so a
      // partial list is never shown.
      return fail("could not read the receipts of " + shown_id(output::escape_controls(recipient, false)) + ": " +
                  got.error().message());
    }
    auto far = far_receipts(recipient, *got);
    for (std::size_t i = 0; i < got->size(); ++i) {
      // The key is built before the next line moves the receipt away, together with its
      // message_id. Keying by recipient and id means the order of the spool's answer does not
      // matter.
      auto& slot = receipts[{recipient, (*got)[i].message_id}];
      slot = {std::move((*got)[i]), std::move(far[i])};
    }
  }
  std::string text;
  std::vector<std::vector<std::string>> rows{{"SENT", "TO", "ID", "DELIVERY", "STATE"}};
  for (const auto& entry : *entries) {
    const auto& [here, there] = receipts[{entry.recipient, entry.message_id}];
    const Receipt& receipt = there.receipt ? *there.receipt : here;
    if (args.json) {
      nlohmann::ordered_json line;
      line["id"] = entry.message_id;
      line["to"] = entry.recipient;
      line["sent_at_ms"] = entry.at_ms;
      line["delivery"] = entry.delivery;
      put_receipt(line, receipt);
      if (!there.machine.empty()) line["machine"] = there.machine;
      if (!there.note.empty()) line["note"] = there.note;
      text += output::json_line(line);
    } else {
      std::string state = receipt_text(receipt);
      if (there.receipt) state += " on " + output::escape_controls(there.machine, false);
      if (!there.note.empty()) state += " (" + there.note + ")";
      // state is not escaped again here, as the reader and machine in it already were.
      rows.push_back({time_text(entry.at_ms), shown_id(output::escape_controls(entry.recipient, false)),
                      output::escape_controls(entry.message_id, false), output::escape_controls(entry.delivery, false),
                      state});
    }
  }
  // With no entries the text stays empty, so the header row is not printed alone.
  if (!args.json && !entries->empty()) text = output::table(rows);
  return print(text);
}

}  // namespace

// Parsing only fills the argument structs and sets program.run; the work starts when that is
// called. The structs are shared pointers because the options write into them after this function
// has returned.
void add_status(CLI::App& root, Program& program) {
  auto status_args = std::make_shared<StatusArgs>();
  CLI::App* status = root.add_subcommand("status", "Say what became of messages sent to an owl, by their ids.");
  status->add_option("OWL", status_args->owl, "The owl the messages were sent to")->required();
  status->add_option("ID", status_args->ids, "The messages' ids, as 'zol send --json' or 'zol sent' shows them")
      ->required()
      ->check(message_id_check());
  status->add_flag("--json", status_args->json,
                   "One JSON object per id: id, state (queued, leased, read, dead, unknown), reader, at_ms");
  status
      ->add_option("--wait", status_args->wait,
                   "Wait up to SECONDS (fractions allowed) until every message is read or dead; exit 4 when the "
                   "time ran out first")
      ->type_name("SECONDS")
      ->check(non_negative_seconds());
  status->footer(
      "One line per id: '{id} queued at {time}', '{id} leased by {reader} until {time}', '{id} read by\n"
      "{reader} at {time}', '{id} dead, queued at {time}' or '{id} unknown' (never stored there, or read\n"
      "longer ago than 7 days). Read means a reader acknowledged it after showing it; it does not say\n"
      "that anyone understood it.\n\n"
      "Examples:\n"
      "  id=$(zol send planner 'deploy 812' --from ci --json | jq -r .id)\n"
      "  zol status planner \"$id\"\n"
      "  zol status planner \"$id\" --wait 60 || echo 'not read yet'");
  status->callback([&program, status_args] { program.run = [status_args] { return run_status(*status_args); }; });

  auto sent_args = std::make_shared<SentArgs>();
  auto from = std::make_shared<std::string>();
  CLI::App* sent = root.add_subcommand("sent", "List the sender's recent messages, newest first, with their receipts.");
  sent->add_option("--from", *from, "The sender whose messages to list (default: ZOL_OWL)")->type_name("ID");
  sent->add_flag("--json", sent_args->json,
                 "One JSON object per message: id, to, sent_at_ms, delivery, state, reader, at_ms");
  // The upper bound is the number of messages that the log keeps, so a larger limit could not give
  // more.
  sent->add_option("--limit", sent_args->limit, "At most N messages (default 20, at most 1000)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, sent_log::KEEP));
  sent->footer(
      "'zol send' keeps each message it sent with a sender in that sender's perch: the last 1000, for\n"
      "7 days. A table: SENT, TO, ID, DELIVERY (acknowledged, live, queued) and STATE, as 'zol status'\n"
      "says it. No messages: prints nothing, exit 0.\n\n"
      "Examples:\n"
      "  zol sent --from ci\n"
      "  ZOL_OWL=ci zol sent --limit 5 --json");
  // The sender is settled while parsing, so a missing one is reported by CLI11 as a usage error
  // and run_sent always gets a name.
  sent->callback([&program, sent_args, from] {
    auto sender = own_owl({.given = *from, .option = {}});
    if (!sender) throw CLI::RequiredError("--from is required (or set ZOL_OWL)", CLI::ExitCodes::RequiredError);
    sent_args->from = std::move(*sender);
    program.run = [sent_args] { return run_sent(*sent_args); };
  });
}

}  // namespace zol::cli
