/*
 * Streams zstd data through fixed-size buffers in both directions. Writes go through Run, which
 * loops over the compressor and passes its output to dst; reads pull blocks from src into a buffer
 * and decode straight into the caller's span. Each side keeps its library context in a State, and
 * a failed compression or read is stored there and returned again by later calls. Close must be
 * called to finish a frame, because the writer's destructor only frees the context.
 */
#include "platform/zstd/zstd.h"

#include <zstd.h>

#include <vector>

namespace platform::zstd {
namespace {

Error Corrupt(std::string what) { return errors::WrapWithMessage(ErrCorrupt(), "zstd: " + what); }

}  // namespace

const Error& ErrCorrupt() {
  static const Error e = errors::New("zstd: corrupt stream");
  return e;
}

struct Writer::State {
  io::Writer* dst = nullptr;
  ZSTD_CCtx* cctx = nullptr;
  std::vector<char> out = std::vector<char>(ZSTD_CStreamOutSize());
  bool closed = false;
  Error failed;

  ~State() { ZSTD_freeCCtx(cctx); }

  Error Run(ZSTD_inBuffer in, ZSTD_EndDirective mode) {
    while (true) {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) return errors::Newf("zstd: %s", ZSTD_getErrorName(left));
      if (o.pos > 0) {
        if (Error err = dst->Write(std::string_view(out.data(), o.pos)); err) return err;
      }
      // In continue mode the call is done once the input is taken, even if the compressor still
      // holds bytes back. In end mode it is done only when the library reports 0 left, meaning the
      // frame's end has been flushed.
      bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
      if (done) return Error();
    }
  }
};

Writer::Writer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::New(io::Writer& dst, int level, int workers) {
  auto s = std::make_unique<State>();
  s->dst = &dst;
  s->cctx = ZSTD_createCCtx();
  if (s->cctx == nullptr) return Unexpected(errors::New("zstd: out of memory"));
  size_t r = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_compressionLevel, level);
  // The library's threads inherit the caller's priority, and a pace held on the process's CPU
  // time holds them too. A library built without threads compresses inline.
  if (!ZSTD_isError(r) && workers > 0 &&
      ZSTD_isError(ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_nbWorkers, workers))) {
    workers = 0;
  }
  // This also covers a request for threads that the library refused and that fell back to 0 just
  // above.
  if (!ZSTD_isError(r) && workers == 0) r = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_nbWorkers, 0);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(s->cctx, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(r)) return Unexpected(errors::Newf("zstd: %s", ZSTD_getErrorName(r)));
  return std::unique_ptr<Writer>(new Writer(std::move(s)));
}

Error Writer::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (s.closed) return errors::New("zstd: write after close");
  if (data.empty()) return Error();
  if (Error err = s.Run({data.data(), data.size(), 0}, ZSTD_e_continue); err) {
    return s.failed = err;
  }
  return Error();
}

Error Writer::Close() {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (s.closed) return Error();
  s.closed = true;
  if (Error err = s.Run({nullptr, 0, 0}, ZSTD_e_end); err) return s.failed = err;
  return Error();
}

struct Reader::State {
  io::Reader* src = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  std::vector<char> in = std::vector<char>(ZSTD_DStreamInSize());
  // Points into in, so in must stay declared before it: members are initialized in that order.
  ZSTD_inBuffer ib{in.data(), 0, 0};
  size_t hint = 1;   // the decoder's last answer: 0 exactly when a frame ended, all flushed
  bool eof = false;  // src is exhausted
  bool any = false;  // some input arrived at all
  Error failed;

  ~State() { ZSTD_freeDCtx(dctx); }
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::New(io::Reader& src, int max_window_log) {
  auto s = std::make_unique<State>();
  s->src = &src;
  s->dctx = ZSTD_createDCtx();
  if (s->dctx == nullptr) return Unexpected(errors::New("zstd: out of memory"));
  size_t r = ZSTD_DCtx_setParameter(s->dctx, ZSTD_d_windowLogMax, max_window_log);
  if (ZSTD_isError(r)) return Unexpected(errors::Newf("zstd: %s", ZSTD_getErrorName(r)));
  return std::unique_ptr<Reader>(new Reader(std::move(s)));
}

Result<size_t> Reader::Read(std::span<char> buf) {
  State& s = *s_;
  if (s.failed) return Unexpected(s.failed);
  // The 0 returned here looks the same as the end of the stream, so callers that loop until 0 need
  // a non-empty buffer.
  if (buf.empty()) return size_t{0};
  auto fail = [&](Error err) -> Result<size_t> {
    s.failed = err;
    return Unexpected(err);
  };
  while (true) {
    // Output the decoder still holds comes first; input is read only when it wants more.
    // Without input after a frame ended, the decoder would only ask for the next one's header.
    if (s.ib.pos < s.ib.size || s.hint != 0) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t r = ZSTD_decompressStream(s.dctx, &o, &s.ib);
      if (ZSTD_isError(r)) return fail(Corrupt(ZSTD_getErrorName(r)));
      s.hint = r;
      // One decoder call's output is enough to return, so a read may fill less than buf.
      if (o.pos > 0) return o.pos;
      // A frame may end in the middle of the input buffer; the bytes after it go to the decoder as
      // the next frame before src is read again.
      if (s.ib.pos < s.ib.size) continue;
    }
    if (s.eof) {
      if (!s.any) return fail(Corrupt("empty stream"));
      // A nonzero hint at the end of src means the decoder was still inside a frame; 0 means the
      // last frame was complete.
      if (s.hint != 0) return fail(Corrupt("truncated stream"));
      return size_t{0};
    }
    auto n = s.src->Read(std::span<char>(s.in.data(), s.in.size()));
    if (!n) return fail(n.error());
    s.ib = {s.in.data(), *n, 0};
    s.eof = *n == 0;
    s.any |= *n > 0;
  }
}

}  // namespace platform::zstd
