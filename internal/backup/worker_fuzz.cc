// The worker's job and result messages: any input is refused without quoting the backup key,
// or read into values that write out and read back the same.
#include <boost/json.hpp>
#include <cmath>

#include "fuzz/fuzz.h"
#include "internal/backup/worker.h"

namespace {

namespace backup = korvane::backup;
namespace json = boost::json;

// NaN is unequal to itself, so a plain == would report a number that came back unchanged. 0.0 and
// -0.0 count as the same.
bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The identity members' texts of a job that is an object, in any letter case of the name.
std::vector<std::string> Identities(std::string_view text) {
  // Parses apart from ParseJob; text that is not a valid JSON object yields no identities, so
  // CheckJob then has nothing to search the message for.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  std::vector<std::string> out;
  if (ec || !v.is_object()) return out;
  for (const auto& kv : v.as_object()) {
    std::string k(kv.key());
    // std::tolower is undefined for negative values other than EOF, which a byte above 127 can
    // become as a plain char, hence the cast.
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "identity" && kv.value().is_string()) out.emplace_back(kv.value().as_string());
  }
  return out;
}

void CheckJob(std::string_view text) {
  auto job = backup::ParseJob(text);
  if (!job) {
    const std::string msg = job.error().Message();
    for (const std::string& id : Identities(text)) {
      // Identities shorter than eight characters are skipped: a text such as "a" can stand in an
      // error message by chance.
      FUZZ_CHECK_MSG(id.size() < 8 || msg.find(id) == std::string::npos, msg);
    }
    return;
  }
  // An accepted job must survive a second trip. The fields are compared, not the JSON, so member
  // order and spelling in the input do not matter.
  auto back = backup::ParseJob(backup::JobJSON(*job));
  FUZZ_CHECK_MSG(back.has_value(), back.error().Message());
  FUZZ_CHECK(back->checkpoint == job->checkpoint && back->partial == job->partial &&
             back->name == job->name && back->identity == job->identity);
  FUZZ_CHECK(back->manifest == job->manifest);
  FUZZ_CHECK(SameNumber(back->cpus, job->cpus));
}

void CheckResult(std::string_view text) {
  auto r = backup::ParseResult(text);
  if (!r) return;
  // A result has no identity member, so its text may stand in the failure messages below.
  const std::string written = backup::ResultJSON(*r);
  auto back = backup::ParseResult(written);
  FUZZ_CHECK_MSG(back.has_value(), written + ": " + back.error().Message());
  FUZZ_CHECK(back->stats == r->stats && back->stage == r->stage && back->error == r->error &&
             back->priority == r->priority && back->cpu == r->cpu && back->took == r->took);
  FUZZ_CHECK_MSG(SameNumber(back->cpu_limit, r->cpu_limit), written);
}

}  // namespace

// The seeds cover both messages in full, a failure whose text needs its quotes escaped, a wrongly
// typed job with an upper-case member name, numbers beyond the range of their fields, and a
// negative zero.
std::vector<std::string> fuzz::Seeds() {
  backup::Job j;
  j.checkpoint = "/d/backup-tmp/20231114T221320Z";
  j.partial = "/b/korvane-20231114T221320Z.tar.zst.age.partial";
  j.name = "korvane-20231114T221320Z.tar.zst.age";
  j.manifest.format = 1;
  j.manifest.created_at = 1'700'000'000;
  j.manifest.server_version = "0.1.0";
  j.manifest.instance_id = "0123456789abcdef0123456789abcdef";
  j.identity = "AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ";
  j.cpus = 0.25;
  backup::WorkerResult r;
  r.stats = {1024, 17};
  r.priority = "idle";
  r.cpu_limit = 2;
  r.cpu = 123456789;
  r.took = 987654321;
  backup::WorkerResult failed;
  failed.stage = "check";
  failed.error = "backup is damaged: \"db/000001.log\"";
  return {
      backup::JobJSON(j),
      backup::ResultJSON(r),
      backup::ResultJSON(failed),
      R"({"IDENTITY":"AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQ","cpus":"all"})",
      R"({"Stats":{"ENTRIES":18446744073709551615,"records":-1},"cpu_limit":1e400})",
      R"({"manifest":{"format":1,"files":[{"name":"db/a","size":1,"sha256":"00"}]},"cpus":-0.0})",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsString(data, size);
  CheckJob(text);
  CheckResult(text);
  return 0;
}
