// A backup end to end over a checkpoint of a store of records, beside the standard tools'
// pipeline on the same checkpoint in the same run:
//
//   verify:   the verify pass alone (entries per second)
//   pack:     Pack (one thread, unpaced)  vs  tar -cf - db | zstd -3 -T1 | age -r R > f
//   backup:   the worker unpaced: verify, pack, read back
//   restore:  Restore (extract, verify, open, release leases, mark the change log)
//             vs  age -d -i k f | zstd -dc | tar -xf -; sync; then where its time went
//             (the synced extraction, the verify pass, the rest)
//   pacing:   the worker with a share of 0.25: its CPU time (from its rusage) over its wall time
//   check:    CheckFile (the worker's read-back: every member's checksum)
//             vs  age -d -i k f | zstd -dc | tar -tf -
//   bverify:  what "backup verify" does (Restore into a throwaway directory, nothing synced,
//             then remove it)
//             vs  the same listing pipeline, and  ... | tar -xOf - | sha256sum
//   p99:      --writers threads each committing synced one-record batches to the store: the
//             p99 commit latency while the worker backs up a checkpoint of it (at the share
//             the server gives it), and for as long again without a backup
//
// Records are 3:1 compressible: one part random bytes beside two parts repeated text.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/flags.h"
#include "internal/backup/archive.h"
#include "internal/backup/key.h"
#include "internal/backup/restore.h"
#include "internal/backup/verify.h"
#include "internal/backup/worker.h"
#include "internal/keys/keys.h"
#include "internal/storage/codec/codec.h"
#include "internal/storage/db.h"
#include "platform/sync/processors.h"

namespace {

namespace backup = korvane::backup;
namespace storage = korvane::storage;
namespace fs = std::filesystem;

struct Flags {
  std::string dir = "/tmp/backup_bench";
  std::string worker;  // the worker program (internal_backup_worker_prog)
  int size_mb = 512;
  int record_bytes = 2000;
  int writers = 64;  // 0: no p99 row
  int keep = 0;      // 1: leave the store, the key and the archives in dir, to profile the tools on
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

int64_t TreeBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool Fill(const std::string& dir, int64_t total, int record_bytes) {
  auto db = storage::DB::Open(dir, {});
  if (!db) return false;
  std::mt19937_64 rng(7);
  std::string text;
  for (int i = 0; text.size() < 8192; i++) text += "player-" + std::to_string(i) + ":coins=100;";
  korvane::storage::v1::StoredRecord rec;
  rec.set_version(1);
  int64_t written = 0;
  for (int64_t i = 0; written < total; i++) {
    storage::Batch b = (*db)->NewBatch();
    for (int j = 0; j < 256; j++, i++) {
      std::string blob;
      while (static_cast<int>(blob.size()) < record_bytes / 3) {
        uint64_t v = rng();
        blob.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      blob.append(text, rng() % 4096, 2 * record_bytes / 3);
      (*rec.mutable_fields())["data"].set_bytes_value(blob);
      auto value = storage::Encode(rec);
      if (!value) return false;
      char key[32];
      std::snprintf(key, sizeof key, "p%012lld", static_cast<long long>(i));
      b.Set(korvane::keys::Record(1, 1, key), *value);
      written += static_cast<int64_t>(value->size());
    }
    if (b.CommitNoSync()) return false;
  }
  return !(*db)->Close();
}

// Synced commits from writers threads until stop is set (each at most 200,000); the p99 of
// their latencies in microseconds.
double SyncedP99(storage::DB& db, int writers, const std::atomic<bool>& stop) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(writers));
  {
    std::vector<std::jthread> pool;
    for (int w = 0; w < writers; w++) {
      pool.emplace_back([&, w] {
        korvane::storage::v1::StoredRecord rec;
        rec.set_version(1);
        (*rec.mutable_fields())["data"].set_bytes_value(std::string(200, 'v'));
        auto value = storage::Encode(rec);
        if (!value) return;
        for (int i = 0; i < 200000 && !stop.load(std::memory_order_relaxed); i++) {
          char key[32];
          std::snprintf(key, sizeof key, "w%03d-%d", w, i % 1000);
          storage::Batch b = db.NewBatch();
          b.Set(korvane::keys::Record(1, 2, key), *value);
          auto t0 = std::chrono::steady_clock::now();
          if (b.Commit()) return;
          lat[static_cast<size_t>(w)].push_back(Seconds(t0) * 1e6);
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) return 0;
  std::sort(all.begin(), all.end());
  return all[all.size() * 99 / 100];
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("dir", &f.dir);
  flags.String("worker", &f.worker);
  flags.Int("size_mb", &f.size_mb);
  flags.Int("record_bytes", &f.record_bytes);
  flags.Int("writers", &f.writers);
  flags.Int("keep", &f.keep);
  flags.Parse(argc, argv);
  if (f.worker.empty()) {
    std::fprintf(stderr,
                 "--worker=<build>/internal/backup/internal_backup_worker_prog is needed\n");
    return 2;
  }

  fs::remove_all(f.dir);
  fs::create_directories(f.dir);
  const std::string db = f.dir + "/store", cp = f.dir + "/cp", key = f.dir + "/backup.key";
  if (!Fill(db, int64_t{f.size_mb} << 20, f.record_bytes)) {
    std::fprintf(stderr, "filling the store failed\n");
    return 1;
  }
  {
    auto h = storage::DB::Open(db, {});
    if (!h || (*h)->Checkpoint(cp) || (*h)->Close()) return 1;
  }
  auto pub = backup::GenerateKey(key);
  auto id = backup::LoadKey(key);
  if (!pub || !id) return 1;
  const double mb = static_cast<double>(TreeBytes(cp)) / (1 << 20);
  Shell("sync");
  std::printf("checkpoint: %.1f MB\n", mb);

  auto t0 = std::chrono::steady_clock::now();
  auto stats = backup::Verify(cp);
  const double verify_s = Seconds(t0);
  if (!stats) {
    std::fprintf(stderr, "verify: %s\n", stats.error().Message().c_str());
    return 1;
  }
  std::printf("verify   %10.0f entries/s  (%llu entries, %llu records, %.1f MB/s)\n",
              static_cast<double>(stats->entries) / verify_s,
              static_cast<unsigned long long>(stats->entries),
              static_cast<unsigned long long>(stats->records), mb / verify_s);

  const std::string ours = f.dir + "/" + backup::Name(1765767658, true);
  backup::Manifest m;
  m.format = 1;
  t0 = std::chrono::steady_clock::now();
  if (platform::Error err = backup::Pack(cp, ours, m, &*id, nullptr); err) {
    std::fprintf(stderr, "pack: %s\n", err.Message().c_str());
    return 1;
  }
  const double ours_pack = Seconds(t0);
  const std::string theirs = f.dir + "/pipeline.tar.zst.age";
  fs::create_directories(f.dir + "/link");
  fs::create_directory_symlink(fs::absolute(cp), f.dir + "/link/db");
  t0 = std::chrono::steady_clock::now();
  if (Shell("tar -chf - -C " + f.dir + "/link db | zstd -q -3 -T1 | age -r " + *pub + " > " +
            theirs + " && sync " + theirs) != 0) {
    return 1;
  }
  const double pipe_pack = Seconds(t0);
  std::printf(
      "pack     ours %7.1f MB/s %11lld bytes   pipeline %7.1f MB/s %11lld bytes   "
      "ratio %.2f, size %+.2f%%\n",
      mb / ours_pack, static_cast<long long>(FileSize(ours)), mb / pipe_pack,
      static_cast<long long>(FileSize(theirs)), pipe_pack / ours_pack,
      100.0 * static_cast<double>(FileSize(ours) - FileSize(theirs)) /
          static_cast<double>(FileSize(theirs)));

  {
    // The worker's stages in this process, at its priority: the pipeline's own speed, which
    // the worker at idle priority reaches only on idle processors. The pace function that
    // does nothing keeps the verify pass on one thread, as in the worker.
    const backup::PaceFunc none = [] {};
    const std::string partial = f.dir + "/inproc.partial";
    backup::Manifest im;
    im.format = 1;
    t0 = std::chrono::steady_clock::now();
    auto st = backup::Verify(cp, none);
    const double v_s = Seconds(t0);
    platform::Error err = st ? backup::Pack(cp, partial, im, &*id, none) : st.error();
    const double p_s = Seconds(t0) - v_s;
    auto back = err ? platform::Result<backup::Manifest>(platform::Unexpected(err))
                    : backup::CheckFile(partial, backup::Name(1765767659, true), &*id, none);
    const double all_s = Seconds(t0);
    if (!back) {
      std::fprintf(stderr, "in-process backup: %s\n", back.error().Message().c_str());
      return 1;
    }
    fs::remove(partial);
    std::printf(
        "backup   %7.1f MB/s in this process, unpaced (verify %.2f s, pack %.2f s, read back "
        "%.2f s)\n",
        mb / all_s, v_s, p_s, all_s - v_s - p_s);
  }

  for (double share : {0.0, 0.25}) {
    backup::Job job;
    job.checkpoint = cp;
    job.name = backup::Name(1765767659, true);
    job.partial = f.dir + "/" + job.name + ".partial";
    job.manifest.format = 1;
    job.identity = id->String();
    job.cpus = share;
    t0 = std::chrono::steady_clock::now();
    auto run = backup::RunWorker(platform::sync::Context::Background(), job, {f.worker, {}});
    const double wall = Seconds(t0);
    if (!run || !run->result.error.empty()) {
      std::fprintf(stderr, "worker: %s\n",
                   run ? run->result.error.c_str() : run.error().Message().c_str());
      return 1;
    }
    fs::remove(job.partial);
    if (share == 0) {
      std::printf("backup   %7.1f MB/s unpaced (verify, pack, read back; %.1f s, priority %s)\n",
                  mb / wall, wall, run->result.priority.c_str());
    } else {
      std::printf("pacing   share %.2f: %.3f processors (CPU %.1f s over %.1f s wall)\n", share,
                  static_cast<double>(run->cpu_nanos) / 1e9 / wall,
                  static_cast<double>(run->cpu_nanos) / 1e9, wall);
    }
  }

  t0 = std::chrono::steady_clock::now();
  auto checked = backup::CheckFile(ours, ours, &*id, nullptr);
  const double ours_check = Seconds(t0);
  if (!checked) {
    std::fprintf(stderr, "check: %s\n", checked.error().Message().c_str());
    return 1;
  }
  t0 = std::chrono::steady_clock::now();
  if (Shell("age -d -i " + key + " " + theirs + " | zstd -q -dc | tar -tf - > /dev/null") != 0) {
    return 1;
  }
  const double pipe_list = Seconds(t0);
  std::printf("check    ours %7.1f MB/s   pipeline listing %7.1f MB/s   ratio %.2f\n",
              mb / ours_check, mb / pipe_list, pipe_list / ours_check);
  // The listing proves nothing about the bytes; with a checksum over them the pipeline does
  // the least a check must do.
  t0 = std::chrono::steady_clock::now();
  if (Shell("age -d -i " + key + " " + theirs + " | zstd -q -dc | tar -xOf - | sha256sum > " +
            "/dev/null") != 0) {
    return 1;
  }
  const double pipe_sum = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  {
    backup::RestoreSteps steps;
    steps.durable = false;
    auto v = backup::Restore(ours, f.dir + "/verify/data", &*id, backup::TokenMode::kKeep, "",
                             nullptr, steps);
    if (!v) {
      std::fprintf(stderr, "backup verify: %s\n", v.error().Message().c_str());
      return 1;
    }
    fs::remove_all(f.dir + "/verify");
  }
  const double ours_bverify = Seconds(t0);
  std::printf(
      "bverify  ours %7.1f MB/s   pipeline listing %7.1f MB/s   ratio %.2f   with a checksum "
      "%7.1f MB/s   ratio %.2f\n",
      mb / ours_bverify, mb / pipe_list, pipe_list / ours_bverify, mb / pipe_sum,
      pipe_sum / ours_bverify);

  t0 = std::chrono::steady_clock::now();
  auto res =
      backup::Restore(ours, f.dir + "/restored", &*id, backup::TokenMode::kKeep, "", nullptr, {});
  if (res) Shell("sync");
  const double ours_restore = Seconds(t0);
  if (!res) {
    std::fprintf(stderr, "restore: %s\n", res.error().Message().c_str());
    return 1;
  }
  fs::create_directories(f.dir + "/out");
  t0 = std::chrono::steady_clock::now();
  if (Shell("age -d -i " + key + " " + theirs + " | zstd -q -dc | tar -xf - -C " + f.dir +
            "/out && sync") != 0) {
    return 1;
  }
  const double pipe_extract = Seconds(t0);
  std::printf("restore  ours %7.1f MB/s   pipeline extraction %7.1f MB/s   ratio %.2f\n",
              mb / ours_restore, mb / pipe_extract, pipe_extract / ours_restore);
  {
    // Where a restore's time goes: the synced extraction, then the verify pass over it.
    const std::string parts = f.dir + "/parts";
    fs::create_directories(parts);
    t0 = std::chrono::steady_clock::now();
    auto got = backup::ExtractFile(ours, &*id, parts);
    const double extract_s = Seconds(t0);
    if (!got) {
      std::fprintf(stderr, "extraction: %s\n", got.error().Message().c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    auto verified = backup::Verify(parts);
    const double verify_parts_s = Seconds(t0);
    if (!verified) {
      std::fprintf(stderr, "verify: %s\n", verified.error().Message().c_str());
      return 1;
    }
    std::printf("restore  parts: extraction %.2f s, verify pass %.2f s, the rest %.2f s\n",
                extract_s, verify_parts_s, ours_restore - extract_s - verify_parts_s);
    fs::remove_all(parts);
  }
  if (f.writers > 0) {
    auto h = storage::DB::Open(db, {});
    if (!h) {
      std::fprintf(stderr, "open: %s\n", h.error().Message().c_str());
      return 1;
    }
    const std::string cp2 = f.dir + "/cp2";
    std::atomic<bool> stop{false};
    double during = 0, without = 0, took = 0;
    {
      std::jthread load([&] { during = SyncedP99(**h, f.writers, stop); });
      t0 = std::chrono::steady_clock::now();
      if (platform::Error err = (*h)->Checkpoint(cp2); err) {
        stop = true;
        std::fprintf(stderr, "checkpoint: %s\n", err.Message().c_str());
        return 1;
      }
      backup::Job job;
      job.checkpoint = cp2;
      job.name = backup::Name(1765767660, true);
      job.partial = f.dir + "/" + job.name + ".partial";
      job.manifest.format = 1;
      job.identity = id->String();
      job.cpus = std::min(1.0, platform::sync::ProcessorCount() / 4.0);
      auto run = backup::RunWorker(platform::sync::Context::Background(), job, {f.worker, {}});
      took = Seconds(t0);
      stop = true;
      if (!run || !run->result.error.empty()) {
        std::fprintf(stderr, "worker: %s\n",
                     run ? run->result.error.c_str() : run.error().Message().c_str());
        return 1;
      }
    }
    stop = false;
    {
      std::jthread load([&] { without = SyncedP99(**h, f.writers, stop); });
      std::this_thread::sleep_for(std::chrono::duration<double>(took));
      stop = true;
    }
    std::printf(
        "p99      %d writers, synced commits: %.0f us during a backup (%.1f s), %.0f us "
        "without; ratio %.2f\n",
        f.writers, during, took, without, without > 0 ? during / without : 0.0);
    if (platform::Error err = (*h)->Close(); err) {
      std::fprintf(stderr, "close: %s\n", err.Message().c_str());
      return 1;
    }
  }
  if (f.keep == 0) fs::remove_all(f.dir);
  return 0;
}
