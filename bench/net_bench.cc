/*
 * Drives load at a korvane server process and at Redis, PostgreSQL and etcd peers, from threads
 * here or through external load tools, and reduces a run to a Figure of rate, latency quantiles
 * and errors. Korvane::Start launches the server and learns its addresses and token, Wire::Dial
 * then opens connections for the loaders and writers, and the row printers set our Figure beside
 * the peer's. Latencies are kept in nanoseconds and reported in microseconds. Failures of our own
 * rows gather in one process-wide counter, which FinishRun reads when it stops the server and
 * decides the result.
 */
#include "bench/net_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/etcd_peer.h"
#include "bench/redis_peer.h"
#include "platform/testutil/log_attr.h"

#ifdef KORVANE_HAVE_PQ
#include "platform/testutil/postgres.h"
#endif

namespace korvane::bench::net {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Monotonic time is shared by all processes of one machine. A writer can therefore store this
// value in a record and a reader elsewhere on the machine can subtract it to get the delivery
// time; it means nothing on another host.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Smoke caps are applied after parsing, then the record count is rounded down to a multiple of 100
// with 100 as the least: 2050 becomes 2000 and 99 becomes 100.
bool ParseOptions(int argc, char** argv, Options& o) {
  const char* usage =
      " [--smoke] [--only ROW,...] [--korvane PATH] [--board N] [--followers N] [--idle N]"
      " [--rate N]";
  // The callback returns how many arguments it used: 1 for a bare flag, 2 for an option with its
  // value, 0 when the option is unknown or its value is missing.
  bool ok = ::bench::ParseRecordBenchArgs(argc, argv, o.base, usage,
                                          [&](const std::string& a, const char* next) -> int {
                                            if (a == "--smoke") {
                                              o.smoke = true;
                                              return 1;
                                            }
                                            // The options below take a value. --smoke is tested
                                            // before this check so that it may stand last on the
                                            // command line.
                                            if (next == nullptr) return 0;
                                            if (a == "--only") {
                                              o.only = next;
                                            } else if (a == "--korvane") {
                                              o.korvane = next;
                                            } else if (a == "--board") {
                                              o.board = static_cast<uint32_t>(std::atoll(next));
                                            } else if (a == "--followers") {
                                              o.followers = std::atoi(next);
                                            } else if (a == "--idle") {
                                              o.idle = std::atoi(next);
                                            } else if (a == "--rate") {
                                              o.rate = std::atof(next);
                                            } else {
                                              return 0;
                                            }
                                            return 2;
                                          });
  if (!ok) return false;
  if (o.smoke) {
    // Every row once with counts that exercise its code, not its figures.
    o.base.secs = std::min(o.base.secs, 0.5);
    // Taking the minimum leaves a smaller count from the command line as it was given.
    o.base.records = std::min<uint32_t>(o.base.records, 2000);
    o.board = std::min<uint32_t>(o.board, 5000);
    o.followers = std::min(o.followers, 4);
    o.idle = std::min(o.idle, 40);
    o.rate = std::min(o.rate, 200.0);
  }
  // Player numbers are spread over 100 ranges by the batched writes.
  o.base.records = std::max<uint32_t>(o.base.records / 100 * 100, 100);
  if (o.korvane.empty()) o.korvane = DefaultKorvane();
  return true;
}

// Matches whole names in a comma-separated list, and an empty list selects every row. Blanks are
// not trimmed, so in "a, b" the second name is " b" and does not match "b".
bool Wants(const Options& o, std::string_view row) {
  if (o.only.empty()) return true;
  std::string_view s = o.only;
  while (!s.empty()) {
    size_t comma = s.find(',');
    // With no comma left, find gives npos and substr takes the whole rest, so the last name needs
    // no separate case.
    if (s.substr(0, comma) == row) return true;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A thread hands over its samples in one batch when it is done, so the lock costs nothing while
// calls are being timed.
void Latencies::Add(std::vector<int64_t>&& v) {
  std::lock_guard g(mu_);
  all_.insert(all_.end(), v.begin(), v.end());
  // Appending breaks the order, so the next quantile has to sort again.
  sorted_ = false;
}

size_t Latencies::Count() {
  std::lock_guard g(mu_);
  return all_.size();
}

// Sorts on the first request after an Add and reuses the order for later ones. The result is an
// existing sample, not an interpolation; with no samples it is 0, which the row printers treat as
// no latency measured.
double Latencies::QuantileUs(double q) {
  std::lock_guard g(mu_);
  if (all_.empty()) return 0;
  if (!sorted_) std::sort(all_.begin(), all_.end());
  sorted_ = true;
  // For 200 samples and q 0.99 the index is 198, the second largest. The clamp keeps q = 1 inside
  // the vector.
  size_t at = std::min(all_.size() - 1, static_cast<size_t>(q * static_cast<double>(all_.size())));
  return static_cast<double>(all_[at]) / 1000.0;
}

// Closed-loop load: each of n threads calls fn(thread, i) back to back until the time is up, max
// calls are made or fn returns false. A failed call ends its thread, so errors is at most n, and
// it adds neither to the rate nor to the latencies. fn runs concurrently and must keep its state
// per thread or locked.
Figure TimedLoad(int n, double secs, int64_t max, const std::function<bool(int, int64_t)>& fn) {
  Latencies lat;
  std::atomic<int64_t> calls{0}, errors{0};
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> ts;
  for (int t = 0; t < n; t++) {
    ts.emplace_back([&, t] {
      std::vector<int64_t> mine;
      mine.reserve(4096);
      // The deadline is tested before a call, so a call under way may run past it. That is why the
      // rate below divides by the time really elapsed and not by secs.
      for (int64_t i = 0; i < max && Clock::now() < deadline; i++) {
        int64_t s = NowNs();
        if (!fn(t, i)) {
          errors++;
          break;
        }
        mine.push_back(NowNs() - s);
      }
      // The size must be read before the vector is moved away on the next line.
      calls += static_cast<int64_t>(mine.size());
      lat.Add(std::move(mine));
    });
  }
  for (auto& t : ts) t.join();
  Figure f;
  f.ran = true;
  f.rate = static_cast<double>(calls.load()) /
           std::chrono::duration<double>(Clock::now() - start).count();
  f.p50_us = lat.QuantileUs(0.5);
  f.p99_us = lat.QuantileUs(0.99);
  f.errors = errors;
  return f;
}

// Open-loop load: call i is due i / rate seconds after the start, however long earlier calls took.
// At rate 200 for 0.5 s there are 100 calls, 5 ms apart. The rate must be above zero, because the
// due time divides by it.
int64_t Paced(double rate, double secs, int n, const std::function<void(int, int64_t)>& fn) {
  std::atomic<int64_t> next{0};
  const int64_t total = std::max<int64_t>(1, static_cast<int64_t>(rate * secs));
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < n; t++) {
    ts.emplace_back([&, t] {
      for (;;) {
        // The threads draw from one counter, so a slow call delays its own thread while the others
        // take the following slots.
        int64_t i = next++;
        if (i >= total) return;
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(i) / rate));
        // A writer that fell far behind stops instead of bursting past the bound.
        if (Clock::now() > due + std::chrono::seconds(2)) return;
        std::this_thread::sleep_until(due);
        fn(t, i);
      }
    });
  }
  for (auto& t : ts) t.join();
  // A thread leaves the loop by drawing a number past the end, so four threads that finish 100
  // calls leave the counter at 104; the minimum removes that excess.
  return std::min(next.load(), total);
}

void Title(const std::string& title) {
  std::printf("\n== %s (load average %s)\n", title.c_str(), LoadAverage().c_str());
  std::fflush(stdout);
}

namespace {

// Counts rows, not calls: a row with many failed calls adds one.
std::atomic<int> own_failures{0};

// A row that never ran counts as a failure too. Peer figures are not passed here, so a missing or
// failing peer leaves the run's result alone.
void CountOwn(const Figure& ours) {
  if (!ours.ran || ours.errors > 0) own_failures++;
}

std::string Lat(const Figure& f) {
  // A p99 of zero means that no samples were taken, so the row shows its rate alone.
  if (f.p99_us <= 0) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, " (p50 %.0f us, p99 %.0f us)", f.p50_us, f.p99_us);
  return buf;
}

std::string Errors(const Figure& f) {
  return f.errors > 0 ? " [" + std::to_string(f.errors) + " failed]" : "";
}

}  // namespace

void ThroughputRow(const std::string& what, const Figure& ours, const std::string& peer_name,
                   const Figure& peer, const char* unit, double goal) {
  CountOwn(ours);
  std::printf("%s\n  ours %10.0f %s%s%s\n", what.c_str(), ours.rate, unit, Lat(ours).c_str(),
              Errors(ours).c_str());
  // The test on the rate also keeps the division below from dividing by zero.
  if (peer.ran && peer.rate > 0) {
    double ratio = ours.rate / peer.rate;
    std::printf("  %-4s %10.0f %s%s%s\n  ratio %.2f, goal >= %.2f: %s\n", peer_name.c_str(),
                peer.rate, unit, Lat(peer).c_str(), Errors(peer).c_str(), ratio, goal,
                ratio >= goal ? "met" : "MISSED");
  } else {
    std::printf("  (%s did not run)\n", peer_name.c_str());
  }
  std::fflush(stdout);
}

// The ratio is our p99 over the peer's, so here the goal is an upper bound: 800 us against 1000 us
// gives 0.80 and meets a goal of 1.0. As with throughput, a miss is only printed.
void LatencyRow(const std::string& what, const Figure& ours, const std::string& peer_name,
                const Figure& peer, double goal) {
  CountOwn(ours);
  std::printf("%s\n  ours p50 %8.0f us, p99 %8.0f us, %.0f deliveries/s after %lld writes%s\n",
              what.c_str(), ours.p50_us, ours.p99_us, ours.rate,
              static_cast<long long>(ours.writes), Errors(ours).c_str());
  if (peer.ran && peer.p99_us > 0) {
    double ratio = ours.p99_us / peer.p99_us;
    std::printf(
        "  %-5s p50 %8.0f us, p99 %8.0f us, %.0f deliveries/s after %lld writes%s\n  p99 ratio "
        "%.2f, goal <= %.2f: %s\n",
        peer_name.c_str(), peer.p50_us, peer.p99_us, peer.rate, static_cast<long long>(peer.writes),
        Errors(peer).c_str(), ratio, goal, ratio <= goal ? "met" : "MISSED");
  } else {
    std::printf("  (%s did not run)\n", peer_name.c_str());
  }
  std::fflush(stdout);
}

int OwnFailures() { return own_failures.load(); }

// The server is stopped even when rows have failed, so one run can report both problems.
bool FinishRun(Korvane& k, const std::string& dir) {
  bool ok = true;
  if (OwnFailures() > 0) {
    std::fprintf(stderr, "%d rows of ours failed\n", OwnFailures());
    ok = false;
  }
  if (!k.Stop()) {
    // The printed path expects Start to have been given dir + "/korvane" as its directory, since
    // Start puts korvane.log directly in the directory it gets.
    std::fprintf(stderr, "korvane did not stop cleanly (see %s/korvane/korvane.log)\n",
                 dir.c_str());
    ok = false;
  }
  return ok;
}

void Note(const std::string& text) {
  std::printf("  note: %s\n", text.c_str());
  std::fflush(stdout);
}

// --- The server program ---

std::string DefaultKorvane() { return KORVANE_PROGRAM; }

namespace {

// A file that cannot be opened reads as an empty string. Start depends on this while it polls for
// a log that the child may not have created yet.
std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

using platform::testutil::Attr;

}  // namespace

// Port 0 in the configuration lets the system pick free ports, so the real addresses have to be
// read back from the log once the server reports that it is ready. Returns null when the program
// ends early or when an address or the token is missing.
std::unique_ptr<Korvane> Korvane::Start(const std::string& binary, const std::string& dir) {
  fs::create_directories(dir);
  const std::string config = dir + "/korvane.yaml";
  const std::string log = dir + "/korvane.log";
  // The temporary stream is closed at the end of this statement, so the configuration is written
  // out before the child starts.
  std::ofstream(config) << "listen: 127.0.0.1:0\n"
                        << "wire_listen: 127.0.0.1:0\n"
                        << "data_dir: " << dir << "/data\n"
                        << "http:\n  listen: 127.0.0.1:0\n";
  auto k = std::make_unique<Korvane>();
  k->pid = fork();
  // The child leaves through _exit, which skips the exit handlers and stdio buffers copied from
  // the parent; a plain exit could print the parent's buffered text a second time. Code 126 means
  // the log could not be opened, 127 that the program could not be run.
  if (k->pid == 0) {
    FILE* out = std::fopen(log.c_str(), "w");
    if (out == nullptr) _exit(126);
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
    execl(binary.c_str(), binary.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string ready;
  // 2400 rounds of 50 ms allow about two minutes for the start.
  for (int i = 0; i < 2400 && ready.empty(); i++) {
    std::string text = ReadFile(log);
    size_t at = text.find("korvane is ready");
    // The message counts only once its newline is there, because the log may be read while the
    // line is half written.
    size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      size_t begin = text.rfind('\n', at);
      ready = text.substr(begin == std::string::npos ? 0 : begin + 1, end);
      break;
    }
    // Notices a child that died, so a bad start does not use up the whole wait. This call has
    // reaped the process, so the pid is cleared and Stop cannot signal a number the system may
    // have reused.
    if (waitpid(k->pid, nullptr, WNOHANG) == k->pid) {
      std::fprintf(stderr, "korvane ended before it was ready:\n%s\n", text.c_str());
      k->pid = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  k->grpc = Attr(ready, "listen");
  k->wire = Attr(ready, "wire");
  k->http = Attr(ready, "http");
  k->token = ReadFile(dir + "/data/initial-admin-token");
  // The token goes into headers and the wire greeting as it stands, so the line ending of the file
  // must not remain.
  while (!k->token.empty() && (k->token.back() == '\n' || k->token.back() == '\r')) {
    k->token.pop_back();
  }
  // A wait that ran out also arrives here, with ready still empty and thus no addresses.
  if (k->grpc.empty() || k->wire.empty() || k->http.empty() || k->token.empty()) {
    std::fprintf(stderr, "korvane did not get ready (see %s)\n", log.c_str());
    return nullptr;
  }
  k->http_port = std::atoi(k->http.substr(k->http.rfind(':') + 1).c_str());
  return k;
}

// Asks with SIGTERM, waits up to 600 x 50 ms = 30 s, then kills. True needs an exit with status 0
// within that time; a server that had to be killed gives false.
bool Korvane::Stop() {
  // Besides making a second Stop harmless, this keeps -1 away from kill, where it would address
  // every process the user may signal.
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  int status = 0;
  bool done = false;
  for (int i = 0; i < 600 && !done; i++) {
    done = waitpid(pid, &status, WNOHANG) == pid;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!done) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so a blocking wait is enough here and leaves no zombie behind.
    waitpid(pid, &status, 0);
  }
  pid = -1;
  return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the resident size from the VmRSS line, which Linux gives in kB; the 6 skips the label
// "VmRSS:". A process that has gone gives 0.
int64_t Korvane::RssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// --- Wire ---

void Complain(const std::string& what) {
  // The limit of ten messages holds for the whole process, so a load that fails thousands of times
  // does not flood the terminal. Later messages are dropped silently.
  static std::atomic<int> said{0};
  if (said++ < 10) std::fprintf(stderr, "  %s\n", what.c_str());
}

// Connects, sends the hello with the token and waits for the welcome before the Wire is handed
// out, so a returned Wire is ready for calls. Any failure gives null after a complaint or, if the
// hello cannot be encoded, without one.
std::unique_ptr<Wire> Wire::Dial(const std::string& address, const std::string& token) {
  static std::atomic<uint32_t> dialed{0};
  const std::string source = "127.0.3." + std::to_string(1 + dialed++ % 200);
  const size_t colon = address.rfind(':');
  sockaddr_in to{}, from{};
  to.sin_family = from.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The chain stops at the first step that fails, so errno is read before another system call can
  // replace it.
  if (fd < 0 || inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
      inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Complain("wire connect " + address + " from " + source + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto w = std::make_unique<Wire>();
  w->conn_ = std::make_unique<wire::TcpConn>(fd);
  // The reader is built on the connection object, which therefore has to exist first.
  w->reader_ = std::make_unique<wire::FrameReader>(*w->conn_);
  pb::WireHello hello;
  hello.set_protocol_version(wire::kProtocolVersion);
  hello.set_token(token);
  std::string f = wire::Header(wire::kFrameHello);
  if (!wire::AppendMessage(f, hello)) return nullptr;
  wire::Finish(f);
  if (platform::Error err = w->conn_->Write(f); err) {
    Complain("wire hello: " + err.Message());
    return nullptr;
  }
  auto welcome = w->reader_->Next();
  pb::WireWelcome m;
  if (!welcome || welcome->type != wire::kFrameWelcome ||
      !m.ParseFromArray(welcome->body.data(), static_cast<int>(welcome->body.size()))) {
    Complain("wire: no welcome");
    return nullptr;
  }
  // A method's place in the welcome list is the number that requests carry in place of its name.
  for (int i = 0; i < m.methods_size(); i++) {
    w->index_.emplace(m.methods(i), static_cast<uint16_t>(i));
  }
  return w;
}

// A missing method ends the program, so callers use the number without checking it. The lookup
// builds a string, so do it once ahead of a timed loop.
uint16_t Wire::Method(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) {
    std::fprintf(stderr, "the server has no method %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return it->second;
}

// After the frame header come the call id, the method number in two bytes and the time-out in
// four, both high byte first, then the message. Method 258 goes out as 1, 2 and a time-out of 5000
// as 0, 0, 19, 136. Send does not wait for an answer; Call or Next reads it.
bool Wire::Send(uint32_t id, uint16_t method, const google::protobuf::Message& req,
                uint32_t timeout_ms) {
  std::string f = wire::Header(wire::kFrameRequest, 64 + req.ByteSizeLong());
  wire::AppendCallID(f, id);
  f.push_back(static_cast<char>(method >> 8));
  f.push_back(static_cast<char>(method));
  for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<char>(timeout_ms >> sh));
  if (!wire::AppendMessage(f, req)) return false;
  wire::Finish(f);
  if (platform::Error err = conn_->Write(f); err) {
    Complain("wire: " + err.Message());
    return false;
  }
  return true;
}

namespace {

// True (after complaining) unless f is a frame of a call's success.
bool Failed(const platform::Result<wire::Frame>& f) {
  if (!f) {
    Complain("wire: " + f.error().Message());
    return true;
  }
  if (f->type == wire::kFrameError) {
    // An error frame that cannot be decoded is still a failure; only the text of the complaint
    // differs.
    auto e = wire::Client::ErrorOf(*f);
    Complain(e ? "wire call refused with code " + std::to_string(e->code()) + ": " + e->message()
               : "wire: bad error frame");
    return true;
  }
  return false;
}

}  // namespace

// Sends the bytes unchanged, so the caller must pass complete frames with their ids and method
// numbers already in place.
bool Wire::WriteRaw(std::string_view bytes) {
  if (platform::Error err = conn_->Write(bytes); err) {
    Complain("wire: " + err.Message());
    return false;
  }
  return true;
}

// Sends one request and reads until its answer arrives. Frames with another id are discarded, so
// calling this while a stream is open on the same Wire would lose messages of that stream.
bool Wire::Call(uint16_t method, const google::protobuf::Message& req,
                google::protobuf::Message* resp) {
  const uint32_t id = ++id_;
  if (!Send(id, method, req, 0)) return false;
  for (;;) {
    auto f = reader_->Next();
    // The test of f comes first: a read error carries no id and has to reach Failed instead of
    // going round the loop again.
    if (f && wire::Client::CallID(*f) != id) continue;
    if (Failed(f)) return false;
    // The body starts with the four-byte call id, so a shorter one would make the length below
    // negative.
    if (f->type != wire::kFrameResponse || f->body.size() < 4) return false;
    return resp->ParseFromArray(f->body.data() + 4, static_cast<int>(f->body.size()) - 4);
  }
}

// A Wire remembers one stream. Opening another moves stream_ on, and Next then skips whatever
// still arrives for the earlier one.
bool Wire::Open(uint16_t method, const google::protobuf::Message& req, uint32_t timeout_ms) {
  stream_ = ++id_;
  return Send(stream_, method, req, timeout_ms);
}

// Blocks until the open stream has a message. False covers a broken connection, an error frame,
// any other frame type and a message that does not parse; the caller cannot tell these apart.
bool Wire::Next(google::protobuf::Message* msg) {
  for (;;) {
    auto f = reader_->Next();
    if (!f) return false;
    if (wire::Client::CallID(*f) != stream_) continue;
    switch (f->type) {
      case wire::kFrameHeader:
        // Here continue belongs to the for loop, not the switch, and goes on to read the next
        // frame.
        continue;
      case wire::kFrameMessage:
        return msg->ParseFromArray(f->body.data() + 4, static_cast<int>(f->body.size()) - 4);
      case wire::kFrameError: {
        // The stream's own time-out is how a follower that missed the end is ended.
        auto e = wire::Client::ErrorOf(*f);
        if (e && e->code() != 4) Complain("wire stream ended with: " + e->message());
        return false;
      }
      default:
        return false;
    }
  }
}

// --- Records ---

void TwentyFields(uint32_t n, google::protobuf::Map<std::string, pb::Value>* fields) {
  for (const auto& [name, text] : TwentyFieldsText(n)) {
    pb::Value v;
    // The third character is the last digit of the field number: f13 gives 3, odd, so it is a
    // long, as TwentyFieldsText writes it. "coins" must be tested first, because its third
    // character is a letter.
    if (name == "coins" || (name[2] - '0') % 2 == 1) {
      v.set_long_value(std::atoll(text.c_str()));
    } else {
      v.set_string_value(text);
    }
    (*fields)[name] = v;
  }
}

// Builds the twenty fields from n alone, so the same n gives the same record on every call. For n
// = 1234, coins is 234, f01 is 1234 and f03 is 3702, while the even fields hold 16 hex digits.
std::vector<std::pair<std::string, std::string>> TwentyFieldsText(uint32_t n) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("coins", std::to_string(n % 1000));
  for (int i = 1; i < 20; i++) {
    char name[8], text[24];
    std::snprintf(name, sizeof name, "f%02d", i);
    if (i % 2 == 1) {
      // Widened before multiplying, as n * 19 can exceed 32 bits. The largest product has 11
      // digits and the hex text 16, so both fit the 24-byte buffer with their terminator.
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n) * i);
    } else {
      // Mixing in i makes the even fields of one record differ from each other.
      std::snprintf(text, sizeof text, "%016llx",
                    static_cast<unsigned long long>((uint64_t{n} * 2654435761u) ^ uint64_t(i)));
    }
    out.emplace_back(name, text);
  }
  return out;
}

// Declares one long field per collection, though records made by TwentyFields carry nineteen more.
// Just the board's score is indexed. Stops at the first refused call.
bool EnsureCollections(Wire& w) {
  const uint16_t ensure = w.Method("/korvane.v1.DataService/EnsureCollection");
  struct Spec {
    const char* name;
    pb::CollectionKind kind;
    const char* field;
    bool indexed;
  };
  for (const Spec& s : {Spec{kPlayers, pb::COLLECTION_KIND_PLAYER, "coins", false},
                        Spec{kCached, pb::COLLECTION_KIND_GLOBAL, "coins", false},
                        Spec{kFeed, pb::COLLECTION_KIND_GLOBAL, "t", false},
                        Spec{kBoard, pb::COLLECTION_KIND_GLOBAL, "score", true},
                        Spec{kLive, pb::COLLECTION_KIND_GLOBAL, "t", false}}) {
    pb::EnsureCollectionRequest req;
    // The trailing underscore is protobuf's way round the C++ keyword.
    req.set_namespace_(kNs);
    req.set_collection(s.name);
    req.set_kind(s.kind);
    auto* f = req.mutable_schema()->add_fields();
    f->set_name(s.field);
    f->set_type(pb::FIELD_TYPE_LONG);
    f->set_indexed(s.indexed);
    pb::EnsureCollectionResponse resp;
    if (!w.Call(ensure, req, &resp)) return false;
  }
  return true;
}

// Opens an import on one connection, sends the parts from several threads with a connection each,
// and commits on the first once all threads have joined. Returns the seconds taken, connecting
// included, or -1. The callback make runs on several threads at once, so it must not touch shared
// state without a lock.
double BulkLoad(const std::string& address, const std::string& token, const std::string& coll,
                uint32_t n, int threads,
                const std::function<void(uint32_t, pb::ImportRecord*)>& make) {
  const auto start = Clock::now();
  auto first = Wire::Dial(address, token);
  if (first == nullptr) return -1;
  pb::BeginBulkImportRequest begin;
  begin.set_namespace_(kNs);
  begin.set_collection(coll);
  pb::BeginBulkImportResponse id;
  if (!first->Call(first->Method("/korvane.v1.DataService/BeginBulkImport"), begin, &id)) {
    return -1;
  }
  constexpr uint32_t kPart = 5000;  // the most one call may carry
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      auto w = Wire::Dial(address, token);
      if (w == nullptr) {
        failed = true;
        return;
      }
      const uint16_t part = w->Method("/korvane.v1.DataService/BulkImport");
      for (;;) {
        // Claims the next block of records. With n = 12000 the blocks start at 0, 5000 and 10000,
        // and the last holds 2000; a claim at or past n tells the thread to stop.
        uint32_t from = next.fetch_add(kPart);
        if (from >= n || failed) return;
        pb::BulkImportRequest req;
        req.set_import_id(id.import_id());
        for (uint32_t i = from; i < std::min(n, from + kPart); i++) make(i, req.add_records());
        pb::BulkImportResponse resp;
        if (!w->Call(part, req, &resp)) {
          failed = true;
          return;
        }
        // A call can succeed while single records are refused, so each result is checked. One
        // refused record fails the whole load, and the import is then not committed.
        for (const auto& r : resp.results()) {
          if (r.has_error()) {
            Complain("bulk import: " + r.error().message());
            failed = true;
            return;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) return -1;
  pb::CommitBulkImportRequest commit;
  commit.set_import_id(id.import_id());
  pb::CommitBulkImportResponse done;
  // Fewer records than sent would make later figures describe a smaller data set, so the count has
  // to match exactly.
  if (!first->Call(first->Method("/korvane.v1.DataService/CommitBulkImport"), commit, &done) ||
      done.imported() != n) {
    Complain("bulk import committed " + std::to_string(done.imported()) + " of " +
             std::to_string(n));
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the time of the players' load alone. A negative value means that either load failed:
// took is -1 itself when the first one did.
double LoadPlayersAndCached(const std::string& address, const std::string& token,
                            uint32_t players) {
  double took = BulkLoad(address, token, kPlayers, players, 4, [](uint32_t i, pb::ImportRecord* r) {
    r->set_player(::bench::Player(i));
    TwentyFields(i, r->mutable_fields());
  });
  double cached =
      BulkLoad(address, token, kCached, kCachedRecords, 1, [](uint32_t i, pb::ImportRecord* r) {
        r->set_id("c" + std::to_string(i));
        TwentyFields(i, r->mutable_fields());
      });
  return cached < 0 ? cached : took;
}

pb::RecordRef PlayerRef(uint32_t n) {
  pb::RecordRef r;
  r.set_namespace_(kNs);
  r.set_collection(kPlayers);
  r.set_player(::bench::Player(n));
  return r;
}

pb::RecordRef IdRef(const std::string& coll, const std::string& id) {
  pb::RecordRef r;
  r.set_namespace_(kNs);
  r.set_collection(coll);
  r.set_id(id);
  return r;
}

// One request that sets a single field to a long; the record's other fields are not mentioned in
// it.
pb::ApplyRequest SetLong(const pb::RecordRef& ref, const std::string& f, int64_t v) {
  pb::ApplyRequest req;
  *req.mutable_ref() = ref;
  auto* op = req.add_operations();
  op->set_field(f);
  op->mutable_set()->set_long_value(v);
  return req;
}

// Writes the current time into field "t" of the records prefix0, prefix1 and so on, in turn at a
// steady rate, so a reader gets the delivery time as now minus the value. Failures are added to
// *errors, and the return value is the number of paced writes without the end marker.
int64_t StampedWrites(const Korvane& k, const std::string& coll, const std::string& prefix,
                      int keys, double rate, double secs, int64_t* errors) {
  constexpr int kWriters = kPacedWriters;
  std::vector<std::unique_ptr<Wire>> ws;
  for (int i = 0; i < kWriters; i++) {
    ws.push_back(Wire::Dial(k.wire, k.token));
    if (ws.back() == nullptr) return 0;
  }
  // The number found on the first connection is used on all of them, which relies on the server
  // listing its methods alike for each connection.
  const uint16_t apply = ws[0]->Method("/korvane.v1.DataService/Apply");
  std::atomic<int64_t> failed{0};
  int64_t n = Paced(rate, secs, kWriters, [&](int t, int64_t i) {
    // The stamp is taken right before the send, after the writer's wait for its slot, so pacing
    // delays do not count as delivery time.
    pb::ApplyRequest req = SetLong(IdRef(coll, prefix + std::to_string(i % keys)), "t", NowNs());
    req.set_omit_fields(true);
    pb::ApplyResponse resp;
    if (!ws[t]->Call(apply, req, &resp)) failed++;
  });
  pb::ApplyResponse resp;
  // Paced has joined its writers by now, so this record is written after all the stamped ones and
  // can tell a follower to finish.
  if (!ws[0]->Call(apply, SetLong(IdRef(coll, prefix + "end"), "t", 0), &resp)) failed++;
  *errors += failed;
  return n;
}

// The number fills the last eight hex digits: 255 ends in 0000000000ff.
std::string PlayerUuid(uint32_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-0000%08x", n);
  return buf;
}

// --- Peers ---

struct Peers::Impl {
#ifdef KORVANE_HAVE_PQ
  platform::testutil::Postgres pg;
#endif
  Child redis, etcd;
};

Peers::Peers(std::string d) : dir(std::move(d)), impl_(std::make_unique<Impl>()) {
  fs::create_directories(dir);
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header cannot
// offer.
Peers::~Peers() {
  impl_->redis.Stop();
  impl_->etcd.Stop();
}

// The port is published only after the table is loaded and vacuumed. A build without the
// PostgreSQL client library reports false, so callers treat the peer as not started.
bool Peers::StartPostgres(uint32_t players) {
#ifdef KORVANE_HAVE_PQ
  if (!impl_->pg.Start(dir + "/pg", "256MB")) return false;
  PGconn* c = impl_->pg.Connect();
  if (c == nullptr) return false;
  // VACUUM cannot run inside a transaction block, and statements sent in one string share a
  // transaction, so it gets its own Exec.
  bool ok = platform::testutil::Exec(c, PgPlayersTable(players)) &&
            platform::testutil::Exec(c, "VACUUM ANALYZE players");
  PQfinish(c);
  if (ok) pg_port = impl_->pg.Port();
  return ok;
#else
  (void)players;
  return false;
#endif
}

bool Peers::StartRedis() {
  fs::create_directories(dir + "/redis");
  int port = FreePort();
  // The qualified name is needed because the member function of the same name hides the free one.
  impl_->redis = korvane::bench::StartRedis(dir + "/redis", port, true);
  Redis probe(port);
  if (!probe.ok() || !probe.Call({"PING"})) return false;
  redis_port = port;
  return true;
}

bool Peers::StartEtcd() {
  fs::create_directories(dir + "/etcd");
  int port = FreePort();
  impl_->etcd = korvane::bench::StartEtcd(dir + "/etcd", port);
  if (!WaitForEtcd(port)) return false;
  etcd_port = port;
  return true;
}

namespace {

// Collects what the command prints and ignores its exit status, so callers judge success by the
// text. Standard error is included only where the command redirects it.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "1.23ms", "456.00us", "1.02s" in microseconds.
double WrkTimeUs(const std::string& s) {
  double v = std::atof(s.c_str());
  // "us" and "ms" must be tried before "s", since both end in it: "1.23ms" gives 1230, "1.02s"
  // gives 1020000.
  if (s.ends_with("us")) return v;
  if (s.ends_with("ms")) return v * 1000;
  if (s.ends_with("s")) return v * 1e6;
  return v;
}

}  // namespace

// Writes the script to a file, runs pgbench on it and takes the rate from its summary and the
// quantiles from its per-transaction logs. dir must have no trailing slash, or the log paths will
// not match the prefix compared below. The run counter is a plain static, so runs must not overlap
// in several threads.
Figure Pgbench(const std::string& dir, int port, const std::string& script, int c, double secs) {
  Figure f;
  static int runs = 0;
  const std::string name = dir + "/pgbench-" + std::to_string(++runs);
  std::ofstream(name + ".sql") << script;
  // Capped at the client count, as a thread without a client would have nothing to do.
  const int threads = std::min(c, 8);
  std::string out = Output(
      "cd " + dir + " && pgbench -n -c " + std::to_string(c) + " -j " + std::to_string(threads) +
      // Under two seconds the clients' connecting may take the whole run.
      " -T " + std::to_string(std::max(2, static_cast<int>(std::lround(secs)))) +
      " -l --log-prefix=" + name + ".log -f " + name + ".sql -h 127.0.0.1 -p " +
      std::to_string(port) + " -U postgres postgres 2>&1");
  size_t at = out.find("tps = ");
  if (at == std::string::npos) {
    Complain("pgbench printed no rate:\n" + out);
    return f;
  }
  f.ran = true;
  f.rate = std::atof(out.c_str() + at + 6);
  // Each line of the per-transaction logs: client, transaction, latency in us, script, epoch
  // seconds, microseconds.
  std::vector<int64_t> lat;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string p = e.path().string();
    // Including ".log" in the prefix keeps run 1 from picking up the files of run 10.
    if (!p.starts_with(name + ".log")) continue;
    std::ifstream in(p);
    long long client, txn, us;
    while (in >> client >> txn >> us) {
      // Latencies holds nanoseconds, and the log gives microseconds.
      lat.push_back(us * 1000);
      in.ignore(1 << 20, '\n');
    }
    fs::remove(p);
  }
  Latencies l;
  l.Add(std::move(lat));
  f.p50_us = l.QuantileUs(0.5);
  f.p99_us = l.QuantileUs(0.99);
  size_t failed = out.find("number of failed transactions: ");
  if (failed != std::string::npos) f.errors = std::atoll(out.c_str() + failed + 31);
  return f;
}

// Runs a fixed number of requests and reads the CSV row. The tool's milliseconds become
// microseconds, so a p50 of 0.431 is reported as 431.
Figure RedisBenchmark(int port, int c, int64_t n, const std::string& command) {
  Figure f;
  std::string out =
      Output("redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
             std::to_string(c) + " -n " + std::to_string(n) + " --csv " + command + " 2>&1");
  // The last line: "name","rps","avg","min","p50","p95","p99","max" (milliseconds).
  std::vector<std::string> cols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The header row starts with "test" in quotes and would otherwise pass as a result row.
    if (line.empty() || line.starts_with("\"test\"")) continue;
    std::vector<std::string> c2;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t q1 = line.find('"', pos);
      if (q1 == std::string::npos) break;
      size_t q2 = line.find('"', q1 + 1);
      if (q2 == std::string::npos) break;
      c2.push_back(line.substr(q1 + 1, q2 - q1 - 1));
      pos = q2 + 1;
    }
    // Error text is mixed into the output, so lines with too few quoted columns are passed over
    // and the last full row wins.
    if (c2.size() >= 7) cols = c2;
  }
  if (cols.size() < 7) {
    Complain("redis-benchmark printed no rate:\n" + out);
    return f;
  }
  f.ran = true;
  f.rate = std::atof(cols[1].c_str());
  f.p50_us = std::atof(cols[4].c_str()) * 1000;
  f.p99_us = std::atof(cols[6].c_str()) * 1000;
  return f;
}

// redis-benchmark is given a count here, not a duration, so a short probe finds the rate first.
// With 50 clients the probe sends 1000 requests; at 100000 per second and 5 s the real run then
// sends 500000. Only the second run is returned.
Figure RedisBenchmarkFor(int port, int c, double secs, const std::string& command) {
  Figure probe = RedisBenchmark(port, c, std::max(200, c * 20), command);
  if (!probe.ran) return probe;
  return RedisBenchmark(port, c, std::max<int64_t>(c * 20, std::llround(probe.rate * secs)),
                        command);
}

// Runs wrk with the given Lua script and parses its summary. Besides rate and quantiles it fills
// answered and unfinished, the two bounds that CheckApplied compares with the writes the server
// really made.
Figure Wrk(const std::string& dir, const std::string& address, int c, double secs,
           const std::string& lua) {
  Figure f;
  static int runs = 0;
  const std::string script = dir + "/wrk-" + std::to_string(++runs) + ".lua";
  std::ofstream(script) << lua;
  // wrk refuses to run with fewer connections than threads.
  const int threads = std::min(c, 4);
  std::string out =
      Output("wrk -t " + std::to_string(threads) + " -c " + std::to_string(c) + " -d " +
             std::to_string(std::max(1, static_cast<int>(std::lround(secs)))) +
             "s --timeout 10s --latency -s " + script + " http://" + address + " 2>&1");
  size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    Complain("wrk printed no rate:\n" + out);
    return f;
  }
  f.ran = true;
  f.rate = std::atof(out.c_str() + at + 13);
  auto quantile = [&](const char* label) {
    // Searching from the distribution heading avoids matching a percentage in the thread
    // statistics above it. If the heading is missing the search starts at npos, finds nothing and
    // gives 0.
    size_t p = out.find(label, out.find("Latency Distribution"));
    if (p == std::string::npos) return 0.0;
    std::istringstream in(out.substr(p + std::strlen(label)));
    std::string v;
    in >> v;
    return WrkTimeUs(v);
  };
  f.p50_us = quantile(" 50%");
  f.p99_us = quantile(" 99%");
  size_t bad = out.find("Non-2xx or 3xx responses:");
  if (bad != std::string::npos) f.errors = std::atoll(out.c_str() + bad + 26);
  // "  12345 requests in 5.00s, ...": the answers wrk read, 2xx or not.
  size_t in = out.find(" requests in ");
  if (in != std::string::npos) {
    size_t start = out.rfind('\n', in);
    // The total stands at the start of its line, after blanks that atoll skips. With 12345
    // requests of which 45 were refused, answered is 12300.
    f.answered = std::atoll(out.c_str() + (start == std::string::npos ? 0 : start + 1)) - f.errors;
  }
  // Calls still out when the time ended, or given up on, may have been served all the same.
  f.unfinished = c;
  size_t sock = out.find("Socket errors:");
  if (sock != std::string::npos) {
    Complain("wrk: " + out.substr(sock, out.find('\n', sock) - sock));
    size_t t = out.find("timeout ", sock);
    // A request that timed out may still have been carried out, so it widens the range of writes
    // allowed and is not counted as an error.
    if (t != std::string::npos) f.unfinished += std::atoll(out.c_str() + t + 8);
  }
  return f;
}

bool HaveH2load() { return std::system("h2load --version >/dev/null 2>&1") == 0; }

// Puts the gRPC message prefix in front: a zero byte for no compression, then the length in four
// bytes, high byte first. A message of 300 bytes starts with 0, 0, 0, 1, 44.
std::string GrpcBody(const google::protobuf::Message& m) {
  std::string msg = m.SerializeAsString();
  std::string b(5, '\0');
  const auto n = static_cast<uint32_t>(msg.size());
  for (int i = 0; i < 4; i++) b[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return b + msg;
}

namespace {

// The number after label in text, or -1.
int64_t After(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size());
}

}  // namespace

// Starts one h2load process per body, because a process sends the same body in all its requests;
// each has one connection and one call out at a time. Rates are summed, since the processes run
// side by side. One unreadable output voids the whole figure. The token is placed between single
// quotes in the shell text, so it must not contain one.
Figure H2load(const std::string& dir, const std::string& address, const std::string& token,
              const std::string& method, const std::vector<std::string>& bodies, int64_t calls,
              int64_t* data) {
  Figure f;
  static int runs = 0;
  const std::string base = dir + "/h2load-" + std::to_string(++runs);
  fs::create_directories(base);
  // One shell starts every process and waits for them all; each is bounded by its count and by
  // timeout(1).
  std::string sh;
  for (size_t i = 0; i < bodies.size(); i++) {
    const std::string p = base + "/" + std::to_string(i);
    std::ofstream(p + ".body", std::ios::binary) << bodies[i];
    sh += "timeout -s KILL 300 h2load -n " + std::to_string(calls) + " -c 1 -t 1 -m 1 -d " + p +
          ".body -H 'content-type: application/grpc' -H 'te: "
          "trailers' -H 'authorization: Bearer " +
          token + "' --log-file=" + p + ".log http://" + address + method + " >" + p +
          ".out 2>&1 &\n";
  }
  Output(sh + "wait\n");
  Latencies lat;
  int64_t bytes = 0;
  for (size_t i = 0; i < bodies.size(); i++) {
    const std::string p = base + "/" + std::to_string(i);
    const std::string out = ReadFile(p + ".out");
    // "finished in 5.00s, 2149.00 req/s, ...", "requests: 100 total, 100 started, 100 done,
    // 100 succeeded, ...", "status codes: 100 2xx, ...", "traffic: ... 456B (456) data".
    const size_t fin = out.find("finished in ");
    // The labels precede the numbers wanted: what follows " total, " is the started count, and
    // what follows " started, " is the done count.
    const int64_t started = After(out, " total, "), done = After(out, " started, ");
    const int64_t ok = After(out, "status codes: ");
    const size_t traffic = out.find("traffic: ");
    const size_t data_at = out.rfind(") data");
    if (fin == std::string::npos || started < 0 || done < 0 || ok < 0 ||
        traffic == std::string::npos || data_at == std::string::npos) {
      Complain("h2load printed no result:\n" + out);
      return Figure{};
    }
    const double rps = std::atof(out.c_str() + out.find(", ", fin) + 2);
    // Scales the printed rate to successful answers: 2000 req/s with 90 of 100 good adds 1800.
    if (done > 0) f.rate += rps * static_cast<double>(ok) / static_cast<double>(done);
    f.answered += ok;
    // This sees HTTP statuses only. gRPC reports a failed call in the trailers under status 200,
    // which is why the applied writes need a separate check.
    f.errors += done - ok;
    f.unfinished += started - done;
    // Takes the exact byte count in parentheses, not the rounded one: "456B (456) data" gives 456.
    bytes += std::atoll(out.c_str() + out.rfind('(', data_at) + 1);
    std::ifstream log(p + ".log");
    std::vector<int64_t> mine;
    int64_t start_us, status, us;
    while (log >> start_us >> status >> us) {
      if (status == 200) mine.push_back(us * 1000);
    }
    lat.Add(std::move(mine));
  }
  f.ran = true;
  f.p50_us = lat.QuantileUs(0.5);
  f.p99_us = lat.QuantileUs(0.99);
  if (data != nullptr) *data = bytes;
  if (f.errors > 0) Complain("h2load: " + std::to_string(f.errors) + " answers other than 200");
  return f;
}

// Probes with 50 calls per body, then sizes the real run from the rate of one process: 8000 per
// second over 4 bodies for 5 s means 10000 calls each.
Figure H2loadFor(const std::string& dir, const std::string& address, const std::string& token,
                 const std::string& method, const std::vector<std::string>& bodies, double secs,
                 int64_t* data) {
  int64_t probe_data = 0, main_data = 0;
  Figure probe = H2load(dir, address, token, method, bodies, 50, &probe_data);
  if (!probe.ran || probe.rate <= 0) return probe;
  const double per = probe.rate / static_cast<double>(bodies.size());
  Figure f = H2load(dir, address, token, method, bodies,
                    std::max<int64_t>(50, std::llround(per * secs)), &main_data);
  if (!f.ran) return f;
  // Both runs reached the server, so their counts and bytes are added together for the check
  // against the versions. Rate and quantiles stay those of the longer run.
  f.answered += probe.answered;
  f.unfinished += probe.unfinished;
  f.errors += probe.errors;
  if (data != nullptr) *data = probe_data + main_data;
  return f;
}

// Compares the growth of the version sums with the answers the tool counted, assuming an applied
// write raises a version by one. With 12300 answered and 50 unfinished, growth from 12300 to 12350
// passes; 12400 fails and adds 100 errors. No other writer may touch the records between the two
// sums.
void CheckApplied(Figure& f, uint64_t before, uint64_t after, const std::string& tool) {
  if (!f.ran) return;
  const int64_t applied = static_cast<int64_t>(after - before);
  if (applied >= f.answered && applied <= f.answered + f.unfinished) {
    Note(tool + ": " + std::to_string(f.answered) + " calls answered (" +
         std::to_string(f.unfinished) + " more could be out at the end), the versions moved by " +
         std::to_string(applied));
    return;
  }
  Note(tool + " counted " + std::to_string(f.answered) + " answered calls (" +
       std::to_string(f.unfinished) + " unawaited) but the versions moved by " +
       std::to_string(applied) + ": FAILED");
  f.errors += std::max<int64_t>(1, std::llabs(applied - f.answered));
}

// Reads the records one at a time, so the sum is a consistent total only while nothing writes to
// them. On false, *sum holds a partial value.
bool SumVersions(Wire& w, const std::vector<pb::RecordRef>& refs, uint64_t* sum) {
  const uint16_t get = w.Method("/korvane.v1.DataService/Get");
  *sum = 0;
  for (const auto& ref : refs) {
    pb::GetRequest req;
    *req.mutable_ref() = ref;
    pb::GetResponse resp;
    if (!w.Call(get, req, &resp)) return false;
    *sum += resp.record().version();
  }
  return true;
}

// Pages through the whole collection, feeding each page's token into the next request until the
// token comes back empty.
bool SumVersions(Wire& w, const std::string& coll, uint64_t* sum) {
  const uint16_t scan = w.Method("/korvane.v1.DataService/Scan");
  *sum = 0;
  pb::ScanRequest req;
  req.set_namespace_(kNs);
  req.set_collection(coll);
  req.set_page_size(1000);
  // Bounded by the records a benchmark loads.
  for (int page = 0; page < 100000; page++) {
    pb::ScanResponse resp;
    if (!w.Call(scan, req, &resp)) return false;
    for (const auto& r : resp.records()) *sum += r.version();
    if (resp.next_page_token().empty()) return true;
    req.set_page_token(resp.next_page_token());
  }
  // Reached after 100000 pages of up to 1000 records with more still to come; the sum is
  // incomplete, so it is reported as a failure.
  return false;
}

// Measures how long stream entries take to reach blocked readers. Writers add their send time as
// the value, and each reader subtracts it on arrival. The first entry gives all readers one
// starting id, so an entry added before a reader first asks is still delivered to it.
Figure RedisStreamDelivery(int redis_port, int readers, double rate, double secs) {
  Figure f;
  Redis setup(redis_port);
  if (!setup.ok() || !setup.Call({"DEL", "feed"}) ||
      !setup.Call({"XADD", "feed", "*", "start", "1"}) || setup.bulks().empty()) {
    return f;
  }
  const std::string first = setup.bulks()[0];
  Latencies lat;
  std::atomic<int> ready{0};
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; r++) {
    ts.emplace_back([&] {
      Redis c(redis_port);
      std::vector<int64_t> mine;
      std::string last = first;
      // Counted even if the connection failed, as the wait below would otherwise never end.
      ready++;
      bool end = false;
      while (c.ok() && !end && !stop) {
        // The one-second block lets a reader with nothing to read come back and see the stop flag.
        if (!c.Call({"XREAD", "BLOCK", "1000", "STREAMS", "feed", last})) break;
        const int64_t now = NowNs();
        const auto& b = c.bulks();
        // The stream's name, then per entry its id, field and value.
        for (size_t i = 1; i + 2 < b.size(); i += 3) {
          // Moving last forward makes the next read begin right after this entry, without gaps or
          // repeats.
          last = b[i];
          if (b[i + 1] == "end") end = true;
          if (b[i + 1] == "t") mine.push_back(now - std::atoll(b[i + 2].c_str()));
        }
      }
      delivered += static_cast<int64_t>(mine.size());
      lat.Add(std::move(mine));
    });
  }
  while (ready < readers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Readers report ready before they send their first read. The pause lets them get into it, so
  // their start does not show up as delivery time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kWriters = kPacedWriters;
  std::vector<std::unique_ptr<Redis>> ws;
  for (int i = 0; i < kWriters; i++) ws.push_back(std::make_unique<Redis>(redis_port));
  const auto start = Clock::now();
  f.writes = Paced(rate, secs, kWriters, [&](int t, int64_t) {
    std::string v = std::to_string(NowNs());
    // Trimming is approximate at 100000 entries; a reader further behind than that would lose
    // some.
    if (!ws[t]->Call({"XADD", "feed", "MAXLEN", "~", "100000", "*", "t", v})) f.errors++;
  });
  // Taken before the end marker and the joins, so waiting for readers to finish does not lower the
  // rate.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  setup.Call({"XADD", "feed", "*", "end", "1"});
  auto until = Clock::now() + std::chrono::seconds(10);
  for (auto& t : ts) {
    if (Clock::now() > until) stop = true;
    t.join();
  }
  f.ran = true;
  // Deliveries are summed over readers: 200 writes per second to 4 readers come to about 800.
  f.rate = static_cast<double>(delivered.load()) / took;
  f.p50_us = lat.QuantileUs(0.5);
  f.p99_us = lat.QuantileUs(0.99);
  return f;
}

// Mirrors the layout of TwentyFieldsText: coins, odd fields as numbers and even ones as 16 hex
// digits, though the hex values differ. Ids run from 0 to players - 1, so players must be at least
// 1, or the unsigned subtraction wraps.
std::string PgPlayersTable(uint32_t players) {
  std::string cols = "id int PRIMARY KEY, coins bigint";
  std::string vals = "g, g % 1000";
  for (int i = 1; i < 20; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    if (i % 2 == 1) {
      cols += std::string(", ") + name + " bigint";
      // Without the cast the product would be a 32-bit int and overflow: times 19, from ids of
      // about 113 million.
      vals += ", g::bigint * " + std::to_string(i);
    } else {
      cols += std::string(", ") + name + " text";
      vals += ", substr(md5(g::text || '" + std::to_string(i) + "'), 1, 16)";
    }
  }
  return "CREATE TABLE players (" + cols + "); INSERT INTO players SELECT " + vals +
         " FROM generate_series(0, " + std::to_string(players - 1) + ") g";
}

std::string PgUpdateScript(uint32_t players) {
  // random includes both ends, hence players - 1 for the highest id.
  return "\\set id random(0, " + std::to_string(players - 1) +
         ")\nUPDATE players SET coins = coins + 1 WHERE id = :id;\n";
}

std::string PgUpdateManyScript(uint32_t players, int writes) {
  // Ascending ids, one from each of `writes` ranges, as the batched writes of ours take them:
  // no two transactions can wait on each other in a cycle.
  const uint32_t step = players / static_cast<uint32_t>(writes);
  std::string s = "BEGIN;\n";
  // With 1000 players and 10 writes the step is 100, and write 3 picks an id from 300 to 399.
  // There must be at least as many players as writes, or the step is 0 and step - 1 wraps.
  for (int k = 0; k < writes; k++) {
    s += "\\set id " + std::to_string(k * step) + " + random(0, " + std::to_string(step - 1) +
         ")\nUPDATE players SET coins = coins + 1 WHERE id = :id;\n";
  }
  return s + "COMMIT;\n";
}

// Loads the hashes in pipelined batches of 1000, reading a batch's replies before queueing more,
// so unread replies cannot pile up. The prefix may have up to 50 characters; a longer one would
// cut digits off the key and make records overwrite each other.
bool RedisLoadHashes(int port, const std::string& prefix, uint32_t n) {
  Redis r(port);
  if (!r.ok()) return false;
  constexpr uint32_t kPipeline = 1000;
  for (uint32_t i = 0; i < n; i++) {
    char key[64];
    std::snprintf(key, sizeof key, "%s:%012u", prefix.c_str(), i);
    std::vector<std::string> args{"HSET", key};
    for (auto& [k, v] : TwentyFieldsText(i)) {
      args.push_back(k);
      args.push_back(v);
    }
    r.AppendArgs(args);
    // The second condition sends the last, shorter batch.
    if (i % kPipeline == kPipeline - 1 || i + 1 == n) {
      if (!r.Flush()) return false;
      // Starts at the first index of the batch to read one reply per command. For n = 2500 the
      // last batch runs from 2000 to 2499, which makes 500 replies.
      for (uint32_t j = i - i % kPipeline; j <= i; j++) {
        if (!r.Reply()) return false;
      }
    }
  }
  return true;
}

}  // namespace korvane::bench::net
