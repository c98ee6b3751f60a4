// task_failures: tasks seen to end in failure, counted once each across scrapes, and when the
// newest failure the engine still holds happened and how it exited. The engine keeps each slot's
// last tasks (5 by default), so a failure shows in several task lists in a row: each task counts
// once, by its ID.

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/metrics/collector.h"

namespace brannock::metrics {
namespace {

// A task that ended in one of the states counted: failed, rejected, or (a service that is not a
// job) complete, which under restart condition "any" is a crash loop too.
struct Ended {
  std::string id;
  std::string serviceID;
  std::string state;
  std::optional<double> timestamp;
  std::int64_t exitCode = 0;
};

bool MayCount(std::string_view state) {
  return state == "failed" || state == "rejected" || state == "complete";
}

struct Families {
  baseMetrics failures =
      NewBaseMetrics("swarm_service_task_failures_total",
                     "Tasks of this service seen to end in failure since start, by state",
                     {"service_name", "state"}, prom::MetricType::kCounter);
  baseMetrics lastFailure = NewBaseMetrics(
      "swarm_service_last_task_failure_timestamp_seconds",
      "When the newest failed task of this service that the engine still holds ended",
      {"service_name"});
  baseMetrics lastExitCode =
      NewBaseMetrics("swarm_service_last_task_exit_code",
                     "Exit code of the newest failed task of this service", {"service_name"});
};

// What the collector keeps across scrapes, under its own lock. Lists are numbered when their
// scrape begins; an ID is forgotten only when a list numbered at or after the moment it was
// learned no longer holds it, and a list numbered before a forgetting cannot count that ID again.
// So however many scrapes run at once, and in whatever order their lists finish, a task counts
// once.
class Ledger {
 public:
  // The number of a list about to be asked for.
  std::uint64_t Open() {
    std::lock_guard lock(mu_);
    in_flight_.insert(next_);
    return next_++;
  }

  // The list numbered `list` will not be read (failed, abandoned) or has been.
  void Close(std::uint64_t list) {
    std::lock_guard lock(mu_);
    in_flight_.erase(in_flight_.find(list));
    if (in_flight_.empty()) {
      tombstones_.clear();
    } else {
      const std::uint64_t oldest = *in_flight_.begin();
      std::erase_if(tombstones_, [&](const auto& entry) { return entry.second <= oldest; });
    }
  }

  // Takes the ended tasks of a complete list numbered `list`: counts the new ones of the listed
  // services (by service ID and state), forgets those the engine no longer holds. The first
  // list read after start (and any asked for before it) records without counting, so that a
  // restart of brannock does not count old failures again.
  void Take(std::uint64_t list, std::span<const Ended> ended,
            const std::unordered_map<std::string_view, bool>& service_is_job) {
    std::lock_guard lock(mu_);
    const bool counting = baseline_.has_value() && list > *baseline_;
    if (!baseline_) baseline_ = list;
    std::unordered_set<std::string_view> held;
    for (const Ended& task : ended) {
      held.insert(task.id);
      if (seen_.contains(task.id)) continue;
      if (const auto gone = tombstones_.find(task.id); gone != tombstones_.end()) {
        if (list < gone->second) continue;  // older than its forgetting: no news
        tombstones_.erase(gone);
      }
      seen_.emplace(task.id, next_);
      const auto service = service_is_job.find(task.serviceID);
      if (!counting || service == service_is_job.end()) continue;
      if (task.state == "complete" && service->second) continue;  // a job's task that finished
      ++counts_[{task.serviceID, task.state}];
    }
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (list >= it->second && !held.contains(it->first)) {
        if (!in_flight_.empty() && *in_flight_.begin() < next_) tombstones_[it->first] = next_;
        it = seen_.erase(it);
      } else {
        ++it;
      }
    }
    // A service that is gone takes its counters with it.
    std::erase_if(counts_,
                  [&](const auto& entry) { return !service_is_job.contains(entry.first.first); });
  }

  // The counts of the service with ID `service_id`, by state.
  std::vector<std::pair<std::string, std::uint64_t>> CountsOf(const std::string& service_id) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto it = counts_.lower_bound({service_id, ""});
         it != counts_.end() && it->first.first == service_id; ++it) {
      out.emplace_back(it->first.second, it->second);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;                  // the number the next list gets
  std::multiset<std::uint64_t> in_flight_;  // numbers of lists asked for and not yet closed
  std::optional<std::uint64_t> baseline_;   // the first list read
  // Ended tasks the engine holds, by ID, with the number the next list had when each was learned.
  std::unordered_map<std::string, std::uint64_t> seen_;
  // IDs forgotten while older lists were in flight, with the number the next list had then.
  std::unordered_map<std::string, std::uint64_t> tombstones_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts_;  // (service ID, state)
};

class Scrape final : public CollectorScrape {
 public:
  Scrape(const Families& f, Ledger& ledger) : f_(f), ledger_(ledger), list_(ledger.Open()) {}
  ~Scrape() override { ledger_.Close(list_); }

  void Fold(const SwarmTask& task) override {
    if (!MayCount(task.state) || task.id.empty() || task.serviceID.empty()) return;
    ended_.push_back(
        {task.id, task.serviceID, task.state, EngineTime(task.timestamp), task.exitCode});
  }

  void Emit(prom::Sink& sink, const ScrapeLists& lists) override {
    std::unordered_map<std::string_view, bool> is_job;
    for (const SwarmService& service : lists.services) {
      is_job.emplace(HealthOf(service).id, IsJob(service.Mode()));
    }
    ledger_.Take(list_, ended_, is_job);
    const auto newest = LatestByService(is_job);
    for (const SwarmService& service : lists.services) {
      const std::string& id = HealthOf(service).id;
      for (const auto& [state, count] : ledger_.CountsOf(id)) {
        f_.failures.collect(sink, static_cast<double>(count), {service.name, state});
      }
      const std::string_view name[] = {service.name};
      if (const auto it = newest.find(id); it != newest.end()) {
        if (it->second.any) f_.lastFailure.collect(sink, *it->second.any->timestamp, name);
        if (it->second.failed) {
          f_.lastExitCode.collect(sink, static_cast<double>(it->second.failed->exitCode), name);
        }
      }
    }
  }

 private:
  struct Latest {
    const Ended* any = nullptr;     // the newest ended task with a time
    const Ended* failed = nullptr;  // the newest failed one: rejected tasks carry no exit code
  };

  std::unordered_map<std::string_view, Latest> LatestByService(
      const std::unordered_map<std::string_view, bool>& is_job) const {
    std::unordered_map<std::string_view, Latest> newest;
    auto later = [](const Ended* a, const Ended& b) {
      return a == nullptr || *b.timestamp > *a->timestamp;
    };
    for (const Ended& task : ended_) {
      const auto service = is_job.find(task.serviceID);
      if (service == is_job.end() || !task.timestamp) continue;
      if (task.state == "complete" && service->second) continue;
      auto& entry = newest[task.serviceID];
      if (later(entry.any, task)) entry.any = &task;
      if (task.state == "failed" && later(entry.failed, task)) entry.failed = &task;
    }
    return newest;
  }

  const Families& f_;
  Ledger& ledger_;
  const std::uint64_t list_;
  std::vector<Ended> ended_;
};

class TaskFailures final : public SwarmCollector {
 public:
  ListNeeds Needs() const override {
    using F = ServiceField;
    using T = TaskField;
    return {.serviceFields = {F::kID, F::kGlobal, F::kReplicatedJob, F::kGlobalJob},
            .taskFields = {T::kID, T::kServiceID, T::kState, T::kTimestamp, T::kExitCode}};
  }
  std::unique_ptr<CollectorScrape> Begin() const override {
    return std::make_unique<Scrape>(families_, ledger_);
  }

 private:
  Families families_;
  mutable Ledger ledger_;
};

}  // namespace

std::unique_ptr<SwarmCollector> NewTaskFailuresCollector(const CollectorOptions&) {
  return std::make_unique<TaskFailures>();
}

}  // namespace brannock::metrics
