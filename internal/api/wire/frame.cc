/*
 * Turns a connection's bytes into frames and builds the frames that go back. Next reads five
 * header bytes, then ReadBody collects the body or, when a budget lacks room, Refuse keeps its
 * first ten bytes and drops the rest; on success both consume exactly the announced length, so the
 * next header lines up. The reads share one buffer whose unread part runs from begin_ to end_.
 * When building, Header comes first and Finish last, because Finish overwrites the four
 * placeholder bytes at the front.
 */
#include "internal/api/wire/frame.h"

#include <google/protobuf/message.h>

#include <algorithm>

#include "internal/api/fastpb/fastpb.h"
#include "korvane/v1/wire.pb.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;

// The casts to uint8_t matter where char is signed: 0xFF would otherwise widen to 0xFFFFFFFF and
// overwrite the higher bytes. The caller ensures that four bytes exist from off on.
uint32_t Be32(std::string_view b, size_t off) {
  return (uint32_t{static_cast<uint8_t>(b[off])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[off + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[off + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[off + 3])};
}

}  // namespace

const ByteBudget* Charge::Resize(uint64_t n) {
  if (n > held_) {
    const uint64_t more = n - held_;
    if (conn_ != nullptr && !conn_->TryAcquire(more)) return conn_;
    if (server_ != nullptr && !server_->TryAcquire(more)) {
      // The connection's share was already taken and held_ does not count it yet, so without this
      // step those bytes would never come back.
      if (conn_ != nullptr) conn_->Release(more);
      return server_;
    }
  } else if (n < held_) {
    const uint64_t less = held_ - n;
    if (conn_ != nullptr) conn_->Release(less);
    if (server_ != nullptr) server_->Release(less);
  }
  held_ = n;
  return nullptr;
}

// Overwrites the buffer from its start, so unread bytes would be lost. On an error begin_ and end_
// keep their equal values and the buffer still counts as empty.
Error FrameReader::Fill() {
  auto n = conn_.Read(std::span<char>(buf_.get(), kBufferSize));
  if (!n.has_value()) return n.error();
  begin_ = 0;
  end_ = *n;
  return Error();
}

Error FrameReader::ReadFull(std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      if (Error err = Fill(); err) {
        // An end of input before the first byte stays EOF, which lets Next report a stream that
        // ended between two frames; after a partial read it is a truncation.
        if (done > 0 && errors::Is(err, errors::EOF_())) return errors::UnexpectedEOF();
        return err;
      }
      continue;
    }
    size_t take = std::min(out.size() - done, end_ - begin_);
    std::copy_n(buf_.get() + begin_, take, out.data() + done);
    begin_ += take;
    done += take;
  }
  return Error();
}

Error FrameReader::Skip(uint64_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (Error err = Fill(); err) return err;
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
    begin_ += take;
    n -= take;
  }
  return Error();
}

Error FrameReader::ReadBody(Frame& f, size_t n) {
  std::string& body = f.body;
  while (body.size() < n) {
    if (begin_ == end_) {
      if (Error err = Fill(); err) return err;
      continue;
    }
    const size_t take = std::min(n - body.size(), end_ - begin_);
    const size_t need = body.size() + take;
    if (need > body.capacity()) {
      // Doubling keeps the copies linear in the body, and what is allocated ahead of the bytes
      // that arrived never exceeds them.
      std::string grown;
      // With n = 5000, a capacity of 512 and a need of 600 this reserves 1024; with a capacity of
      // 4096 and a need of 4200 it reserves 5000, not 8192.
      grown.reserve(std::min(n, std::max(need, 2 * body.capacity())));
      if (const ByteBudget* full = f.charge.Resize(grown.capacity()); full != nullptr) {
        // The bytes of this round are still in the buffer, so body.size() tells Refuse exactly how
        // much was consumed.
        return Refuse(f, n, full);
      }
      grown.append(body);
      body.swap(grown);
    }
    body.append(buf_.get() + begin_, take);
    begin_ += take;
  }
  return Error();
}

Error FrameReader::Refuse(Frame& f, size_t n, const ByteBudget* full) {
  const size_t keep = std::min(n, kRequestHeader);
  const size_t consumed = f.body.size();
  // At most 10 bytes: the string's own storage, nothing on the heap.
  std::string head(f.body.data(), std::min(consumed, keep));
  const size_t had = head.size();
  head.resize(keep);
  f.body = std::string();
  f.charge.Release();
  // Reads nothing when ten bytes had already arrived. Refused before any body byte was read, had
  // is 0 and the whole header is fetched here.
  if (Error err = ReadFull(std::span<char>(head.data() + had, keep - had)); err) return err;
  f.body = std::move(head);
  f.over_budget = n;
  f.refused_by = full;
  // A body of 210 bytes refused up front skips 200; one of 5010 refused after 2048 skips 2962.
  // keep never exceeds n, so the subtraction cannot wrap.
  return Skip(n - std::max(consumed, keep));
}

Result<Frame> FrameReader::Next(uint32_t max_body, ByteBudget* conn_budget,
                                ByteBudget* server_budget) {
  char head[5];
  if (Error err = ReadFull(head); err) return platform::Unexpected(err);
  uint32_t length = Be32(std::string_view(head, 5), 0);
  // Zero must be rejected before the subtraction below, which would wrap to the largest uint32.
  if (length == 0 || length > kMaxFrameLength) {
    return platform::Unexpected(errors::Newf("frame of %u bytes", length));
  }
  Frame f;
  f.type = static_cast<uint8_t>(head[4]);
  const uint32_t body = length - 1;
  if (body > max_body) {
    f.too_large = body;
    return f;
  }
  f.charge = Charge(conn_budget, server_budget);
  // A body that cannot fit now is not read into memory at all. Bytes are taken only as they
  // arrive, so a length that is announced and never sent holds nothing.
  const ByteBudget* full = body > kRequestHeader ? f.charge.Refuses(body) : nullptr;
  // A body of ten bytes or fewer, such as a cancel's four, skips the advance check and can still
  // be read when the budgets are full.
  Error err = full != nullptr ? Refuse(f, body, full) : ReadBody(f, body);
  if (err)
    return platform::Unexpected(errors::Is(err, errors::EOF_()) ? errors::UnexpectedEOF() : err);
  return f;
}

// The message is a view into body, which must outlive the Request. A body of exactly ten bytes
// gives an empty message.
Result<Request> ParseRequest(std::string_view body) {
  if (body.size() < kRequestHeader) {
    return platform::Unexpected(errors::New("short request frame"));
  }
  Request r;
  r.call_id = Be32(body, 0);
  r.method =
      static_cast<uint16_t>((static_cast<uint8_t>(body[4]) << 8) | static_cast<uint8_t>(body[5]));
  r.timeout_ms = Be32(body, 6);
  r.message = body.substr(kRequestHeader);
  return r;
}

Result<uint32_t> ParseCancel(std::string_view body) {
  if (body.size() != 4) {
    return platform::Unexpected(errors::Newf("unexpected frame type %d", kFrameCancel));
  }
  return Be32(body, 0);
}

std::string Header(FrameType type, size_t capacity) {
  std::string f;
  f.reserve(std::max<size_t>(capacity, 5));
  f.append(4, '\0');
  f.push_back(static_cast<char>(type));
  return f;
}

void AppendCallID(std::string& frame, uint32_t id) {
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(id >> shift));
}

bool AppendMessage(std::string& frame, const google::protobuf::Message& m) {
  size_t old = frame.size();
  if (Error err = fastpb::AppendMarshal(frame, m); err) {
    // Cuts off whatever a failed encoding left behind, so the frame can still be used.
    frame.resize(old);
    return false;
  }
  return true;
}

void Finish(std::string& frame) {
  // The length leaves out its own four bytes: a frame of nine bytes gets 5.
  auto length = static_cast<uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; i++) frame[i] = static_cast<char>(length >> (24 - 8 * i));
}

std::string ErrorFrame(uint32_t call_id, const rpc::Status& status,
                       const std::map<std::string, std::string>& trailers) {
  v1::WireError e;
  e.set_code(static_cast<uint32_t>(status.code()));
  e.set_message(status.message());
  for (const auto& [k, v] : trailers) (*e.mutable_trailers())[k] = v;
  std::string f = Header(kFrameError);
  AppendCallID(f, call_id);
  if (!AppendMessage(f, e)) {
    // Starts over with a code alone, so the text or trailers that failed to encode cannot fail
    // again.
    f = Header(kFrameError);
    AppendCallID(f, call_id);
    v1::WireError internal;
    internal.set_code(static_cast<uint32_t>(rpc::StatusCode::kInternal));
    (void)AppendMessage(f, internal);
  }
  Finish(f);
  return f;
}

rpc::Status BudgetStatus(const ByteBudget& budget) {
  return rpc::Status(
      rpc::StatusCode::kResourceExhausted,
      errors::Format("at most %llu request bytes in flight on %s",
                     static_cast<unsigned long long>(budget.limit()), budget.scope().c_str()));
}

std::string BudgetRefusal(const Frame& skipped) {
  // A body under four bytes names no call and is answered with id 0. refused_by is followed below,
  // so the budget must outlive the skipped frame.
  uint32_t id = skipped.body.size() >= 4 ? Be32(skipped.body, 0) : 0;
  return ErrorFrame(id, BudgetStatus(*skipped.refused_by));
}

}  // namespace korvane::wire
