#include "backends/flite/flite_pronouncer.hpp"

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <flite/cst_lexicon.h>
#include <flite/cst_val.h>
// The lexicon library ships no header of its own.
cst_lexicon* cmu_lex_init(void);
}

namespace ostrel::platform::flite {

namespace {

// The lexicon writes phones in lower case with a stress digit on vowels
// ("ax0", "ey1"); its reduced vowel "ax" is the recognisers' "AH", and "pau"
// is a pause, not a sound of the word.
void appendPhone(std::string& out, const char* phone) {
  char upper[8];
  std::size_t n = 0;
  for (const char* c = phone; *c && n < sizeof upper; ++c) {
    if (std::isdigit(static_cast<unsigned char>(*c))) continue;
    upper[n++] = char(std::toupper(static_cast<unsigned char>(*c)));
  }
  std::string_view p(upper, n);
  if (p.empty() || p == "PAU") return;
  if (p == "AX") p = "AH";
  if (!out.empty()) out += ' ';
  out.append(p);
}

std::string phonesOf(const cst_val* list) {
  std::string out;
  for (const cst_val* v = list; v; v = val_cdr(v)) appendPhone(out, val_string(val_car(v)));
  return out;
}

class FlitePronouncer final : public Pronouncer {
 public:
  FlitePronouncer() : lexicon_(cmu_lex_init()) {}

  std::vector<std::string> pronounce(std::string_view word) override {
    const std::string w(word);
    if (w.empty() || !lexicon_) return {};
    // The lexicon's lookup and its letter-to-sound rules build their
    // answers in shared scratch structures.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // A word the lexicon knows may be spoken as a noun, a verb or an
    // adjective ("record"); its other parts of speech give the variants.
    for (const char* pos : {static_cast<const char*>(nullptr), "n", "v", "j"}) {
      cst_val* phones = lex_lookup(lexicon_, w.c_str(), pos, nullptr);
      std::string p = phonesOf(phones);
      delete_val(phones);
      if (p.empty()) continue;
      bool known = false;
      for (const auto& o : out) known = known || o == p;
      if (!known) out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  cst_lexicon* lexicon_;  // the library's own, for the whole process
};

}  // namespace

std::shared_ptr<Pronouncer> makePronouncer() {
  // Never destroyed, like the library's lexicon it holds: sessions on the
  // shared pool may still use it while the process exits.
  static auto* pronouncer = new std::shared_ptr<Pronouncer>(std::make_shared<FlitePronouncer>());
  return *pronouncer;
}

}  // namespace ostrel::platform::flite
