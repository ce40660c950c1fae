/*
 * Sends one message to an owl from the command line. Parsing fills the arguments and stores the
 * work for later; when it runs, the body comes from the argument or standard input, post::deliver
 * hands it over, and the outcome drives the notice about a new owl, the entry in the sender's log
 * and the printed line. Whether the perch exists has to be found out before the delivery, which
 * may make it. Once the delivery has succeeded, a later failure gets an exit code of its own, so
 * that a script does not send again.
 */
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <zol/home.hpp>
#include <zol/message.hpp>
#include <zol/post.hpp>
#include <zol/spool.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"
#include "relay_view.hpp"
#include "sent_log.hpp"

namespace zol::cli {
namespace {

// CLI11 fills this through references to its members. The optionals keep an option that was not
// given apart from one given empty: an empty --from means no sender, whatever ZOL_OWL says.
struct SendArgs {
  std::string owl;
  std::optional<std::string> message;
  std::optional<std::string> from;  // none: ZOL_OWL, else no sender
  std::optional<std::string> id;    // none: a fresh one
  bool verbose = false;
  bool json = false;
};

// Starts from the queued wording and replaces it for the other two outcomes. The relay is asked
// only about an acknowledged message, since that is where a relay may have answered for an owl on
// another machine.
std::string said_line(post::Delivery delivery, std::string_view owl, std::string_view id) {
  std::string said = "queued in " + output::path_text(home::perch_dir(owl));
  if (delivery == post::Delivery::Acknowledged) {
    const auto machine = relayed_machine(owl);
    said = machine ? "relayed to " + output::escape_controls(*machine, false) + ", stored by the cluster"
                   : "delivered live, acknowledged";
  }
  if (delivery == post::Delivery::Live) said = "delivered live, not acknowledged";
  return said + " (message " + std::string(id) + ")\n";
}

// The ordered JSON type keeps the keys as they are set here, id first. The delivery word comes
// from the sent log's own table, so both say the same.
std::string json_line(post::Delivery delivery, std::string_view id) {
  nlohmann::ordered_json line;
  line["id"] = id;
  line["delivery"] = sent_log::delivery_name(delivery);
  return output::json_line(line);
}

int run_send(const SendArgs& args) {
  std::string body;
  // No MESSAGE and '-' mean the same thing, so a pipe works with or without the dash.
  if (!args.message || *args.message == "-") {
    auto read = os::read_stdin();
    if (!read) return fail("could not read the message from standard input: " + read.error().message());
    body = std::move(*read);
  } else {
    body = *args.message;
  }
  // A misspelt name would quietly make a new owl: say so when the perch was
  // not there. Without an owlery there is no perch, and asking for the path
  // (which makes the home and owlery) waits for the delivery to make them.
  std::error_code ignored;
  // With an error code given, exists() answers false when a path cannot be examined. The worst
  // that follows is a needless note, not a failed send.
  const bool had_perch = std::filesystem::exists(home::owlery_path(), ignored) &&
                         std::filesystem::exists(home::perch_dir(args.owl), ignored);
  // A --from given, even an empty one, is the sender; else the session's own owl.
  const std::string from = args.from ? *args.from : own_owl().value_or("");
  // This one value is delivered, logged and printed. A given id was checked while the arguments
  // were parsed.
  const std::string id = args.id ? *args.id : new_message_id();
  const auto delivery = post::deliver(args.owl, Outgoing{.from_id = from, .body = body, .message_id = id});
  if (!delivery) {
    return fail("could not deliver or queue the message for " + shown_id(args.owl) + ": " + delivery.error().message());
  }
  // Only a queued message raises the doubt: when something took it live, the name was not a
  // misspelling of nobody.
  if (!had_perch && *delivery == post::Delivery::Queued) {
    note(shown_id(output::escape_controls(args.owl, false)) + " has no perch yet; queued for a new owl");
  }
  // Logged before printing, so the log has the message even when standard output is closed. A
  // failure in here ends as a warning and does not change the exit code.
  sent_log::record(from, id, args.owl, *delivery);
  {
    const std::string said = args.json      ? json_line(*delivery, id)
                             : args.verbose ? said_line(*delivery, args.owl, id)
                                            : id + "\n";
    // The message is out either way: a script that sees 1 would send it again.
    if (auto written = os::write_out(said); !written) {
      (void)fail(write_failed(written.error()) + " (the message was " +
                 (*delivery == post::Delivery::Queued ? "queued" : "delivered live") + ")");
      return DONE_NOT_PRINTED;
    }
  }
  return OK;
}

}  // namespace

// The callback holds a share of args, so they outlive this function: CLI11 writes them while
// parsing, and run_send reads them after.
void add_send(CLI::App& root, Program& program) {
  auto args = std::make_shared<SendArgs>();
  CLI::App* send =
      root.add_subcommand("send", "Deliver one message to an owl: live when it listens, else to its spool.");
  send->add_option("OWL", args->owl, "The owl's id")->required();
  send->add_option("MESSAGE", args->message,
                   "The body; '-' or none reads it from standard input, byte for byte, to its end");
  send->add_option("--from", args->from,
                   "The sender's id, for replies (default: ZOL_OWL when it is set, else none: an empty sender, "
                   "as --from '' gives)");
  send->add_option("--id", args->id,
                   "The message's id (1 to 128 printable ASCII characters), for a retry of the same message: the "
                   "owl stores one id once (default: a fresh one)")
      ->type_name("ID")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // CLI11 takes an empty string from a validator as success and other text as the error
            // to show.
            if (auto checked = check_message_id(text); !checked) return checked.error().message();
            return {};
          },
          ""));
  auto* verbose = send->add_flag(
      "-v,--verbose", args->verbose,
      "Say how it went, and the message's id: 'delivered live, acknowledged' (the owl's inbox has it), 'delivered "
      "live, not acknowledged' (a peer took it without saying it kept it) or 'queued in {perch}', then "
      "'(message {id})'");
  send->add_flag("--json", args->json,
                 "Say it as one JSON object: {\"id\": the message's id, \"delivery\": \"acknowledged\", \"live\" or "
                 "\"queued\"}")
      ->excludes(verbose);
  send->footer(
      "Prints the message's id when it was delivered or queued; exit 1 when it was neither, exit 3 when\n"
      "that could not be said (the message is out: do not send it again). A message queued\n"
      "for an owl that had no perch yet also says so on standard error (a misspelt name shows).\n"
      "A body that starts with '-' goes after '--'. With a sender, the message is kept in the sender's\n"
      "sent log ('zol sent'); 'zol status OWL ID' tells what became of it.\n\n"
      "Examples:\n"
      "  zol send planner 'build 812 is green' --from ci\n"
      "  git log -1 | zol send planner - --from ci -v\n"
      "  id=$(zol send planner 'deploy 812' --from ci)    # then: zol status planner \"$id\"\n"
      "  zol send planner 'deploy 812' --from ci --id ci-deploy-812    # a retry is stored once\n"
      "  zol send planner -- '-1 failing test'\n"
      "  ZOL_OWL=ci zol send planner 'build 812 is green'    # from ci");
  // Parsing only stores the work in program.run; nothing is sent until that is called. program is
  // captured by reference, so it must outlive the parse.
  send->callback([&program, args] { program.run = [args] { return run_send(*args); }; });
}

}  // namespace zol::cli
