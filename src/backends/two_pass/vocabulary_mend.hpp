// The session's own words in a final pass's text. The first pass is given
// the session's vocabulary and hears its names well; the final pass only
// has them as a prompt and often spells a name it has never seen as it
// sounds ("Zorvane" as "Zor vain"). Where the first pass heard an entry and
// the final text lacks it, the stretch of the final text that is spelt most
// like it (under half of its letters different) becomes the entry as
// written. bench_speech --finals on the names set: 0.89 of the names
// recalled so, 0.76 without; 60% different would recall 0.90 but turns
// real words into names the first pass imagined ("report" into "Velmora"). An entry with no such stretch is not written: the final pass
// may rightly have heard something else.
#pragma once

#include <string>
#include <vector>

namespace ostrel::platform::twopass {

std::string mendVocabulary(const std::string& live, const std::string& final,
                           const std::vector<std::string>& vocabulary);

}  // namespace ostrel::platform::twopass
