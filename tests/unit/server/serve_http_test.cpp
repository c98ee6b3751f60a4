// Server::ServeHTTP, the handler of the metrics path: the chain, the scrape gate, the gather on
// the slot's thread and the reply from the connection's, and what a hang-up cancels. Each test
// runs the Server's io_contexts on threads of its own, as the program does.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/ratelimit_step.h"
#include "internal/server/server.h"
#include "pkg/prom/collector.h"
#include "pkg/prom/registry.h"
#include "pkg/ratelimit/ratelimit.h"
#include "server_probe.h"

namespace brannock::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Bound on every wait for something that should happen at once.
constexpr auto kPatience = 10s;

// A metric source that notes where each gather runs and, for the gathers it was asked to hold,
// waits until the test releases them or the gather is cancelled. Collects on any io thread.
class Source : public prom::Collector {
 public:
  struct Visit {
    const net::execution_context* context;             // of the thread the gather ran on
    bool cancelled = false;                            // a held gather's wait ended by cancellation
    std::chrono::steady_clock::time_point deadline{};  // the gather's
  };

  net::awaitable<void> Collect(prom::Sink& sink) override {
    const auto executor = co_await net::this_coro::executor;
    std::shared_ptr<Hold> hold;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = visits_.size();
      visits_.push_back({&net::query(executor, net::execution::context), false, sink.deadline()});
      if (holds_ > 0) {
        --holds_;
        hold = std::make_shared<Hold>(executor);
        held_.push_back(hold);
      }
    }
    cv_.notify_all();
    if (hold) {
      co_await hold->timer.async_wait(net::as_tuple(net::use_awaitable));
      std::lock_guard lock(mu_);
      visits_[index].cancelled = !hold->released;
    }
    sink.Put(prom::Metric{desc_, prom::MetricType::kGauge, {}, 1});
  }

  // The next `n` gathers wait for Release.
  void HoldNext(int n) {
    std::lock_guard lock(mu_);
    holds_ += n;
  }

  // Lets every held gather go on.
  void Release() {
    std::lock_guard lock(mu_);
    for (const auto& hold : held_) {
      hold->released = true;
      net::post(hold->timer.get_executor(), [hold] { hold->timer.cancel(); });
    }
    held_.clear();
  }

  // Waits until `n` gathers have started; false when they did not within kPatience.
  bool WaitForVisits(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return visits_.size() >= n; });
  }

  std::vector<Visit> visits() const {
    std::lock_guard lock(mu_);
    return visits_;
  }

 private:
  struct Hold {
    explicit Hold(const net::any_io_executor& executor)
        : timer(executor, net::steady_timer::time_point::max()) {}
    net::steady_timer timer;
    bool released = false;  // guarded by mu_
  };

  const std::shared_ptr<const prom::Desc> desc_ =
      *prom::NewDesc("test_gathered", "Set by every gather.", {});
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Visit> visits_;
  int holds_ = 0;
  std::vector<std::shared_ptr<Hold>> held_;
};

// One request of the metrics path, served by ServeHTTP on the first io thread (a connection's).
struct Scrape {
  http::Request request;
  http::Response response;
  net::cancellation_signal hang_up;        // emitted on the first io thread only
  std::promise<std::thread::id> finished;  // the thread ServeHTTP finished on
  std::future<std::thread::id> done = finished.get_future();

  bool Done() { return done.wait_for(kPatience) == std::future_status::ready; }
};

class ServeHttpTest : public ::testing::Test {
 protected:
  // A Server with `slots` scrape slots and two io threads, whatever the machine's cores.
  void Start(std::size_t slots) {
    // Before any thread logs, and back after they are gone: the default logger is not swapped
    // under a reader.
    previous_logger_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", log_);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(std::move(logger));
    server_ = NewServer("brannock", "1.0.0");
    ServerProbe::SetIoThreads(*server_, 2);
    ServerProbe::SetScrapeSlots(*server_, slots);
    ASSERT_TRUE(server_->promReg->Register(source_));
    iocs_ = ServerProbe::IoContexts(*server_);
    for (net::io_context* ioc : iocs_) {
      guards_.emplace_back(ioc->get_executor());
      threads_.emplace_back([ioc] { ioc->run(); });
    }
  }

  void TearDown() override {
    source_->Release();
    guards_.clear();
    for (net::io_context* ioc : iocs_) ioc->stop();
    for (std::thread& thread : threads_) thread.join();
    server_.reset();
    if (previous_logger_) spdlog::set_default_logger(previous_logger_);
  }

  static net::awaitable<void> Serve(Server& server, std::shared_ptr<Scrape> scrape) {
    co_await server.ServeHTTP(scrape->response, scrape->request);
  }

  std::shared_ptr<Scrape> StartScrape(http::HeaderList headers = {}) {
    auto scrape = std::make_shared<Scrape>();
    scrape->request = {.method = "GET",
                       .target = "/metrics",
                       .path = "/metrics",
                       .headers = std::move(headers),
                       .body = {}};
    net::co_spawn(*iocs_[0], Serve(*server_, scrape),
                  net::bind_cancellation_slot(scrape->hang_up.slot(), [scrape](std::exception_ptr) {
                    scrape->finished.set_value(std::this_thread::get_id());
                  }));
    return scrape;
  }

  // What the HTTP session does when the client hangs up: terminal cancellation, on the
  // connection's thread.
  void HangUp(const std::shared_ptr<Scrape>& scrape) {
    net::post(*iocs_[0], [scrape] { scrape->hang_up.emit(net::cancellation_type::terminal); });
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::shared_ptr<spdlog::logger> previous_logger_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Source> source_ = std::make_shared<Source>();
  std::vector<net::io_context*> iocs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

constexpr std::string_view kGathered =
    "# HELP test_gathered Set by every gather.\n# TYPE test_gathered gauge\ntest_gathered 1\n";

TEST_F(ServeHttpTest, GathersOnTheSlotsThreadAndAnswersOnTheConnections) {
  Start(2);
  source_->HoldNext(1);
  auto first = StartScrape();  // slot 0
  ASSERT_TRUE(source_->WaitForVisits(1));
  auto second = StartScrape();  // slot 1, while the first holds slot 0
  ASSERT_TRUE(second->Done());
  source_->Release();
  ASSERT_TRUE(first->Done());

  const auto visits = source_->visits();
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].context, iocs_[0]);
  EXPECT_EQ(visits[1].context, iocs_[1]);
  for (const auto& scrape : {first, second}) {
    EXPECT_EQ(scrape->done.get(), threads_[0].get_id());
    EXPECT_EQ(scrape->response.status, 200);
    EXPECT_EQ(scrape->response.body, kGathered);
  }
}

// The rate limit refuses a scrape at once, though every slot is taken and the scrape's deadline
// is far: the chain runs before the gate, and a refused scrape gathers nothing.
TEST_F(ServeHttpTest, TheRateLimitAnswersBeforeTheGate) {
  Start(1);
  auto limiter = ratelimit::NewRateLimiter(*iocs_[0], std::chrono::hours(1), 1);
  ASSERT_TRUE(limiter);
  server_->Use({Ratelimit(*limiter)});
  source_->HoldNext(1);
  auto first = StartScrape();
  ASSERT_TRUE(source_->WaitForVisits(1));

  auto refused = StartScrape({{"X-Prometheus-Scrape-Timeout-Seconds", "120"}});
  ASSERT_TRUE(refused->Done());
  EXPECT_EQ(refused->response.status, 429);
  EXPECT_EQ(refused->response.body, "rate limited");
  EXPECT_EQ(source_->visits().size(), 1u);

  source_->Release();
  ASSERT_TRUE(first->Done());
  EXPECT_EQ(first->response.status, 200);
}

TEST_F(ServeHttpTest, AScrapeWhoseDeadlinePassesInTheQueueGets503) {
  Start(1);
  source_->HoldNext(1);
  auto first = StartScrape();
  ASSERT_TRUE(source_->WaitForVisits(1));

  auto late = StartScrape({{"X-Prometheus-Scrape-Timeout-Seconds", "0.2"}});
  ASSERT_TRUE(late->Done());
  EXPECT_EQ(late->response.status, 503);
  EXPECT_EQ(late->response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(late->response.body, "Limit of concurrent requests reached (1), try again later.\n");
  const auto logged = log_->last_formatted();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "warning scrape refused: its deadline (200ms) passed while it waited for one of the 1 "
            "scrape slots\n");
  EXPECT_EQ(source_->visits().size(), 1u);

  source_->Release();
  ASSERT_TRUE(first->Done());
  EXPECT_EQ(first->response.status, 200);
}

// A scrape waiting for a slot leaves the queue without an answer and without taking a slot; the
// emission is posted after the scrape's start on the same thread, which the scrape leaves only
// once it waits in the gate.
TEST_F(ServeHttpTest, AHangUpInTheQueueLeavesIt) {
  Start(1);
  source_->HoldNext(1);
  auto first = StartScrape();
  ASSERT_TRUE(source_->WaitForVisits(1));
  auto gone = StartScrape();
  HangUp(gone);
  ASSERT_TRUE(gone->Done());
  EXPECT_EQ(gone->response.status, 200);  // untouched: nobody reads an answer
  EXPECT_EQ(gone->response.body, "");
  EXPECT_EQ(gone->response.Header("Content-Type"), "");

  source_->Release();
  ASSERT_TRUE(first->Done());
  auto next = StartScrape();  // the one slot is free again
  ASSERT_TRUE(next->Done());
  EXPECT_EQ(next->response.body, kGathered);
  EXPECT_EQ(source_->visits().size(), 2u);
}

// A hang-up reaches the gather on the slot's thread and ends its wait there.
TEST_F(ServeHttpTest, AHangUpCancelsTheGatherOnTheSlotsThread) {
  Start(2);
  source_->HoldNext(2);
  auto first = StartScrape();
  ASSERT_TRUE(source_->WaitForVisits(1));
  auto gone = StartScrape();
  ASSERT_TRUE(source_->WaitForVisits(2));
  HangUp(gone);
  ASSERT_TRUE(gone->Done());
  auto visits = source_->visits();
  EXPECT_EQ(visits[1].context, iocs_[1]);
  EXPECT_TRUE(visits[1].cancelled);

  source_->Release();
  ASSERT_TRUE(first->Done());
  visits = source_->visits();
  EXPECT_FALSE(visits[0].cancelled);
  EXPECT_EQ(first->response.body, kGathered);
}

// The gather (the engine requests with it) gives up a margin before the scraper does: half a
// second, or a quarter of a short timeout; without a timeout, before the ceiling of 120 s.
TEST_F(ServeHttpTest, TheGatherEndsAMarginBeforeTheScrapersTimeout) {
  Start(1);
  struct Case {
    const char* header;  // nullptr: not sent
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"10", 9'500ms}, {"4", 3'500ms}, {"1", 750ms}, {"0.2", 150ms}, {nullptr, 119'500ms}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    http::HeaderList headers;
    if (c.header != nullptr) headers.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", c.header);
    const auto before = std::chrono::steady_clock::now();
    auto scrape = StartScrape(std::move(headers));
    ASSERT_TRUE(scrape->Done());
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(scrape->response.status, 200);
    const auto deadline = source_->visits().at(i).deadline;
    EXPECT_GE(deadline, before + c.want) << (c.header ? c.header : "absent");
    EXPECT_LE(deadline, after + c.want) << (c.header ? c.header : "absent");
  }
}

}  // namespace
}  // namespace brannock::server
