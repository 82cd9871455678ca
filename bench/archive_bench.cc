// The backup archive's pack and extraction stages beside the standard tools' pipeline on the
// same files in the same run:
//
//   pack:    Pack (one thread, unpaced)  vs  tar -cf - | zstd -3 -T1 | age -r R > f
//   extract: ReadArchive into a directory  vs  age -d -i k f | zstd -dc | tar -xf -; sync
//
// The files are 3:1 compressible (random runs beside repeated text), as a store's tables are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/flags.h"
#include "internal/backup/archive.h"
#include "internal/backup/key.h"

namespace {

namespace backup = korvane::backup;

// Defaults that the command line may override. Both sizes are in units of 2^20 bytes, so 256 and 8
// give 32 input files. The directory is erased at the start of a run and again after a full one,
// so it must hold nothing worth keeping.
struct Flags {
  std::string dir = "/tmp/archive_bench";
  int size_mb = 256;
  int file_mb = 8;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Fills dir with numbered files of exactly file_size bytes, which must be above zero or the loop
// never ends. The count rounds up: a total of 20 MB in files of 8 MB makes three files. The fixed
// seed gives the same bytes on every run.
void MakeFiles(const std::string& dir, int64_t total, int64_t file_size) {
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(42);
  std::string text;
  for (int i = 0; text.size() < 4096; i++) text += "player-" + std::to_string(i) + ":coins=100;";
  for (int64_t n = 0; n * file_size < total; n++) {
    std::string data;
    data.reserve(file_size);
    while (static_cast<int64_t>(data.size()) < file_size) {
      // One part random, two parts text: about 3:1 after compression.
      for (int i = 0; i < 128; i++) {
        uint64_t v = rng();
        data.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      // The offset is at most 1023, so the slice ends by byte 3071 of a text of at least 4096, and
      // the full 2048 bytes are there to take.
      data.append(text, rng() % 1024, 2048);
    }
    // Each round adds 1024 random and 2048 text bytes, so the loop can overshoot: an 8 MB file
    // reaches 8389632 bytes and loses its last 1024 here.
    data.resize(file_size);
    char name[32];
    std::snprintf(name, sizeof name, "%06lld.sst", static_cast<long long>(n));
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
  }
}

// Owns its descriptor and closes it on destruction. A failed open isn't reported by the
// constructor: the descriptor is then -1, and the first Read returns the error.
class FileReader final : public platform::io::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override { ::close(fd_); }
  platform::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return platform::Unexpected(platform::errors::FromErrno(errno, "read"));
    // Zero bytes, which read gives at the end of the file, is passed on as a success.
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  bench::FlagSet flags;
  flags.String("dir", &f.dir);
  flags.Int("size_mb", &f.size_mb);
  flags.Int("file_mb", &f.file_mb);
  flags.Parse(argc, argv);

  std::filesystem::remove_all(f.dir);
  const std::string db = f.dir + "/db", key = f.dir + "/backup.key";
  const int64_t total = int64_t{f.size_mb} << 20;
  MakeFiles(db, total, int64_t{f.file_mb} << 20);
  // Both sides use this one key: Pack takes the loaded identity, age encrypts to the returned
  // public half and later decrypts with the key file itself.
  auto pub = backup::GenerateKey(key);
  auto id = backup::LoadKey(key);
  if (!pub || !id) {
    std::fprintf(stderr, "key: %s\n", (!pub ? pub.error() : id.error()).Message().c_str());
    return 1;
  }
  const double mb = static_cast<double>(total) / (1 << 20);
  // Writes the new input files out before any timing, so that their write-back doesn't slow the
  // first stage measured.
  Shell("sync");

  const std::string ours = f.dir + "/" + backup::Name(1765767658, true);
  backup::Manifest m;
  m.format = 1;
  auto t0 = std::chrono::steady_clock::now();
  if (platform::Error err = backup::Pack(db, ours, m, &*id, nullptr); err) {
    std::fprintf(stderr, "pack: %s\n", err.Message().c_str());
    return 1;
  }
  const double ours_pack = Seconds(t0);
  const std::string theirs = f.dir + "/pipeline.tar.zst.age";
  t0 = std::chrono::steady_clock::now();
  // The sync lies inside the timed span, so the pipeline's figure includes getting its archive to
  // disk.
  if (Shell("tar -cf - -C " + f.dir + " db | zstd -q -3 -T1 | age -r " + *pub + " > " + theirs +
            " && sync " + theirs) != 0) {
    return 1;
  }
  const double pipe_pack = Seconds(t0);
  // The ratio is the pipeline's time over ours, so above 1 means ours is faster: 2 s against 4 s
  // prints 2.00. The size is relative to the pipeline's: 101 bytes against 100 prints +1.00%.
  std::printf(
      "pack     ours %7.1f MB/s %10lld bytes   pipeline %7.1f MB/s %10lld bytes   "
      "ratio %.2f, size %+.2f%%\n",
      mb / ours_pack, static_cast<long long>(FileSize(ours)), mb / pipe_pack,
      static_cast<long long>(FileSize(theirs)), pipe_pack / ours_pack,
      100.0 * (FileSize(ours) - FileSize(theirs)) / FileSize(theirs));

  t0 = std::chrono::steady_clock::now();
  auto checked = backup::CheckFile(ours, ours, &*id, nullptr);
  const double ours_check = Seconds(t0);
  if (!checked) {
    std::fprintf(stderr, "check: %s\n", checked.error().Message().c_str());
    return 1;
  }
  const std::string out = f.dir + "/out";
  std::filesystem::create_directories(out);
  t0 = std::chrono::steady_clock::now();
  {
    // The readers are stacked, each built on the one before, and leaving the block destroys them
    // in reverse order, before the clock is read.
    FileReader file(ours);
    platform::io::BufferedReader r(file, 1 << 20);
    auto u = backup::UnpackReader::New(r, true, &*id);
    if (!u) return 1;
    auto got = backup::ReadArchive(**u, out);
    if (!got) {
      std::fprintf(stderr, "extract: %s\n", got.error().Message().c_str());
      return 1;
    }
    // Counted in the extraction time, to match the sync that ends the pipeline's command below.
    Shell("sync");
  }
  const double ours_extract = Seconds(t0);
  const std::string out2 = f.dir + "/out2";
  std::filesystem::create_directories(out2);
  t0 = std::chrono::steady_clock::now();
  if (Shell("age -d -i " + key + " " + theirs + " | zstd -q -dc | tar -xf - -C " + out2 +
            " && sync") != 0) {
    return 1;
  }
  const double pipe_extract = Seconds(t0);
  std::printf("check    ours %7.1f MB/s (read back, no files written)\n", mb / ours_check);
  std::printf("extract  ours %7.1f MB/s   pipeline %7.1f MB/s   ratio %.2f\n", mb / ours_extract,
              mb / pipe_extract, pipe_extract / ours_extract);
  // Reached only when every stage succeeded; an early return leaves the files in place until the
  // next run erases them.
  std::filesystem::remove_all(f.dir);
  return 0;
}
