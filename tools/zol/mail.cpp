#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/lease.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>
#include <zol/sync_settings.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Ids = std::vector<std::int64_t>;
using Leases = std::vector<std::string>;

// A large body goes out in pieces of about this size, never copied whole.
constexpr std::size_t BODY_PIECE = std::size_t{1} << 20;
// The lease under which `inbox` and `listen` show a batch before they
// acknowledge it: a killed command's messages come back after it.
constexpr std::chrono::seconds SHOW_LEASE{120};
// Shown messages are acknowledged in groups of this many at most (and at
// the end of each batch), so that a crash shows at most these again.
constexpr std::size_t ACK_GROUP = 64;

// A lock that another connection kept, or a file that another program
// holds: a spool that is busy now, not broken.
bool spool_busy(const Error& error) { return error.busy(); }

std::string spool_failed(std::string_view owl, const Error& error) {
  if (spool_busy(error)) {
    return "the spool of " + std::string(owl) + " is busy (another program holds it): " + error.message() +
           "; nothing was taken, try again";
  }
  return "could not read the spool of " + std::string(owl) + ": " + error.message();
}

// Writes messages one at a time, each as soon as it is known and straight
// to the stream (nothing is buffered), so that a script reading line by line
// sees it at once and a message counts as shown only once it is written.
class Printer {
 public:
  explicit Printer(bool json, std::optional<os::Clock::time_point> deadline = std::nullopt)
      : json_(json), deadline_(deadline) {}

  std::expected<void, std::error_code> print(const output::Message& message) {
    if (json_) {
      if (auto written = write(output::message_json(message)); !written) return written;
    } else {
      // One blank line between blocks for people. A message of up to a
      // piece is made whole and written at once (a small one reaches a pipe
      // whole or not at all); a larger body follows its header in pieces.
      const std::string_view body = message.message.body;
      std::string text = (shown_ > 0 ? "\n" : "") + output::message_header(message);
      const bool needs_line_end = !body.empty() && !body.ends_with('\n');
      if (body.size() <= BODY_PIECE) {
        text += output::escape_controls(body, true);
        if (needs_line_end) text += '\n';
        if (auto written = write(text); !written) return written;
      } else {
        if (auto written = write(text); !written) return written;
        for (std::string_view rest = body; !rest.empty();) {
          const std::string_view piece = output::next_body_piece(rest, BODY_PIECE);
          if (auto written = write(output::escape_controls(piece, true)); !written) return written;
          rest.remove_prefix(piece.size());
        }
        if (needs_line_end) {
          if (auto written = write("\n"); !written) return written;
        }
      }
    }
    ++shown_;
    return {};
  }
  int shown() const noexcept { return shown_; }

 private:
  std::expected<void, std::error_code> write(std::string_view text) { return os::write_out(text, deadline_); }

  bool json_;
  std::optional<os::Clock::time_point> deadline_;
  int shown_ = 0;
};

bool gave_up(const std::error_code& cause) { return cause == std::errc::interrupted || cause == std::errc::timed_out; }

// Shown here after this reader's lease ran out, and leased by another
// reader since: theirs to finish, so they are not acknowledged here.
void note_stale(const std::vector<spool::StaleLease>& stale) {
  if (stale.empty()) return;
  std::string leases;
  for (const auto& s : stale) leases += (leases.empty() ? "" : ", ") + s.lease;
  note(std::to_string(stale.size()) +
       " message(s) shown were leased by another reader after this one's lease ran out, and are left to it: " + leases);
}

// The shown, once a group of them waits (see ACK_GROUP).
std::expected<void, Error> acknowledge_group(spool::Lease& lease) {
  auto acked = lease.acknowledge(ACK_GROUP);
  if (!acked) return std::unexpected(std::move(acked.error()));
  note_stale(*acked);
  return {};
}

// Acknowledges what was shown and gives back the rest. Empty when all went
// well, else what the user must know. `released` counts the rest.
std::string finish(spool::Lease& lease, std::size_t* released = nullptr) {
  auto done = lease.finish();
  note_stale(done.stale);
  std::string trouble;
  if (done.ack_error) {
    trouble = std::to_string(done.not_acknowledged) +
              " message(s) shown could not be acknowledged and will be shown again once their lease runs out: " +
              done.ack_error->message();
  }
  if (released) *released = done.released;
  if (done.release_error) {
    if (!trouble.empty()) trouble += "; ";
    trouble += std::to_string(done.not_released) +
               " message(s) not shown could not be given back now and come back once their lease runs out: " +
               done.release_error->message();
  }
  return trouble;
}

// "; the 3 message(s) not shown went back to the spool", and what went wrong
// on the way. With `owl`, how many wait there now (those never leased too).
std::string given_back(spool::Lease& lease, std::string_view owl = {}) {
  std::size_t released = 0;
  const std::string trouble = finish(lease, &released);
  std::string text;
  if (released > 0) text = "; the " + std::to_string(released) + " message(s) not shown went back to the spool";
  if (!owl.empty()) {
    if (const auto waiting = spool::count_waiting(owl)) {
      text += (released > 0 ? ", where " : "; in the spool ") + std::to_string(*waiting) + " wait";
    }
  }
  if (!trouble.empty()) text += "; " + trouble;
  return text;
}

struct InboxArgs {
  std::string owl;
  bool peek = false;
  bool json = false;
  std::optional<int> lease;  // seconds
  bool dead = false;
};

int run_peek(const InboxArgs& args) {
  const auto messages = spool::pending_messages(args.owl);
  if (!messages) return fail(spool_failed(args.owl, messages.error()));
  Printer printer(args.json);
  for (const auto& message : *messages) {
    // A peek took nothing, so nothing needs to go back.
    if (auto printed = printer.print({.message = message}); !printed) return fail(write_failed(printed.error()));
  }
  return OK;
}

int run_dead(const InboxArgs& args) {
  const auto dead = spool::dead_letters(args.owl);
  if (!dead) return fail(spool_failed(args.owl, dead.error()));
  Printer printer(args.json);
  for (const auto& letter : *dead) {
    const output::Message shown{.message = letter.message, .via = output::Via::Dead, .receipts = letter.receipts};
    if (auto printed = printer.print(shown); !printed) return fail(write_failed(printed.error()));
  }
  return OK;
}

// Leases a batch, shows it, acknowledges what was written (or, with
// --lease, keeps it leased for the caller's `zol ack`), and gives back the
// rest on any failure; the plain form goes on until the spool is empty.
int run_inbox(const InboxArgs& args) {
  if (args.dead) return run_dead(args);
  if (args.peek) return run_peek(args);
  os::catch_interrupts();
  const bool keep_lease = args.lease.has_value();
  const std::chrono::seconds lease = keep_lease ? std::chrono::seconds{*args.lease} : SHOW_LEASE;
  Printer printer(args.json);
  for (;;) {
    if (os::interrupted()) return INTERRUPTED;
    auto leased =
        spool::Lease::take(args.owl, lease, spool::LEASE_MAX_COUNT, spool::LEASE_MAX_BYTES, spool::ReaderKind::Inbox);
    if (!leased) return fail(spool_failed(args.owl, leased.error()));
    if (leased->empty()) return OK;
    spool::Lease& batch = *leased;
    if (keep_lease) batch.keep();
    while (!batch.empty()) {
      if (os::interrupted()) {
        fail("interrupted" + given_back(batch, args.owl));
        return INTERRUPTED;
      }
      std::expected<void, std::error_code> printed;
      try {
        printed = printer.print({.message = batch.front(), .lease = keep_lease});
      } catch (const std::bad_alloc&) {
        return fail("out of memory while showing a message of " + std::to_string(batch.front().body.size()) + " bytes" +
                    given_back(batch, args.owl));
      }
      if (!printed) {
        if (printed.error() == std::errc::interrupted) {
          fail("interrupted" + given_back(batch, args.owl));
          return INTERRUPTED;
        }
        return fail(write_failed(printed.error()) + given_back(batch, args.owl));
      }
      batch.shown();
      if (auto acked = acknowledge_group(batch); !acked) {
        return fail("could not acknowledge the messages shown: " + acked.error().message() +
                    given_back(batch, args.owl));
      }
    }
    if (const std::string trouble = finish(batch); !trouble.empty()) return fail(trouble);
    // With --lease, one bounded batch: the caller acknowledges it.
    if (keep_lease) return OK;
  }
}

struct ListenArgs {
  std::string owl;
  bool json = false;
  std::optional<int> count;
  std::optional<double> timeout;  // seconds
};

// How often the spool is looked at without a .has-messages marker: a
// sender that missed the registration queued there. A busy spool is tried
// again at the next look.
constexpr milliseconds SPOOL_POLL{500};
// The longest one wait, so that an interrupt or the end of the time-out is
// seen soon.
constexpr milliseconds WAIT_SLICE{250};

class Listener {
 public:
  Listener(const ListenArgs& args, inbox::Inbox& inbox, std::optional<Clock::time_point> deadline)
      : args_(args), inbox_(inbox), deadline_(deadline), printer_(args.json, deadline), live_(args.owl) {}

  int run() {
    const int status = show();
    note_refusals();
    // Live messages are in the spool already, leased to the inbox: the last
    // ones shown are acknowledged here.
    if (const std::string trouble = finish(live_); !trouble.empty()) {
      const int failed = fail(trouble);
      return status == OK ? failed : status;
    }
    return status;
  }

 private:
  static constexpr int CONTINUE = -1;

  int show() {
    if (const auto taken = take_spooled(); taken != CONTINUE) return taken;
    // At least one look at the live side, even with --timeout 0.
    for (;;) {
      if (done()) return OK;
      auto wait = WAIT_SLICE;
      if (deadline_) {
        wait = std::clamp(std::chrono::ceil<milliseconds>(*deadline_ - Clock::now()), milliseconds{0}, WAIT_SLICE);
      }
      auto next = inbox_.next(wait);
      note_refusals();
      if (!next) return fail("the inbox of " + args_.owl + " failed: " + next.error().message());
      if (*next) {
        live_.add(std::move(**next));
        if (auto printed = printer_.print({.message = live_.front(), .via = output::Via::Live}); !printed) {
          return live_not_shown(printed.error());
        }
        live_.shown();
        // A busy spool keeps them for the next group.
        (void)acknowledge_group(live_);
      } else if (auto acked = live_.acknowledge()) {
        note_stale(*acked);
      }
      if (done()) return OK;
      if (spool_due()) {
        if (const auto taken = take_spooled(); taken != CONTINUE) return taken;
      }
      if (deadline_ && Clock::now() >= *deadline_) return OK;
    }
  }

  // Once per user: a process that keeps trying must not flood the screen.
  void note_refusals() {
    const auto refusals = inbox_.refusals();
    for (; refusals_noted_ < refusals.size(); ++refusals_noted_) {
      const std::string& user = refusals[refusals_noted_].user;
      note(user.empty()
               ? "refused a connection whose process could not be found (it may run as another user)"
               : "refused a connection from user " + output::escape_controls(user, false) + " (not this owl's user)");
    }
  }

  bool done() const { return os::interrupted() || (args_.count && printer_.shown() >= *args_.count); }

  bool spool_due() const { return Clock::now() - last_take_ >= SPOOL_POLL || spool::has_waiting_messages(args_.owl); }

  // Senders must queue from now on: the registration goes before anything
  // is given back.
  void unregister() { (void)inbox_.close(); }

  int live_not_shown(const std::error_code& cause) {
    unregister();
    std::string lost;
    if (auto released = live_.release(); !released) {
      lost = "the message not shown comes back once its lease runs out: " + released.error().message();
    }
    if (gave_up(cause)) {
      if (!lost.empty()) return fail(lost);
      note("the message being shown when it stopped went back to the spool");
      return OK;
    }
    return fail(write_failed(cause) + (lost.empty() ? "; the message not shown went back to the spool" : "; " + lost));
  }

  int take_spooled() {
    last_take_ = Clock::now();
    auto leased = spool::Lease::take(args_.owl, SHOW_LEASE, spool::LEASE_MAX_COUNT, spool::LEASE_MAX_BYTES,
                                     spool::ReaderKind::Listen);
    if (!leased) {
      if (spool_busy(leased.error())) return CONTINUE;
      return fail(spool_failed(args_.owl, leased.error()));
    }
    spool::Lease& batch = *leased;
    while (!batch.empty()) {
      if (done()) break;
      std::expected<void, std::error_code> printed;
      try {
        printed = printer_.print({.message = batch.front()});
      } catch (const std::bad_alloc&) {
        unregister();
        return fail("out of memory while showing a message of " + std::to_string(batch.front().body.size()) + " bytes" +
                    given_back(batch));
      }
      if (!printed) {
        unregister();
        const std::string back = given_back(batch);
        if (gave_up(printed.error())) {
          if (!back.empty()) note(back.substr(2));
          return OK;
        }
        return fail(write_failed(printed.error()) + back);
      }
      batch.shown();
      // A busy spool keeps the shown ones for the next group.
      if (auto acked = acknowledge_group(batch); !acked && !spool_busy(acked.error())) {
        return fail("could not acknowledge the messages shown: " + acked.error().message() + given_back(batch));
      }
    }
    if (!batch.empty()) unregister();
    if (const std::string trouble = finish(batch); !trouble.empty()) return fail(trouble);
    return done() ? OK : CONTINUE;
  }

  const ListenArgs& args_;
  inbox::Inbox& inbox_;
  std::optional<Clock::time_point> deadline_;
  Printer printer_;
  Clock::time_point last_take_{};
  spool::Lease live_;
  std::size_t refusals_noted_ = 0;
};

// Two listeners for one owl would each take some of its messages, and the
// first would drop out of the registry while it still runs.
std::optional<std::string> listening_elsewhere(std::string_view owl) {
  const auto registration = registry::agent_registration(owl, home::owlery_path());
  if (!registration || !registration->pid || *registration->pid == os::process_id()) return std::nullopt;
  if (!post::is_process_alive(*registration->pid)) return std::nullopt;
  // The relay's stand-in for the owl while it lived on another machine.
  if (registry::held_by_relay(*registration, home::owlery_path())) return std::nullopt;
  return output::escape_controls(owl, false) + " is already listening, in process " +
         std::to_string(*registration->pid) + " at " + output::escape_controls(registration->address, false) +
         "; stop that process first (a second listener would split the owl's messages with it)";
}

int run_listen(const ListenArgs& args) {
  if (const auto elsewhere = listening_elsewhere(args.owl)) return fail(*elsewhere);
  os::catch_interrupts();
  std::optional<Clock::time_point> deadline;
  if (args.timeout) {
    const auto span = std::chrono::duration<double>(std::min(*args.timeout, 1e9));
    deadline = Clock::now() + std::chrono::ceil<milliseconds>(span);
  }
  inbox::Options options;
  options.reader = spool::ReaderKind::Listen;
  auto inbox = inbox::Inbox::open(args.owl, options);
  if (!inbox) return fail("could not open the inbox of " + args.owl + ": " + inbox.error().message());
  // The Inbox closes itself if anything below throws; here its answer counts,
  // since frames it still holds go to the spool on the way out.
  int status = Listener(args, *inbox, deadline).run();
  // Only --count and --timeout are ends of its own.
  if (status == OK && os::interrupted()) status = INTERRUPTED;
  if (auto closed = inbox->close(); !closed) {
    const int failed = fail("could not close the inbox of " + args.owl + ": " + closed.error().message());
    return status == OK ? failed : status;
  }
  return status;
}

// zol ack / release OWL LEASE...
struct LeasesArgs {
  std::string owl;
  Leases leases;
};

// Why a lease was not applied, after the lease (or, for a plain id, the
// message) it names.
std::string stale_reason(const spool::StaleLease& stale, std::string_view owl, const std::string& id) {
  switch (stale.why) {
    case spool::StaleLease::Why::HeldByAnother:
      return "another reader holds message " + id + " now";
    case spool::StaleLease::Why::LeasedSince:
      return "another reader leased message " + id + " since";
    case spool::StaleLease::Why::HeldNow:
      return "a reader holds it now: give its lease as 'zol inbox " + std::string(owl) +
             " --lease SECONDS --json' shows it (\"lease\"), not its id";
    case spool::StaleLease::Why::Gone:
      break;
  }
  return "message " + id + " is gone (acknowledged, or taken by another reader)";
}

int run_leases(const LeasesArgs& args, std::string_view what, std::string_view done,
               std::expected<std::vector<spool::StaleLease>, Error> (*apply)(std::string_view,
                                                                             std::span<const std::string>)) {
  const auto applied = apply(args.owl, args.leases);
  if (!applied) {
    return fail("could not " + std::string(what) + " the messages of " + args.owl + ": " + applied.error().message());
  }
  if (applied->empty()) return OK;
  std::string text = "could not " + std::string(what) + " ";
  for (std::size_t i = 0; i < applied->size(); ++i) {
    const auto& stale = (*applied)[i];
    const std::string id = std::to_string(spool::parse_lease(stale.lease).value_or(spool::LeaseName{}).id);
    if (i > 0) text += "; ";
    text += stale.why == spool::StaleLease::Why::HeldNow ? "message " + id : "lease " + stale.lease;
    if (i == 0) text += " of " + args.owl;
    text += ": " + stale_reason(stale, args.owl, id);
  }
  if (applied->size() < args.leases.size()) text += "; the others given were " + std::string(done);
  return fail(text);
}

// zol revive OWL ID...
struct IdsArgs {
  std::string owl;
  Ids ids;
};

int run_ids(const IdsArgs& args, std::string_view what,
            std::expected<void, Error> (*apply)(std::string_view, std::span<const std::int64_t>)) {
  if (auto done = apply(args.owl, args.ids); !done) {
    return fail("could not " + std::string(what) + " the messages of " + args.owl + ": " + done.error().message());
  }
  return OK;
}

// CLI11's own range checks print the whole range of the type.
CLI::Validator positive_whole_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
          return "must be a whole number from 1 to " + std::to_string(std::numeric_limits<int>::max()) + ", not '" +
                 text + "'";
        }
        return {};
      },
      "");
}

CLI::Validator lease_or_id() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (spool::parse_lease(text)) return {};
        return "not a lease or a message id (ID:N or ID, as --json shows them): '" + text + "'";
      },
      "");
}

CLI::Validator message_id() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
          return "not a message id (a whole number from 1, as --json shows it): '" + text + "'";
        }
        return {};
      },
      "");
}

void add_leases_command(CLI::App& root, Program& program, const char* name, const char* description, const char* footer,
                        std::string_view what, std::string_view done,
                        std::expected<std::vector<spool::StaleLease>, Error> (*apply)(std::string_view,
                                                                                      std::span<const std::string>)) {
  auto args = std::make_shared<LeasesArgs>();
  auto owl = std::make_shared<OwlName>();
  CLI::App* command = root.add_subcommand(name, description);
  add_owl(*command, *owl, "The owl's id",
          WordsAfterOwl{"LEASE", [](const std::string& word) { return spool::parse_lease(word).has_value(); }});
  command
      ->add_option("LEASE", args->leases,
                   "The messages' leases, as 'zol inbox OWL --lease SECONDS --json' shows them (\"lease\"), or the "
                   "ids of messages that nobody holds now")
      ->required()
      ->check(lease_or_id());
  command->footer(footer);
  command->callback([&program, args, owl, what, done, apply] {
    args->owl = required_owl(*owl);
    program.run = [args, what, done, apply] { return run_leases(*args, what, done, apply); };
  });
}

void add_ids_command(CLI::App& root, Program& program, const char* name, const char* description, const char* footer,
                     std::string_view what,
                     std::expected<void, Error> (*apply)(std::string_view, std::span<const std::int64_t>)) {
  auto args = std::make_shared<IdsArgs>();
  auto owl = std::make_shared<OwlName>();
  CLI::App* command = root.add_subcommand(name, description);
  add_owl(*command, *owl, "The owl's id",
          WordsAfterOwl{"ID", [](const std::string& word) { return message_id()(std::string(word)).empty(); }});
  command->add_option("ID", args->ids, "The messages' ids, as 'zol inbox OWL --lease SECONDS --json' shows them")
      ->required()
      ->check(message_id());
  command->footer(footer);
  command->callback([&program, args, owl, what, apply] {
    args->owl = required_owl(*owl);
    program.run = [args, what, apply] { return run_ids(*args, what, apply); };
  });
}

}  // namespace

CLI::Validator non_negative_seconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
          return "must be a number of seconds, 0 or more, not '" + text + "'";
        }
        return {};
      },
      "");
}

void add_mail(CLI::App& root, Program& program) {
  auto inbox_args = std::make_shared<InboxArgs>();
  auto inbox_owl = std::make_shared<OwlName>();
  CLI::App* inbox =
      root.add_subcommand("inbox", "Show the owl's spooled messages, oldest first, and take each one shown.");
  add_owl(*inbox, *inbox_owl, "The owl's id");
  inbox->add_flag("--peek", inbox_args->peek, "Show them and leave them in the spool");
  auto* json = inbox->add_flag(
      "--json", inbox_args->json,
      "One JSON object per line: id, message_id, from, body, created_at, via (and lease, with --lease); "
      "bytes of a body that are not UTF-8 show as U+FFFD");
  auto* peek = inbox->get_option("--peek");
  auto* lease = inbox
                    ->add_option("--lease", inbox_args->lease,
                                 "Show one batch (at most 1000 messages) and leave it leased for SECONDS: finish each "
                                 "message with 'zol ack', or 'zol release' it; needs --json")
                    ->type_name("SECONDS")
                    ->check(positive_whole_number())
                    ->needs(json)
                    ->excludes(peek);
  inbox
      ->add_flag("--dead", inbox_args->dead,
                 "List the dead letters (their lease ran out 5 times) with their ids and receipts; "
                 "'zol revive' returns them")
      ->excludes(peek)
      ->excludes(lease);
  inbox->footer(
      "Without --peek each message is acknowledged (gone from the spool) once it is written to standard\n"
      "output; on a failed write, an interrupt (exit 130) or a lack of memory the messages not shown stay\n"
      "in the spool, as they were. No messages: prints nothing, exit 0. Control characters in senders and\n"
      "bodies show escaped (\\x1b), line feeds and tabs as they are; --json shows them as JSON does.\n\n"
      "Examples:\n"
      "  zol inbox planner --peek\n"
      "  zol inbox planner --json | jq -r .body\n"
      "  zol inbox planner --lease 60 --json    # then: zol ack planner LEASE...\n"
      "  zol inbox planner --dead\n"
      "  ZOL_OWL=planner zol inbox    # OWL defaults to ZOL_OWL\n");
  inbox->callback([&program, inbox_args, inbox_owl] {
    inbox_args->owl = required_owl(*inbox_owl);
    program.run = [inbox_args] { return run_inbox(*inbox_args); };
  });

  auto listen_args = std::make_shared<ListenArgs>();
  auto listen_owl = std::make_shared<OwlName>();
  CLI::App* listen = root.add_subcommand(
      "listen", "Listen as the owl: show what is spooled, then each message as it comes, live or spooled.");
  add_owl(*listen, *listen_owl, "The owl's id");
  listen->add_flag(
      "--json", listen_args->json,
      "One JSON object per line: id (spooled only), message_id, from, body, created_at, via; bytes of a body "
      "that are not UTF-8 show as U+FFFD");
  listen->add_option("--count", listen_args->count, "Stop after N messages")
      ->type_name("N")
      ->check(positive_whole_number());
  listen->add_option("--timeout", listen_args->timeout, "Stop after this many seconds (fractions allowed)")
      ->type_name("SECONDS")
      ->check(non_negative_seconds());
  listen->footer(
      "Registers the owl at a loopback address while it runs and unregisters on the way out:\n"
      "after --count messages, after --timeout, or on Ctrl-C (SIGINT, SIGTERM, SIGHUP), also while\n"
      "standard output is blocked: exit 0 at --count or --timeout, 130 at an interrupt. A message is\n"
      "acknowledged once it is written; one not shown stays in (or goes to) the spool. Refuses while\n"
      "another live process listens as the owl.\n"
      "A live message shows the time it came in; a spooled one the time it was queued.\n\n"
      "Examples:\n"
      "  zol listen planner\n"
      "  zol listen planner --json --count 1 --timeout 30\n"
      "  ZOL_OWL=planner zol listen    # OWL defaults to ZOL_OWL\n");
  listen->callback([&program, listen_args, listen_owl] {
    listen_args->owl = required_owl(*listen_owl);
    program.run = [listen_args] { return run_listen(*listen_args); };
  });

  add_leases_command(root, program, "ack", "Acknowledge leased messages: they leave the spool for good.",
                     "A lease is its reader's until another reader leases the message: one that ran out can still be\n"
                     "acknowledged until then. A lease that is no longer its reader's, or whose message is gone, is\n"
                     "refused (exit 1), and the others given are acknowledged all the same. A plain id is taken only\n"
                     "for a message that nobody holds now; ids without a message are passed over. Prints nothing.\n\n"
                     "Example:\n"
                     "  zol inbox planner --lease 60 --json > batch.jsonl    # then, each one done:\n"
                     "  zol ack planner 17:1 18:1",
                     "acknowledge", "acknowledged", spool::ack_leases);
  add_leases_command(
      root, program, "release", "Give leased messages back now: the next reader gets them, with their ids and order.",
      "Only this reader's leases are given back: one that another reader leased since is refused (exit 1),\n"
      "and the others given are released all the same. A lease that ran out needs no release. A\n"
      "release is no receipt: the message keeps the count it had. Prints nothing.\n\n"
      "Example:\n"
      "  zol release planner 19:1",
      "release", "released", spool::release_leases);
  add_ids_command(root, program, "revive", "Return dead letters to the spool as waiting, their receipts reset.",
                  "'zol inbox OWL --dead' lists them. Ids of messages that are not dead are passed over.\n"
                  "Prints nothing.\n\n"
                  "Example:\n"
                  "  zol revive planner 7",
                  "revive", spool::revive_messages);
}

}  // namespace zol::cli
