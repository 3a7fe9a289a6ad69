// The process's loaded speech models, kept for a while after their last
// user is done: a session that follows within `keep` (a stop and a start, a
// replacing start) finds its model and idle decoders loaded and starts at
// once. A model nobody has used for `keep` is freed and its memory handed
// back to the system.
//
// A Lease is one decoder of one model, for one analysis; dropping it gives
// the decoder back. Loading runs on the caller's thread (an analyzer's
// start, on the worker pool), one load at a time. Safe to call from any
// thread; the keep timer fires on the timer's own thread.
//
// A model that acquire() loads makes its first decoder there and then, so
// that a model no decoder can use fails the start. A model that has made
// one already needs no such proof: when it has no idle decoder, the lease's
// ready() makes one, on the analysis's own thread, and a start does not wait
// the quarter second that takes (the first start of a process would
// otherwise make both tracks' decoders in turn).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/clock.hpp"
#include "backends/sphinx/shared_model.hpp"

namespace ostrel::platform::sphinx {

class ModelCache : public std::enable_shared_from_this<ModelCache> {
 public:
  // Calls `handler` once `delay` has passed (maybe again later: a firing
  // that finds nothing to do is harmless); the timer stops when cancelled or
  // dropped.
  using StartTimer = std::function<std::shared_ptr<RepeatingTimer>(std::chrono::nanoseconds delay,
                                                                   std::function<void()> handler)>;
  // Timers of `clock`.
  static StartTimer timerOn(std::shared_ptr<Clock> clock);

  static std::shared_ptr<ModelCache> make(std::chrono::nanoseconds keep,
                                          StartTimer startTimer = timerOn(steadyClock()));

  class Lease {
   public:
    // With a vocabulary, the lease's decoder is one of its own that knows
    // it, and is discarded at the end rather than given back.
    Lease(std::weak_ptr<ModelCache> cache, std::shared_ptr<SharedModel> model,
          std::unique_ptr<Decoder> decoder, std::shared_ptr<const Vocabulary> vocabulary = nullptr);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Makes the decoder if acquire() left it to the lease; an error when it
    // cannot be made. Before decoder().
    Failure ready();
    Decoder& decoder() { return *decoder_; }
    // Held around every call on decoder().
    std::mutex& decoding() { return model_->decoding(); }
    // The analysis's own words; null without.
    const Vocabulary* vocabulary() const { return vocabulary_.get(); }

   private:
    std::weak_ptr<ModelCache> cache_;
    std::shared_ptr<SharedModel> model_;
    std::unique_ptr<Decoder> decoder_;
    std::shared_ptr<const Vocabulary> vocabulary_;
  };

  // With a non-empty `vocabulary` the lease's decoder is made for it (on
  // the analysis's thread unless the model is loaded here).
  std::variant<std::unique_ptr<Lease>, Error> acquire(
      const ModelFiles& files, const DecoderOptions& options,
      std::shared_ptr<const Vocabulary> vocabulary = nullptr);
  // Models loaded now (for tests and benchmarks).
  std::size_t loadedModels();

 private:
  ModelCache(std::chrono::nanoseconds keep, StartTimer startTimer)
      : keep_(keep), startTimer_(std::move(startTimer)) {}

  struct Entry {
    std::shared_ptr<SharedModel> model;
    int leases = 0;
    std::uint64_t generation = 0;  // which keep timer may still free it
    std::shared_ptr<RepeatingTimer> keepTimer;
  };
  using Key = std::string;
  static Key keyOf(const ModelFiles& files, const DecoderOptions& options);
  void released(const std::shared_ptr<SharedModel>& model);
  void expire(const Key& key, std::uint64_t generation);

  const std::chrono::nanoseconds keep_;
  const StartTimer startTimer_;
  std::mutex loading_;  // one load at a time: two tracks never load one model twice
  std::mutex mutex_;    // entries_
  std::map<Key, Entry> entries_;
};

}  // namespace ostrel::platform::sphinx
