/*
 * Shares loaded models by counting the leases on each entry and freeing an entry when its keep
 * timer fires with the count still at zero. acquire() finds or loads the model and may leave the
 * decoder to Lease::ready(). The Lease destructor hands the decoder back or discards it, then
 * calls released(), whose timer leads to expire(). Where both locks are needed, loading_ is taken
 * before mutex_, and mutex_ is not held while a model loads or is freed.
 */
#include "backends/sphinx/model_cache.hpp"

#include <malloc.h>

namespace ostrel::platform::sphinx {

ModelCache::StartTimer ModelCache::timerOn(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](std::chrono::nanoseconds delay, std::function<void()> handler) {
    return clock->repeat(delay, delay, std::move(handler));
  };
}

std::shared_ptr<ModelCache> ModelCache::make(std::chrono::nanoseconds keep, StartTimer startTimer) {
  return std::shared_ptr<ModelCache>(new ModelCache(keep, std::move(startTimer)));
}

ModelCache::Lease::Lease(std::weak_ptr<ModelCache> cache, std::shared_ptr<SharedModel> model,
                         std::unique_ptr<Decoder> decoder, std::shared_ptr<const Vocabulary> vocabulary)
    : cache_(std::move(cache)),
      model_(std::move(model)),
      decoder_(std::move(decoder)),
      vocabulary_(std::move(vocabulary)) {}

// On an error decoder_ stays null, so decoder() must not be called; the lease can still be
// dropped, because giveBack() and discard() both accept null. A further call after success does
// nothing.
Failure ModelCache::Lease::ready() {
  if (decoder_) return std::nullopt;
  auto made = vocabulary_ ? model_->makeDecoder(*vocabulary_) : model_->takeDecoder();
  if (auto* error = std::get_if<Error>(&made)) return *error;
  decoder_ = std::get<std::unique_ptr<Decoder>>(std::move(made));
  return std::nullopt;
}

ModelCache::Lease::~Lease() {
  // A decoder that learnt a session's words would bring them to the next.
  if (vocabulary_) {
    model_->discard(std::move(decoder_));
  } else {
    model_->giveBack(std::move(decoder_));
  }
  // The count drops only after the decoder is back, so the model has it idle before a keep timer
  // can start.
  if (auto cache = cache_.lock()) cache->released(model_);
}

ModelCache::Key ModelCache::keyOf(const ModelFiles& files, const DecoderOptions& options) {
  Key key = files.acoustic.string() + '\n' + files.languageModel.string() + '\n' +
            files.dictionary.string();
  for (const auto& [name, value] : options.args) key += '\n' + name + ' ' + value;
  // This is the dictionary limit from the options, not a session's own Vocabulary, so leases with
  // and without words of their own share one loaded model.
  key += "\nvocabulary " + std::to_string(options.vocabulary);
  return key;
}

std::variant<std::unique_ptr<ModelCache::Lease>, Error> ModelCache::acquire(
    const ModelFiles& files, const DecoderOptions& options, std::shared_ptr<const Vocabulary> vocabulary) {
  if (vocabulary && vocabulary->words().empty()) vocabulary.reset();
  const Key key = keyOf(files, options);
  // Held until acquire() returns, so even a request for a loaded model waits out a load in
  // progress. Of two simultaneous requests for one key, the second finds the first one's entry
  // instead of loading again.
  std::lock_guard load(loading_);
  std::shared_ptr<SharedModel> model;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
      // In use again: its keep timer must not free it.
      Entry& e = found->second;
      ++e.leases;
      ++e.generation;
      if (e.keepTimer) e.keepTimer->cancel();
      e.keepTimer.reset();
      model = e.model;
    }
  }
  const bool loading = !model;
  if (loading) {
    auto loaded = SharedModel::load(files, options);
    if (auto* error = std::get_if<Error>(&loaded)) return *error;
    model = std::get<std::shared_ptr<SharedModel>>(std::move(loaded));
    std::lock_guard lock(mutex_);
    Entry& e = entries_[key];
    e.model = model;
    e.leases = 1;
  }
  std::unique_ptr<Decoder> decoder;
  // In the remaining cases the lease gets a null decoder and ready() makes it. Idle decoders are
  // no use to a lease with its own vocabulary.
  if (loading || (!vocabulary && model->idleDecoders() > 0)) {
    auto taken = vocabulary ? model->makeDecoder(*vocabulary) : model->takeDecoder();
    if (auto* error = std::get_if<Error>(&taken)) {
      // The model stays only for as long as others use it, or `keep`.
      released(model);
      return *error;
    }
    decoder = std::get<std::unique_ptr<Decoder>>(std::move(taken));
  }
  return std::make_unique<Lease>(weak_from_this(), std::move(model), std::move(decoder),
                                 std::move(vocabulary));
}

void ModelCache::released(const std::shared_ptr<SharedModel>& model) {
  std::lock_guard lock(mutex_);
  for (auto& [key, e] : entries_) {
    if (e.model != model) continue;
    if (e.leases > 0) --e.leases;
    if (e.leases > 0) return;
    // Marks older timers as outdated. If a release sets 1, a new lease 2 and the next release 3, a
    // late firing that carries 1 no longer matches in expire().
    const std::uint64_t generation = ++e.generation;
    if (e.keepTimer) e.keepTimer->cancel();
    // A strong pointer here would form a cycle, from cache to entry to timer to handler and back,
    // and keep the cache alive.
    std::weak_ptr<ModelCache> self = weak_from_this();
    e.keepTimer = startTimer_(keep_, [self, key = key, generation] {
      if (auto cache = self.lock()) cache->expire(key, generation);
    });
    return;
  }
}

void ModelCache::expire(const Key& key, std::uint64_t generation) {
  std::shared_ptr<SharedModel> freed;
  std::shared_ptr<RepeatingTimer> timer;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.generation != generation ||
        found->second.leases > 0) {
      return;
    }
    // Moved out so that cancelling the timer and destroying the model happen after mutex_ is
    // unlocked.
    freed = std::move(found->second.model);
    timer = std::move(found->second.keepTimer);
    entries_.erase(found);
  }
  if (timer) timer->cancel();
  freed.reset();
  // The allocator keeps freed decoder memory for itself otherwise.
  ::malloc_trim(0);
}

std::size_t ModelCache::loadedModels() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ostrel::platform::sphinx
