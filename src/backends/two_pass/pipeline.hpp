// The results of one transcriber in delivery order, with the finals that
// still wait for (or are in) the final pass. The reader of the first pass
// adds results; the decoder takes the finals due, one at a time, and hands
// their text back; whatever is ready at the front is delivered.
//
// Thread-safe: one mutex, held only to move results, never while decoding.
//
// Below it, what an analyzer does with its pipelines: the final pass's
// loop, the bounded wait at the end, and the backlog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/final_pass.hpp"
#include "platform/speech.hpp"
#include "backends/two_pass/two_pass_speech.hpp"

namespace ostrel::platform::twopass {

class Pipeline {
 public:
  // `decoded`: whether a final pass runs; without one every final is
  // delivered as it comes. `vocabulary`: the session's words, put back into
  // a final pass's text where the first pass heard them.
  Pipeline(std::shared_ptr<ResultSequence> out, bool decoded, const Settings& settings,
           std::vector<std::string> vocabulary = {});

  // The first pass's next result.
  void add(TranscriptionResult result);
  // The first pass's results have ended (or failed).
  void endLive(Failure error);
  // The wait at the end is over: whatever still waits for the final pass is
  // written from the first one.
  void hurry();

  // Blocks until a final is due for the final pass (its audio and id are
  // handed out); false once the pipeline has nothing more to decode.
  bool takeNext(std::shared_ptr<const std::vector<float>>& audio, int& rate, std::uint64_t& id);
  // The final pass's text for the final handed out as `id`; dropped when the
  // first pass's text was written meanwhile.
  void decoded(std::uint64_t id, const FinalText& text);

  // Audio of the finals that wait for the final pass or are in it.
  double waitingSeconds();

  // Makes takeNext() give up.
  void stop();
  // Until every result is delivered and the sequence has ended.
  void waitClosed();

 private:
  enum class State { partial, waiting, decoding, ready };
  struct Pending {
    TranscriptionResult result;
    State state = State::partial;
    std::uint64_t id = 0;
  };

  void pump();
  void catchUp();
  void writeLiveTexts();
  static double seconds(const TranscriptionResult& r);

  std::shared_ptr<ResultSequence> out_;
  const bool decoded_;
  const Settings settings_;
  const std::vector<std::string> vocabulary_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  std::uint64_t next_ = 0;
  bool liveEnded_ = false;
  Failure liveError_;
  bool hurry_ = false;
  bool quit_ = false;
  bool closed_ = false;
};

// Runs the final pass over the pipeline's finals until it has none left.
void runFinalPass(FinalRecognizer& recognizer, Pipeline& pipeline);

// Until every one of `pipelines` has delivered all and ended; once `wait`
// has passed on `clock`, whatever still waits for the final pass is written
// from the first pass.
void closeWithin(const std::vector<std::shared_ptr<Pipeline>>& pipelines, Clock& clock,
                 std::chrono::milliseconds wait);

// The audio waiting for the final pass, or in it, in all of `pipelines`.
std::chrono::microseconds waitingAudio(const std::vector<std::shared_ptr<Pipeline>>& pipelines);

}  // namespace ostrel::platform::twopass
