// nodes: every node of the swarm: what it is, its availability and state, a manager's
// reachability and leadership, and its resources.

#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

// These three lists fix which series each node shows even at 0, and the order they are emitted in.
// A value the engine reports outside its list still appears, through CollectOneOf, but only while
// it is current.
constexpr std::string_view kAvailabilities[] = {"active", "pause", "drain"};
constexpr std::string_view kNodeStates[] = {"unknown", "down", "ready", "disconnected"};
constexpr std::string_view kReachabilities[] = {"unknown", "unreachable", "reachable"};

// Label names here and the values passed in Emit pair up by position. A differing count throws,
// but two swapped values would pass unnoticed, so change both places together.
struct Families {
  baseMetrics info =
      NewBaseMetrics("swarm_node_info", "Information about each node",
                     {"node_id", "hostname", "role", "engine_version", "os", "architecture"});
  baseMetrics availability =
      NewBaseMetrics("swarm_node_availability", "Availability of this node, 1 for the current one",
                     {"node_id", "hostname", "availability"});
  baseMetrics state =
      NewBaseMetrics("swarm_node_state", "State of this node, 1 for the current one",
                     {"node_id", "hostname", "state"});
  baseMetrics reachability = NewBaseMetrics("swarm_node_manager_reachability",
                                            "Reachability of this manager, 1 for the current one",
                                            {"node_id", "hostname", "reachability"});
  baseMetrics leader = NewBaseMetrics("swarm_node_leader", "Whether this manager leads the swarm",
                                      {"node_id", "hostname"});
  baseMetrics cpus =
      NewBaseMetrics("swarm_node_cpus", "CPUs of this node", {"node_id", "hostname"});
  baseMetrics memory = NewBaseMetrics("swarm_node_memory_bytes", "Memory of this node in bytes",
                                      {"node_id", "hostname"});
};

// Holds a reference to the families owned by the FamiliesCollector that began it, so that
// collector must outlive the scrape.
class Scrape final : public CollectorScrape {
 public:
  explicit Scrape(const Families& f) : f_(f) {}

  // Kept until Emit: a list that fails part way shows no node at all.
  void Fold(const SwarmNode& node) override { nodes_.push_back(node); }

  void Emit(prom::Sink& sink, const ScrapeLists&) override {
    for (const SwarmNode& node : nodes_) {
      f_.info.collect(
          sink, 1,
          {node.id, node.hostname, node.role, node.engineVersion, node.os, node.architecture});
      // The two labels shared by the families below; CollectOneOf appends the state value as the
      // third. The views point into `node`, which stays in nodes_ throughout the loop.
      const std::string_view place[] = {node.id, node.hostname};
      CollectOneOf(sink, f_.availability, place, kAvailabilities, node.availability);
      CollectOneOf(sink, f_.state, place, kNodeStates, node.state);
      // Only managers have this part, so a worker gets no reachability or leader series at all,
      // rather than a 0 that would read as a manager not leading.
      if (node.manager) {
        CollectOneOf(sink, f_.reachability, place, kReachabilities, node.manager->reachability);
        f_.leader.collect(sink, node.manager->leader ? 1 : 0, place);
      }
      // Converts billionths of a CPU to CPUs: 2500000000 becomes 2.5.
      f_.cpus.collect(sink, static_cast<double>(node.nanoCPUs) / 1e9, place);
      f_.memory.collect(sink, static_cast<double>(node.memoryBytes), place);
    }
  }

 private:
  const Families& f_;
  std::vector<SwarmNode> nodes_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewNodesCollector(const CollectorOptions&) {
  // Naming only the node list makes Emit depend on that list alone, so a failed service or task
  // list does not hide the nodes.
  return std::make_unique<FamiliesCollector<Families, Scrape>>(ListNeeds{.nodes = true});
}

}  // namespace brannock::metrics
