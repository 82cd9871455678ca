#include "internal/api/wire/frame.h"

#include <google/protobuf/message.h>

#include <algorithm>

#include "internal/api/fastpb/fastpb.h"
#include "korvane/v1/wire.pb.h"

namespace korvane::wire {
namespace {

namespace errors = platform::errors;

uint32_t Be32(std::string_view b, size_t off) {
  return (uint32_t{static_cast<uint8_t>(b[off])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[off + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[off + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[off + 3])};
}

}  // namespace

Error FrameReader::ReadFull(std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      auto n = conn_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!n.has_value()) {
        if (done > 0 && errors::Is(n.error(), errors::EOF_())) return errors::UnexpectedEOF();
        return n.error();
      }
      begin_ = 0;
      end_ = *n;
      continue;
    }
    size_t take = std::min(out.size() - done, end_ - begin_);
    std::copy_n(buf_.data() + begin_, take, out.data() + done);
    begin_ += take;
    done += take;
  }
  return Error();
}

Error FrameReader::Skip(uint64_t n) {
  char scratch[4096];
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    if (Error err = ReadFull(std::span<char>(scratch, take)); err) return err;
    n -= take;
  }
  return Error();
}

Result<Frame> FrameReader::Next(uint32_t max_body, ByteBudget* budget) {
  char head[5];
  if (Error err = ReadFull(head); err) return platform::Unexpected(err);
  uint32_t length = Be32(std::string_view(head, 5), 0);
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
  auto read = [&](size_t n) -> Error {
    f.body.resize(n);
    if (Error err = ReadFull(std::span<char>(f.body.data(), n)); err) {
      return errors::Is(err, errors::EOF_()) ? errors::UnexpectedEOF() : err;
    }
    return Error();
  };
  if (budget != nullptr && f.type == kFrameRequest && body >= kRequestHeader &&
      !budget->TryAcquire(body)) {
    if (Error err = read(kRequestHeader); err) return platform::Unexpected(err);
    if (Error err = Skip(body - kRequestHeader); err) {
      return platform::Unexpected(errors::Is(err, errors::EOF_()) ? errors::UnexpectedEOF() : err);
    }
    f.over_budget = body;
    return f;
  }
  if (Error err = read(body); err) {
    if (budget != nullptr && f.type == kFrameRequest && body >= kRequestHeader) {
      budget->Release(body);
    }
    return platform::Unexpected(err);
  }
  return f;
}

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
    frame.resize(old);
    return false;
  }
  return true;
}

void Finish(std::string& frame) {
  auto length = static_cast<uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; i++) frame[i] = static_cast<char>(length >> (24 - 8 * i));
}

std::string ErrorFrame(uint32_t call_id, const Status& status,
                       const std::map<std::string, std::string>& trailers) {
  v1::WireError e;
  e.set_code(static_cast<uint32_t>(status.code()));
  e.set_message(status.message());
  for (const auto& [k, v] : trailers) (*e.mutable_trailers())[k] = v;
  std::string f = Header(kFrameError);
  AppendCallID(f, call_id);
  if (!AppendMessage(f, e)) {
    f = Header(kFrameError);
    AppendCallID(f, call_id);
    v1::WireError internal;
    internal.set_code(static_cast<uint32_t>(StatusCode::kInternal));
    (void)AppendMessage(f, internal);
  }
  Finish(f);
  return f;
}

std::string BudgetRefusal(const Frame& skipped, const ByteBudget& budget) {
  uint32_t id = skipped.body.size() >= 4 ? Be32(skipped.body, 0) : 0;
  return ErrorFrame(id,
                    Status(StatusCode::kResourceExhausted,
                           errors::Format("at most %llu request bytes in flight on one connection",
                                          static_cast<unsigned long long>(budget.limit()))));
}

}  // namespace korvane::wire
