#include <functional>
#include <memory>
#include <optional>

#include "platform/text/text.h"
#include "varnel/internal/keyspan/assert_iter.h"

namespace varnel::keyspan {

namespace {

// Shared by every wrapper of one InjectLogging call: where the current call's trace goes.
struct LoggingState {
  std::optional<treeprinter::Node> node;  // none while no traced call is in progress
  base::Logger* log = nullptr;
};

class LoggingIter final : public FragmentIterator {
 public:
  LoggingIter(FragmentIteratorPtr iter, std::shared_ptr<LoggingState> state)
      : iter_(std::move(iter)),
        state_(std::move(state)),
        context_(base::DebugNodeText(IterTypeName(*iter_), iter_.get()) + ":") {}

  SpanResult SeekGE(std::string_view key) override {
    return Trace("SeekGE(" + platform::text::Quote(key) + ")", [&] { return iter_->SeekGE(key); });
  }
  SpanResult SeekLT(std::string_view key) override {
    return Trace("SeekLT(" + platform::text::Quote(key) + ")", [&] { return iter_->SeekLT(key); });
  }
  SpanResult First() override {
    return Trace("First()", [&] { return iter_->First(); });
  }
  SpanResult Last() override {
    return Trace("Last()", [&] { return iter_->Last(); });
  }
  SpanResult Next() override {
    return Trace("Next()", [&] { return iter_->Next(); });
  }
  SpanResult Prev() override {
    return Trace("Prev()", [&] { return iter_->Prev(); });
  }
  void Close() override {
    (void)Trace("Close()", [&] {
      iter_->Close();
      return std::optional<SpanResult>();
    });
  }
  void SetContext(const base::Context* ctx) override { iter_->SetContext(ctx); }
  void WrapChildren(const WrapFn& wrap) override { iter_ = wrap(std::move(iter_)); }
  void DebugTree(treeprinter::Node tp) override {
    iter_->DebugTree(tp.Child(base::DebugNodeText("keyspan::loggingIter", this)));
  }

 private:
  static std::string ResultText(const SpanResult& r) {
    const Span* s = r ? *r : nullptr;
    return (s != nullptr ? s->String() : "<nil>") + " " + (r ? "<nil>" : r.error().Message());
  }

  // Traces one call: its node under the current call's node (or a fresh tree for the
  // outermost call), the calls it makes below it, then its result line when it has one.
  SpanResult Trace(const std::string& op, const std::function<std::optional<SpanResult>()>& fn) {
    const std::optional<treeprinter::Node> saved = state_->node;
    std::optional<treeprinter::Node> root;
    if (!saved) root = treeprinter::New();
    const treeprinter::Node parent = saved ? *saved : *root;
    const treeprinter::Node n = parent.Child(context_ + " " + op);
    state_->node = n;
    std::optional<SpanResult> result = fn();
    if (result) n.Child(ResultText(*result));
    if (root) {
      for (const std::string& row : root->FormattedRows()) state_->log->Infof("%s\n", row.c_str());
    }
    state_->node = saved;
    return result ? *result : SpanResult(nullptr);
  }

  FragmentIteratorPtr iter_;
  std::shared_ptr<LoggingState> state_;
  std::string context_;
};

}  // namespace

FragmentIteratorPtr InjectLogging(FragmentIteratorPtr iter, base::Logger* logger) {
  auto state = std::make_shared<LoggingState>();
  state->log = logger;
  auto wrap = std::make_shared<WrapFn>();
  // The function refers to itself weakly, so that no cycle outlives this call.
  std::weak_ptr<WrapFn> self = wrap;
  *wrap = [state, self](FragmentIteratorPtr it) -> FragmentIteratorPtr {
    if (!it) return it;
    it->WrapChildren(*self.lock());
    return MakeIter<LoggingIter>(std::move(it), state);
  };
  return (*wrap)(std::move(iter));
}

}  // namespace varnel::keyspan
