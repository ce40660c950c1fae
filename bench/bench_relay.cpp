// One message at a time across machines through zol relay, against a raw
// floor on nats.c that does the same publish with acknowledgement, fetch
// and acknowledgement, and against a local acknowledged send.
//
//   bench_relay URLS N HOME_A HOME_B
//
// URLS: the cluster's servers; HOME_A and HOME_B: two homes whose relays
// run (bench/relay.sh starts all of it). Each row: N messages, each sent
// once the one before came out at its reader; per message the time from
// the send to the reader's next() (for the floor: from the publish to the
// fetched message's acknowledgement).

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

// The floor: one stream of three replicas, one durable pull consumer, as
// the relay has; publish with an id and wait for the cluster's ack, fetch
// the message, acknowledge it and wait for that too.
void floor_row(const std::string& urls, int n) {
  natsOptions* options = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  check(natsOptions_Create(&options), "options");
  std::vector<std::string> servers;
  for (std::size_t at = 0; at <= urls.size();) {
    const auto comma = std::min(urls.find(',', at), urls.size());
    servers.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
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
  std::vector<std::int64_t> ns;
  const std::int64_t start = now_ns();
  for (int i = 0; i < n; ++i) {
    const std::int64_t t0 = now_ns();
    const std::string body = "floor " + std::to_string(i);
    const std::string id = "floor-" + std::to_string(t0);
    natsMsg* msg = nullptr;
    check(natsMsg_Create(&msg, "bench.floor", nullptr, body.data(), static_cast<int>(body.size())), "msg");
    check(natsMsgHeader_Set(msg, "Zol-Id", id.c_str()), "header");
    jsPubOptions pub;
    jsPubOptions_Init(&pub);
    pub.MsgId = id.c_str();
    jsPubAck* ack = nullptr;
    check(js_PublishMsg(&ack, js, msg, &pub, &code), "publish");
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    natsMsgList list{};
    check(natsSubscription_Fetch(&list, sub, 1, 5000, &code), "fetch");
    for (int k = 0; k < list.Count; ++k) check(natsMsg_AckSync(list.Msgs[k], nullptr, &code), "ack");
    natsMsgList_Destroy(&list);
    ns.push_back(now_ns() - t0);
  }
  report("raw nats.c floor", ns, now_ns() - start);
  natsSubscription_Destroy(sub);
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
  for (int i = 0; i < n; ++i) {
    auto next = inbox->next(std::chrono::seconds(30));
    if (!next || !*next) {
      std::fprintf(stderr, "reader: message %d did not come\n", i);
      std::_Exit(1);
    }
    const std::int64_t took = now_ns() - std::stoll((*next)->body);
    const std::string lease = (*next)->lease;
    (void)zol::spool::ack_leases(owl, std::vector<std::string>{lease});
    (void)!write(to_parent, &took, sizeof took);
  }
  (void)inbox->close();
  std::_Exit(0);
}

void library_row(const char* row, const char* send_home, const char* read_home, const char* owl, int n) {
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
  std::vector<std::int64_t> ns;
  const std::int64_t start = now_ns();
  for (int i = 0; i < n; ++i) {
    const std::string body = std::to_string(now_ns());
    const auto delivered = zol::post::deliver(owl, zol::Outgoing{"bench", body});
    if (!delivered || *delivered != zol::post::Delivery::Acknowledged) {
      std::fprintf(stderr, "message %d was not delivered live\n", i);
      std::exit(1);
    }
    std::int64_t took = 0;
    if (read(up[0], &took, sizeof took) != sizeof took) std::exit(1);
    ns.push_back(took);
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
  floor_row(urls, n);
  library_row("zol relay, send to next()", argv[3], argv[4], "bench-far", n);
  library_row("local acknowledged send", argv[3], argv[3], "bench-near", n);
  return 0;
}
