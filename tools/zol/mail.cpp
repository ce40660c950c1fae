#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <zol/inbox.hpp>
#include <zol/spool.hpp>
#include <zol/sync_settings.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Writes messages one at a time, each as soon as it is known, so that a
// script reading line by line sees it at once.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  bool print(const output::Message& message) {
    std::string text = json_ ? output::message_json(message) : output::message_block(message);
    // One blank line between blocks for people.
    if (!json_ && shown_ > 0) text.insert(0, "\n");
    if (!os::write_out(text)) return false;
    ++shown_;
    return true;
  }
  int shown() const noexcept { return shown_; }

 private:
  bool json_;
  int shown_ = 0;
};

// Messages taken from the spool that could not be shown (the reader went
// away, or --count was reached) go back, in their order, rather than be
// lost; they come back with new ids and the time they went back.
std::string put_back(std::string_view owl, std::span<const spool::Message> rest) {
  std::size_t lost = 0;
  std::string cause;
  for (const auto& message : rest) {
    if (auto queued = spool::enqueue(owl, message.from_id, message.body); !queued) {
      ++lost;
      cause = queued.error().message();
    }
  }
  if (lost == 0) return {};
  return std::to_string(lost) + " taken message(s) could not be put back in the spool: " + cause;
}

int output_failed(std::string_view owl, std::span<const spool::Message> rest) {
  std::string text = "could not write to standard output";
  if (!rest.empty()) {
    const std::string lost = put_back(owl, rest);
    text += lost.empty() ? "; the " + std::to_string(rest.size()) + " message(s) not shown went back to the spool"
                         : "; " + lost;
  }
  return fail(text);
}

struct InboxArgs {
  std::string owl;
  bool peek = false;
  bool json = false;
};

int run_inbox(const InboxArgs& args) {
  const auto messages = args.peek ? spool::pending_messages(args.owl) : spool::take_messages(args.owl);
  if (!messages) return fail("could not read the spool of " + args.owl + ": " + messages.error().message());
  Printer printer(args.json);
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (!printer.print(output::from_spool((*messages)[i]))) {
      // A peek took nothing, so nothing needs to go back.
      return output_failed(args.owl, args.peek ? std::span<const spool::Message>{}
                                               : std::span<const spool::Message>(*messages).subspan(i));
    }
  }
  return OK;
}

struct ListenArgs {
  std::string owl;
  bool json = false;
  std::optional<int> count;
  std::optional<double> timeout;  // seconds
};

// How often the spool is looked at without a .has-messages marker: a
// sender that missed the registration queued there.
constexpr milliseconds SPOOL_POLL{500};
// The longest one wait, so that an interrupt or the end of the time-out is
// seen soon.
constexpr milliseconds WAIT_SLICE{250};

class Listener {
 public:
  Listener(const ListenArgs& args, inbox::Inbox& inbox) : args_(args), inbox_(inbox), printer_(args.json) {}

  int run() {
    std::optional<Clock::time_point> deadline;
    if (args_.timeout) {
      const auto span = std::chrono::duration<double>(std::min(*args_.timeout, 1e9));
      deadline = Clock::now() + std::chrono::ceil<milliseconds>(span);
    }
    if (const auto taken = take_spooled(); taken != CONTINUE) return taken;
    // At least one look at the live side, even with --timeout 0.
    for (;;) {
      if (done()) return OK;
      auto wait = WAIT_SLICE;
      if (deadline) {
        wait = std::clamp(std::chrono::ceil<milliseconds>(*deadline - Clock::now()), milliseconds{0}, WAIT_SLICE);
      }
      auto next = inbox_.next(wait);
      if (!next) return fail("the inbox of " + args_.owl + " failed: " + next.error().message());
      if (*next) {
        const protocol::Message& live = **next;
        if (!printer_.print(output::from_live(live, sync_settings::now_rfc3339()))) {
          const spool::Message back{.id = 0, .from_id = live.sender, .body = live.body, .created_at = 0};
          return output_failed(args_.owl, std::span(&back, 1));
        }
      }
      if (done()) return OK;
      if (spool_due()) {
        if (const auto taken = take_spooled(); taken != CONTINUE) return taken;
      }
      if (deadline && Clock::now() >= *deadline) return OK;
    }
  }

 private:
  static constexpr int CONTINUE = -1;

  bool done() const { return os::interrupted() || (args_.count && printer_.shown() >= *args_.count); }

  bool spool_due() const { return Clock::now() - last_take_ >= SPOOL_POLL || spool::has_waiting_messages(args_.owl); }

  int take_spooled() {
    last_take_ = Clock::now();
    const auto messages = spool::take_messages(args_.owl);
    if (!messages) return fail("could not read the spool of " + args_.owl + ": " + messages.error().message());
    for (std::size_t i = 0; i < messages->size(); ++i) {
      const auto rest = std::span<const spool::Message>(*messages).subspan(i);
      if (done()) {
        if (const std::string lost = put_back(args_.owl, rest); !lost.empty()) return fail(lost);
        return OK;
      }
      if (!printer_.print(output::from_spool((*messages)[i]))) return output_failed(args_.owl, rest);
    }
    return done() ? OK : CONTINUE;
  }

  const ListenArgs& args_;
  inbox::Inbox& inbox_;
  Printer printer_;
  Clock::time_point last_take_{};
};

int run_listen(const ListenArgs& args) {
  os::catch_interrupts();
  auto inbox = inbox::Inbox::open(args.owl);
  if (!inbox) return fail("could not open the inbox of " + args.owl + ": " + inbox.error().message());
  // The Inbox closes itself if anything below throws; here its answer counts,
  // since frames it still holds go to the spool on the way out.
  const int status = Listener(args, *inbox).run();
  if (auto closed = inbox->close(); !closed) {
    const int failed = fail("could not close the inbox of " + args.owl + ": " + closed.error().message());
    return status == OK ? failed : status;
  }
  return status;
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

}  // namespace

void add_mail(CLI::App& root, Program& program) {
  auto inbox_args = std::make_shared<InboxArgs>();
  CLI::App* inbox = root.add_subcommand("inbox", "Take the owl's spooled messages and show them, oldest first.");
  inbox->add_option("OWL", inbox_args->owl, "The owl's id")->required();
  inbox->add_flag("--peek", inbox_args->peek, "Show them and leave them in the spool");
  inbox->add_flag("--json", inbox_args->json,
                  "One JSON object per line: id, from, body, created_at, via; bytes of a body that are "
                  "not UTF-8 show as U+FFFD");
  inbox->footer(
      "Without --peek the messages shown are taken: the owl will not get them again.\n"
      "No messages: prints nothing, exit 0.\n\n"
      "Examples:\n"
      "  zol inbox planner --peek\n"
      "  zol inbox planner --json | jq -r .body\n");
  inbox->callback([&program, inbox_args] { program.run = [inbox_args] { return run_inbox(*inbox_args); }; });

  auto listen_args = std::make_shared<ListenArgs>();
  CLI::App* listen = root.add_subcommand(
      "listen", "Listen as the owl: show what is spooled, then each message as it comes, live or spooled.");
  listen->add_option("OWL", listen_args->owl, "The owl's id")->required();
  listen->add_flag("--json", listen_args->json,
                   "One JSON object per line: id (spooled only), from, body, created_at, via; bytes of a body "
                   "that are not UTF-8 show as U+FFFD");
  listen->add_option("--count", listen_args->count, "Stop after N messages")
      ->type_name("N")
      ->check(positive_whole_number());
  listen->add_option("--timeout", listen_args->timeout, "Stop after this many seconds (fractions allowed)")
      ->type_name("SECONDS")
      ->check(non_negative_seconds());
  listen->footer(
      "Registers the owl at a loopback address while it runs and unregisters on the way out:\n"
      "after --count messages, after --timeout, or on Ctrl-C (SIGINT, SIGTERM). Exit 0 then.\n"
      "Messages are taken: the owl will not get them again. A live message shows the time it\n"
      "came in; a spooled one the time it was queued.\n\n"
      "Examples:\n"
      "  zol listen planner\n"
      "  zol listen planner --json --count 1 --timeout 30\n");
  listen->callback([&program, listen_args] { program.run = [listen_args] { return run_listen(*listen_args); }; });
}

}  // namespace zol::cli
