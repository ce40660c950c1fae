// One message at a time across machines through zol relay, against a raw
// floor on nats.c that does the same publish with acknowledgement, fetch
// and acknowledgement, and against a local acknowledged send.
//
//   bench_relay URLS N HOME_A HOME_B
//
// URLS: the cluster's servers; HOME_A and HOME_B: two homes whose relays
// run (bench/relay.sh starts all of it). Each row: N messages, each sent
// once the one before came out at its reader, then N from 8 senders at
// once; per message the time from the send to the reader's next() (for the
// floor: from the publish to the fetched message's acknowledgement).

#include <nats/nats.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::int64_t now_ns() { return std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(); }

void report(const char* row, std::vector<std::int64_t> ns, std::int64_t total_ns) {
  std::ranges::sort(ns);
  const auto at = [&](double q) { return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))] / 1e3; };
  double mean = 0;
  for (const auto v : ns) mean += static_cast<double>(v);
  mean /= static_cast<double>(ns.size()) * 1e3;
  std::printf("%-28s n=%zu  p50 %8.1f us  p99 %8.1f us  mean %8.1f us  %8.0f msg/s\n", row, ns.size(), at(0.5),
              at(0.99), mean, static_cast<double>(ns.size()) * 1e9 / static_cast<double>(total_ns));
  std::fflush(stdout);
}

void check(natsStatus s, const char* what) {
  if (s == NATS_OK) return;
  std::fprintf(stderr, "%s: %s\n", what,
               nats_GetLastError(nullptr) ? nats_GetLastError(nullptr) : natsStatus_GetText(s));
  std::exit(1);
}

std::vector<std::string> split(const std::string& urls) {
  std::vector<std::string> servers;
  for (std::size_t at = 0; at <= urls.size();) {
    const auto comma = std::min(urls.find(',', at), urls.size());
    servers.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
  return servers;
}

// The floor: one stream of three replicas, one durable pull consumer, as
// the relay has. `senders` threads each publish with an id and wait for
// the cluster's ack, one message after another; one fetches in batches
// and acknowledges each message. One sender: each message is fetched and
// its acknowledgement waited for before the next is published.
void floor_row(const char* row, const std::string& urls, int n, int senders) {
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  check(natsOptions_Create(&options), "options");
  const auto servers = split(urls);
  std::vector<const char*> list;
  for (const auto& server : servers) list.push_back(server.c_str());
  check(natsOptions_SetServers(options, list.data(), static_cast<int>(list.size())), "servers");
  // The servers may still be starting.
  for (int tries = 0; natsConnection_Connect(&nc, options) != NATS_OK; ++tries) {
    if (tries > 300) check(NATS_NO_SERVER, "connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
  const char* subjects[] = {"bench.floor"};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = "BENCH_FLOOR";
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Replicas = 3;
  config.Retention = js_WorkQueuePolicy;
  config.Duplicates = 120LL * 1000000000;
  jsErrCode code{};
  jsStreamInfo* info = nullptr;
  // Until the cluster has elected its JetStream leader.
  for (int tries = 0;; ++tries) {
    const natsStatus s = js_AddStream(&info, js, &config, nullptr, &code);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(info);
      break;
    }
    if (tries > 300) check(s, "add the stream");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)js_PurgeStream(js, "BENCH_FLOOR", nullptr, &code);
  jsConsumerConfig consumer;
  jsConsumerConfig_Init(&consumer);
  consumer.Durable = "bench";
  consumer.AckPolicy = js_AckExplicit;
  jsConsumerInfo* cinfo = nullptr;
  if (js_AddConsumer(&cinfo, js, "BENCH_FLOOR", &consumer, nullptr, &code) == NATS_OK) jsConsumerInfo_Destroy(cinfo);
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = "BENCH_FLOOR";
  sub_options.Consumer = "bench";
  natsSubscription* sub = nullptr;
  check(js_PullSubscribe(&sub, js, "bench.floor", "bench", nullptr, &sub_options, &code), "subscribe");
  const auto publish = [js](int i) {
    const std::string body = std::to_string(now_ns());
    const std::string id = "floor-" + body + "-" + std::to_string(i);
    natsMsg* msg = nullptr;
    check(natsMsg_Create(&msg, "bench.floor", nullptr, body.data(), static_cast<int>(body.size())), "msg");
    check(natsMsgHeader_Set(msg, "Zol-Id", id.c_str()), "header");
    jsPubOptions pub;
    jsPubOptions_Init(&pub);
    pub.MsgId = id.c_str();
    jsPubAck* ack = nullptr;
    jsErrCode err{};
    check(js_PublishMsg(&ack, js, msg, &pub, &err), "publish");
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
  };
  // Each fetched message's time since its publish began, once acknowledged.
  const auto fetch = [sub](std::vector<std::int64_t>& ns, int want, bool wait_ack) {
    while (static_cast<int>(ns.size()) < want) {
      natsMsgList got{};
      jsErrCode err{};
      const natsStatus s =
          natsSubscription_Fetch(&got, sub, std::min(64, want - static_cast<int>(ns.size())), 5000, &err);
      if (s == NATS_TIMEOUT) continue;
      check(s, "fetch");
      for (int k = 0; k < got.Count; ++k) {
        check(wait_ack ? natsMsg_AckSync(got.Msgs[k], nullptr, &err) : natsMsg_Ack(got.Msgs[k], nullptr), "ack");
        ns.push_back(now_ns() - std::stoll(std::string(natsMsg_GetData(got.Msgs[k]),
                                                       static_cast<std::size_t>(natsMsg_GetDataLength(got.Msgs[k])))));
      }
      natsMsgList_Destroy(&got);
    }
  };
  std::vector<std::int64_t> ns;
  const std::int64_t start = now_ns();
  if (senders == 1) {
    for (int i = 0; i < n; ++i) {
      publish(i);
      fetch(ns, i + 1, true);
    }
  } else {
    std::vector<std::jthread> threads;
    for (int t = 0; t < senders; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < n; i += senders) publish(i);
      });
    fetch(ns, n, false);
  }
  report(row, ns, now_ns() - start);
  natsSubscription_Destroy(sub);
  (void)js_DeleteConsumer(js, "BENCH_FLOOR", "bench", nullptr, &code);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(options);
}

// A reader in its own process and home: each message's body is the time it
// was sent; what it writes back is how long it took to come out of next().
void reader(const char* home, const char* owl, int n, int to_parent, int from_parent) {
  setenv("ZOL_HOME", home, 1);
  auto inbox = zol::inbox::Inbox::open(owl);
  if (!inbox) {
    std::fprintf(stderr, "reader: %s\n", inbox.error().message().c_str());
    std::_Exit(1);
  }
  char ready = 'r';
  (void)!write(to_parent, &ready, 1);
  (void)!read(from_parent, &ready, 1);
  std::vector<std::string> leases;
  for (int i = 0; i < n; ++i) {
    auto next = inbox->next(std::chrono::seconds(30));
    if (!next || !*next) {
      std::fprintf(stderr, "reader: message %d did not come\n", i);
      std::_Exit(1);
    }
    const std::int64_t took = now_ns() - std::stoll((*next)->body);
    (void)!write(to_parent, &took, sizeof took);
    // In batches, as a reader under load would: one commit for many.
    leases.push_back((*next)->lease);
    if (leases.size() == 64 || i + 1 == n) {
      (void)zol::spool::ack_leases(owl, leases);
      leases.clear();
    }
  }
  (void)inbox->close();
  std::_Exit(0);
}

// `senders` threads each deliver one message after another (each waits for
// its acknowledgement); one sender waits for each to come out before the
// next.
void library_row(const char* row, const char* send_home, const char* read_home, const char* owl, int n, int senders) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) reader(read_home, owl, n, up[1], down[0]);
  char ready = 0;
  if (read(up[0], &ready, 1) != 1) std::exit(1);
  setenv("ZOL_HOME", send_home, 1);
  // Across machines: wait until the sender's relay stands in for the owl.
  if (std::string(send_home) != read_home) {
    const auto owlery = zol::home::owlery_path();
    for (int tries = 0;; ++tries) {
      const auto r = zol::registry::agent_registration(owl, owlery);
      if (r && zol::registry::held_by_relay(*r, owlery)) break;
      if (tries > 600) {
        std::fprintf(stderr, "the relay of %s never stood in for %s\n", send_home, owl);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  (void)!write(down[1], &ready, 1);
  const auto send = [owl](int i, const std::string& from) {
    const std::string body = std::to_string(now_ns());
    const auto delivered = zol::post::deliver(owl, zol::Outgoing{from, body});
    if (!delivered || *delivered != zol::post::Delivery::Acknowledged) {
      std::fprintf(stderr, "message %d was not delivered live\n", i);
      std::exit(1);
    }
  };
  const auto came_out = [&up] {
    std::int64_t took = 0;
    if (read(up[0], &took, sizeof took) != sizeof took) std::exit(1);
    return took;
  };
  std::vector<std::int64_t> ns;
  const std::int64_t start = now_ns();
  if (senders == 1) {
    for (int i = 0; i < n; ++i) {
      send(i, "bench");
      ns.push_back(came_out());
    }
  } else {
    std::vector<std::jthread> threads;
    for (int t = 0; t < senders; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < n; i += senders) send(i, "bench-" + std::to_string(t));
      });
    for (int i = 0; i < n; ++i) ns.push_back(came_out());
  }
  report(row, ns, now_ns() - start);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_relay URLS N HOME_A HOME_B\n");
    return 2;
  }
  const std::string urls = argv[1];
  const int n = std::atoi(argv[2]);
  floor_row("raw nats.c floor", urls, n, 1);
  library_row("zol relay, send to next()", argv[3], argv[4], "bench-far", n, 1);
  library_row("local acknowledged send", argv[3], argv[3], "bench-near", n, 1);
  floor_row("raw floor, 8 senders", urls, n, 8);
  library_row("zol relay, 8 senders", argv[3], argv[4], "bench-far", n, 8);
  library_row("local, 8 senders", argv[3], argv[3], "bench-near", n, 8);
  return 0;
}
