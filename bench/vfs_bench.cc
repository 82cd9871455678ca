// Figures for the engine's file layer: batch record decoding, small synced writes, sequential
// writes with and without incremental syncing, and the cost of disk-health timing. Writes in
// a temporary directory (TMPDIR); run by hand.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_util.h"
#include "bench/temp_dir.h"
#include "varnel/batchrepr/batchrepr.h"
#include "varnel/vfs/disk_health.h"
#include "varnel/vfs/syncing_file.h"
#include "varnel/vfs/vfs.h"

namespace {

using bench::Run;
using bench::sink;

using namespace varnel;
using Clock = std::chrono::steady_clock;

// Ends the process on the first error, so no figure is printed for a run that failed. exit does
// not unwind main, so the temporary directory then stays behind.
void Check(const platform::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(1);
  }
}

// Check does not return for an error, so the dereference below is reached only with a valid file.
std::unique_ptr<vfs::File> MustCreate(vfs::FS& fs, const std::string& name) {
  auto f = fs.Create(name, "bench");
  if (!f) Check(f.error());
  return std::move(*f);
}

// Writes total bytes in 64 KiB pieces, closes, and prints MB/s.
void Sequential(const char* name, std::unique_ptr<vfs::File> f, size_t total) {
  std::string chunk(64 << 10, 'x');
  auto start = Clock::now();
  // Writes whole chunks, so total should be a multiple of 64 KiB for the rate to be exact: 256 MiB
  // makes 4096 writes.
  for (size_t done = 0; done < total; done += chunk.size()) Check(f->Write(chunk).err);
  // Closing is part of the measured time, so work the file puts off until then still counts.
  Check(f->Close());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %12.1f MB/s\n", name, total / secs / 1e6);
}

}  // namespace

int main() {
  // A batch of 1000 SETs shaped like record writes: 24-byte keys, 200-byte values.
  std::string repr(batchrepr::kHeaderLen, '\0');
  for (int i = 0; i < 1000; i++) {
    repr += '\x01';
    repr += '\x18';
    repr += std::string(24, 'k');
    // The value length as a varint: 0xc8 gives 72 with the continuation bit set, and 0x01 adds
    // 128, which makes 200. The key length 24 fits in the single byte 0x18. Each record takes 228
    // bytes.
    repr += "\xc8\x01";
    repr += std::string(200, 'v');
  }
  Run("batchrepr: read 1000-record batch", [&] {
    batchrepr::Reader r = batchrepr::Read(repr);
    size_t n = 0;
    // Ends when Next has no more records, or at the first one that does not decode. A full pass
    // returns 24,000 key bytes.
    while (auto e = r.Next()) {
      if (!e->has_value()) break;
      n += (*e)->key.size();
    }
    return n;
  });

  const std::string tmpl = bench::MakeTempDir("vfs_bench", std::filesystem::temp_directory_path());
  if (tmpl.empty()) return 1;
  vfs::FS& fs = *vfs::Default();
  {
    auto f = MustCreate(fs, tmpl + "/synced");
    std::string block(4096, 'x');
    Run(
        "posix: 4 KiB write + SyncData",
        [&] {
          Check(f->Write(block).err);
          Check(f->SyncData());
          return block.size();
        },
        1.0);
    Check(f->Close());
  }
  {
    auto f = MustCreate(fs, tmpl + "/plain");
    std::string block(4096, 'x');
    Run("posix: 4 KiB write", [&] { return f->Write(block).n; });
    Check(f->Close());
    // The same 4 KiB write as above through the timing layer, so the difference between the two
    // rows is its cost. The slow-disk callback does nothing. The file is closed before the layer
    // that watches it.
    auto [checked, closer] = vfs::WithDiskHealthChecks(vfs::Default(), std::chrono::seconds(5),
                                                       nullptr, [](const vfs::DiskSlowInfo&) {});
    auto g = MustCreate(*checked, tmpl + "/checked");
    Run("disk-health: 4 KiB write", [&] { return g->Write(block).n; });
    Check(g->Close());
    Check(closer->Close());
  }
  const size_t total = 256 << 20;
  Sequential("posix: 256 MiB sequential, one final sync",
             vfs::NewSyncingFile(MustCreate(fs, tmpl + "/seq1"), {}), total);
  // At 512 KiB per sync, eight chunks of 64 KiB fall to each interval.
  Sequential("syncing file: 256 MiB, bytes_per_sync 512 KiB",
             vfs::NewSyncingFile(MustCreate(fs, tmpl + "/seq2"), {.bytes_per_sync = 512 << 10}),
             total);
  std::filesystem::remove_all(tmpl);
  return 0;
}
