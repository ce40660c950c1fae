// zol whoami: the owl this shell or session speaks as, and whether it is
// heard.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli {
namespace {

// Reports which owl ZOL_OWL names, whether a live process is registered for it and how many
// messages wait in its spool. add_whoami only wires up the subcommand: parsing it stores a closure
// in program.run, and run_whoami does the work when that closure is called. Without an owl it ends
// early with this text; otherwise it gathers registration and count first, then builds one text,
// JSON or plain, and writes it once.
constexpr const char* NO_OWL =
    "no owl: ZOL_OWL is not set; set it where the session or shell starts (ZOL_OWL=ID; in a Windows console, "
    "set ZOL_OWL=ID), or name the owl with --owl ID in each command";

int run_whoami(bool json) {
  auto owl = os::environment("ZOL_OWL");
  // An empty value counts as unset, so "ZOL_OWL=" takes the no-owl path below.
  if (owl && owl->empty()) owl.reset();
  if (!owl) {
    if (json) {
      nlohmann::ordered_json line;
      line["owl"] = nullptr;
      line["source"] = "none";
      line["hint"] = "set ZOL_OWL=ID, or give --owl ID";
      // The answer is printed, but there is no owl: the status says so.
      (void)os::write_out(output::json_line(line));
    }
    return fail(NO_OWL);
  }
  // Looked at as a sender would: a registration whose process is gone is
  // not heard, and its senders queue.
  const auto registration = registry::agent_registration(*owl, home::owlery_path());
  // The order matters: the pid is dereferenced only once both the registration and its pid are
  // known to exist. The listening branch below relies on this when it reads the pid unchecked.
  const bool listening = registration && registration->pid && post::is_process_alive(*registration->pid);
  // A failed count is kept apart from a count of zero, and ends the command before any report is
  // written.
  const auto waiting = spool::count_waiting(*owl);
  if (!waiting) {
    return fail("could not count the messages waiting for " + output::escape_controls(*owl, false) + ": " +
                waiting.error().message());
  }
  std::string text;
  if (json) {
    nlohmann::ordered_json line;
    line["owl"] = *owl;
    line["source"] = "ZOL_OWL";
    line["listening"] = listening;
    // Without a registration, address and pid are left out; with one that has no pid, pid is
    // present but null.
    if (registration) {
      line["address"] = registration->address;
      line["pid"] = registration->pid ? nlohmann::ordered_json(*registration->pid) : nlohmann::ordered_json();
    }
    line["waiting"] = *waiting;
    text = output::json_line(line);
  } else {
    const std::string shown = output::escape_controls(*owl, false);
    // The id alone on the first line, for $(zol whoami | head -n 1).
    text = shown + "\n(from ZOL_OWL)\n";
    if (listening) {
      text += "inbox: listening (pid " + std::to_string(*registration->pid) + ", " +
              output::escape_controls(registration->address, false) + ")\n";
    } else if (registration && registration->pid) {
      text += "inbox: not listening: registered by pid " + std::to_string(*registration->pid) +
              ", which is gone; senders queue for " + shown + "\n";
    } else {
      // Covers both no registration and a registration without a pid.
      text += "inbox: not listening: no zol mcp or zol listen runs as " + shown + "; senders queue for it\n";
    }
    text += "waiting: " + std::to_string(*waiting) + (*waiting == 1 ? " message\n" : " messages\n");
  }
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return OK;
}

}  // namespace

void add_whoami(CLI::App& root, Program& program) {
  // Shared because the parser writes the flag and the closure reads it after this function has
  // returned; a local bool would dangle.
  auto json = std::make_shared<bool>(false);
  CLI::App* whoami = root.add_subcommand(
      "whoami", "Show the owl this shell or session speaks as (ZOL_OWL), whether it listens, and what waits.");
  whoami->add_flag("--json", *json,
                   "One JSON object: owl, source (ZOL_OWL or none), listening, address and pid (when registered), "
                   "waiting");
  whoami->footer(
      "Prints the owl on the first line, '(from ZOL_OWL)' on the second, then whether its inbox listens (a\n"
      "zol mcp or zol listen that runs as it) and how many messages wait in its spool. With ZOL_OWL not set\n"
      "(or empty): exit 1 and what to do. Creates nothing.\n\n"
      "Examples:\n"
      "  zol whoami\n"
      "  ZOL_OWL=planner zol whoami --json");
  // program is captured by reference, so it must outlive parsing.
  whoami->callback([&program, json] { program.run = [json] { return run_whoami(*json); }; });
}

}  // namespace zol::cli
