#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <zol/home.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli {
namespace {

struct AgentsArgs {
  bool json = false;
  bool prune = false;
};

// A row without a pid names no process that could be running.
bool alive(const registry::Agent& agent) { return agent.pid && post::is_process_alive(*agent.pid); }

std::string shown(const registry::Agent& agent, bool json) {
  const output::Agent row{agent.id, agent.address, agent.pid, agent.started, alive(agent)};
  return json ? output::agent_json(row) : output::agent_line(row);
}

bool same_registration(const registry::Agent& a, const registry::Agent& b) {
  return a.id == b.id && a.address == b.address && a.pid == b.pid;
}

int run_agents(const AgentsArgs& args) {
  // A listing must not create a home or an owlery where there is none.
  const std::filesystem::path owlery = home::owlery_path();
  const auto agents = registry::list_agents(owlery);
  if (!agents)
    return fail("could not read the registry in " + output::path_text(owlery) + ": " + agents.error().message());
  if (!args.prune) {
    std::string text;
    for (const auto& agent : *agents) text += shown(agent, args.json);
    if (!os::write_out(text)) return fail("could not write to standard output");
    return OK;
  }

  std::vector<registry::Agent> gone;
  for (const auto& agent : *agents) {
    // Without a pid the delete could not check that the row is still the
    // one that was read; such a row is left for delete by hand.
    if (!agent.pid || alive(agent)) continue;
    if (auto deleted = registry::delete_agent_if(agent.id, agent.address, *agent.pid, owlery); !deleted) {
      return fail("could not prune " + agent.id + " from the registry: " + deleted.error().message());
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
    if (!still_there) text += args.json ? shown(agent, true) : "pruned " + shown(agent, false);
  }
  if (!os::write_out(text)) return fail("could not write to standard output");
  return OK;
}

}  // namespace

void add_agents(CLI::App& root, Program& program) {
  auto args = std::make_shared<AgentsArgs>();
  CLI::App* agents = root.add_subcommand("agents", "List the owls in the registry and whether their processes run.");
  agents->add_flag("--json", args->json,
                   "One JSON object a line: id, address, pid (null when none), started, alive; bytes that are not "
                   "UTF-8 become U+FFFD");
  agents->add_flag("--prune", args->prune,
                   "Delete the rows whose process is gone (each only while it still holds the address and pid "
                   "read) and print those rows instead of the list");
  agents->footer(
      "Columns: id, address, pid ('-' when none), started, alive or gone. A row without a pid is shown as gone and\n"
      "is kept by --prune. Reads the registry in {home}/owlery and creates nothing.\n\n"
      "Examples:\n"
      "  zol agents\n"
      "  zol agents --json | jq -r 'select(.alive) | .id'\n"
      "  zol agents --prune");
  agents->callback([&program, args] { program.run = [args] { return run_agents(*args); }; });
}

}  // namespace zol::cli
