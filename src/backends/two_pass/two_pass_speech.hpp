// Two recognisers behind one speech role: the live engine writes the
// partial results and decides where each utterance ends; the final pass
// decodes each utterance's audio again and its text becomes the final
// result, with the live final's time range. A track pushes inputs and reads
// results as from one engine.
//
// Never worse than the live engine alone:
// - results come out in the live engine's order, so a final still replaces
//   exactly the partials before it (a later utterance's partials wait for
//   the final before them);
// - when more than `behind` of utterances wait for the final pass before
//   the newest one, the oldest waiting one gets the live engine's text, so
//   lines never fall far behind;
// - at the end of the input a final still being decoded is waited for at
//   most `stopWait` (timed on the platform's clock); past it, the live
//   engine's texts are written;
// - an utterance the final pass judges not to be speech ends with an empty
//   final: its partials are closed and no line is written;
// - a final pass that cannot be used (no model, a damaged one) leaves the
//   live engine's finals, and says so in the analyzer's notices().
//
// Threads: each analyzer runs a reader of the live engine's results and a
// decoder of its own; the decoder runs the final pass on its thread, so two
// tracks decode at once.
#pragma once

#include <chrono>
#include <memory>

#include "platform/clock.hpp"
#include "platform/final_pass.hpp"
#include "platform/speech.hpp"

namespace ostrel::platform::twopass {

struct Settings {
  std::chrono::milliseconds stopWait{2000};
  // Seconds of utterances waiting for the final pass, besides the one being
  // decoded and the newest, past which the oldest is written from the live
  // pass.
  double behind = 4.0;
  // Audio around each utterance that the final pass hears.
  double margin = 0.25;
};

std::shared_ptr<Speech> make(std::shared_ptr<Speech> live, std::shared_ptr<FinalEngine> finals,
                             std::shared_ptr<Clock> clock, Settings settings = {});

}  // namespace ostrel::platform::twopass
