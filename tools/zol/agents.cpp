#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"
#include "relay_view.hpp"

namespace zol::cli {
namespace {

struct AgentsArgs {
  bool json = false;
  bool prune = false;
  bool waiting = false;
};

// A row without a pid names no process that could be running.
bool alive(const registry::Agent& agent) { return agent.pid && post::is_process_alive(*agent.pid); }

output::Agent row_of(const registry::Agent& agent, const RelayView& relay) {
  return {agent.id, agent.address, agent.pid, agent.started, alive(agent), relay.machine_of(agent)};
}

std::string shown(const registry::Agent& agent, const RelayView& relay, bool json) {
  return json ? output::agent_json(row_of(agent, relay)) : output::agent_line(row_of(agent, relay));
}

std::string name_of(const std::filesystem::path& path) { return output::path_text(path.filename()); }

int run_waiting(const std::filesystem::path& owlery, bool json) {
  std::error_code ignored;
  // No owlery: no owl has anything waiting, and nothing is made.
  if (!std::filesystem::exists(owlery, ignored)) return OK;
  std::error_code error;
  const auto ids = perch_ids(owlery, error);
  if (error) return fail("could not list the perches in " + output::path_text(owlery) + ": " + error.message());
  std::vector<output::Waiting> owls;
  for (const auto& id : ids) {
    const auto count = spool::count_waiting(id);
    if (!count)
      return fail("could not count the messages waiting for " + shown_id(id) + ": " + count.error().message());
    if (*count > 0) owls.push_back({id, *count});
  }
  std::string text;
  if (json) {
    for (const auto& owl : owls) text += output::waiting_json(owl);
  } else if (!owls.empty()) {
    text = output::waiting_table(owls);
  }
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return OK;
}

bool same_registration(const registry::Agent& a, const registry::Agent& b) {
  return a.id == b.id && a.address == b.address && a.pid == b.pid;
}

int run_agents(const AgentsArgs& args) {
  // A listing must not create a home or an owlery where there is none.
  const std::filesystem::path owlery = home::owlery_path();
  if (args.waiting) return run_waiting(owlery, args.json);
  const auto agents = registry::list_agents(owlery);
  if (!agents)
    return fail("could not read the registry in " + output::path_text(owlery) + ": " + agents.error().message());
  // The relay's directory, read once for every row.
  const RelayView relay;
  if (!args.prune) {
    std::string text;
    if (args.json) {
      for (const auto& agent : *agents) text += shown(agent, relay, true);
    } else if (!agents->empty()) {
      std::vector<output::Agent> rows;
      for (const auto& agent : *agents) rows.push_back(row_of(agent, relay));
      text = output::agent_table(rows);
    }
    if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
    return OK;
  }

  std::vector<registry::Agent> gone;
  for (const auto& agent : *agents) {
    // Without a pid the delete could not check that the row is still the
    // one that was read; such a row is left for delete by hand.
    if (!agent.pid || alive(agent)) continue;
    if (auto deleted = registry::delete_agent_if(agent.id, agent.address, *agent.pid, owlery); !deleted) {
      return fail("could not prune " + shown_id(agent.id) + " from the registry: " + deleted.error().message());
    }
    gone.push_back(agent);
  }
  if (gone.empty()) return OK;
  // Report only what is really no longer there: a row whose bytes the
  // delete could not match (an address stored as a blob) stays.
  const auto after = registry::list_agents(owlery);
  if (!after)
    return fail("could not read the registry in " + output::path_text(owlery) + ": " + after.error().message());
  std::string text;
  for (const auto& agent : gone) {
    const bool still_there =
        std::ranges::any_of(*after, [&](const auto& row) { return same_registration(row, agent); });
    if (!still_there) text += args.json ? shown(agent, relay, true) : "pruned " + shown(agent, relay, false);
  }
  // The rows are gone whether or not the list of them was printed.
  if (auto written = os::write_out(text); !written) {
    (void)fail(write_failed(written.error()) + " (the rows were pruned)");
    return DONE_NOT_PRINTED;
  }
  return OK;
}

}  // namespace

// The ids of the perches in the owlery: each folder in it (not the
// registry and other dot files), and each one in a perch's nested folder.
std::vector<std::string> perch_ids(const std::filesystem::path& owlery, std::error_code& error) {
  namespace fs = std::filesystem;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(owlery, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_directory(ignored) || name_of(it->path()).starts_with('.')) continue;
    ids.push_back(name_of(it->path()));
    const fs::path nested = it->path() / "nested";
    if (!fs::is_directory(nested, ignored)) continue;
    for (fs::directory_iterator sub(nested, ignored), stop; !ignored && sub != stop; sub.increment(ignored)) {
      if (sub->is_directory(ignored)) ids.push_back(name_of(sub->path()));
    }
  }
  std::ranges::sort(ids);
  return ids;
}

void add_agents(CLI::App& root, Program& program) {
  auto args = std::make_shared<AgentsArgs>();
  CLI::App* agents = root.add_subcommand("agents", "List the owls in the registry and whether their processes run.");
  agents->add_flag("--json", args->json,
                   "One JSON object a line: id, address, pid (null when none), started, alive; bytes that are not "
                   "UTF-8 become U+FFFD");
  auto* prune = agents->add_flag("--prune", args->prune,
                                 "Delete the rows whose process is gone (each only while it still holds the address "
                                 "and pid read) and print those rows instead of the list");
  agents
      ->add_flag("--waiting", args->waiting,
                 "List the owls that have messages waiting in their spools, with how many (JSON: id, waiting), "
                 "instead of the registry")
      ->excludes(prune);
  agents->footer(
      "Columns: OWL, ADDRESS, PID ('-' when none), STARTED, PROCESS (alive or gone), under a header; nothing when\n"
      "no owl is registered. A row without a pid is shown as gone and is kept by --prune. Reads the registry in\n"
      "{home}/owlery and creates nothing.\n\n"
      "Examples:\n"
      "  zol agents\n"
      "  zol agents --json | jq -r 'select(.alive) | .id'\n"
      "  zol agents --prune\n"
      "  zol agents --waiting");
  agents->callback([&program, args] { program.run = [args] { return run_agents(*args); }; });
}

}  // namespace zol::cli
