/*
 * Puts vocabulary entries back into the final pass's text when the first pass heard them and the
 * final pass wrote something similar. Both texts are split at white space into tokens; their
 * lower-case cores are compared, and the punctuation around them is kept for the output. For an
 * entry that is missing from the final text, the closest stretch of tokens by edit distance is
 * replaced, provided it is close enough.
 */
#include "backends/two_pass/vocabulary_mend.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace ostrel::platform::twopass {

namespace {

// A word of a text: its letters, folded to lower case (bytes beyond ASCII
// kept), and what surrounds them.
struct Token {
  std::string before, written, core, after;
};

std::vector<Token> tokens(const std::string& text) {
  std::vector<Token> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    Token t;
    std::size_t first = 0, last = word.size();
    // Bytes from 0x80 up count as letters, so UTF-8 characters are not cut apart at the edges of a
    // word.
    auto letter = [](unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '\''; };
    while (first < last && !letter(static_cast<unsigned char>(word[first]))) ++first;
    while (last > first && !letter(static_cast<unsigned char>(word[last - 1]))) --last;
    t.before = word.substr(0, first);
    t.after = word.substr(last);
    t.written = word.substr(first, last - first);
    for (std::size_t i = first; i < last; ++i) {
      t.core += static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    }
    // A word without letters lies wholly in `before` and has an empty core, so a dash in the
    // middle of a text is still written out.
    if (!t.core.empty() || !out.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> cores(const std::string& text) {
  std::vector<std::string> out;
  for (auto& t : tokens(text)) {
    if (!t.core.empty()) out.push_back(std::move(t.core));
  }
  return out;
}

bool holds(const std::vector<std::string>& words, const std::vector<std::string>& entry) {
  if (entry.empty() || words.size() < entry.size()) return false;
  for (std::size_t i = 0; i + entry.size() <= words.size(); ++i) {
    if (std::equal(entry.begin(), entry.end(), words.begin() + std::ptrdiff_t(i))) return true;
  }
  return false;
}

std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row is enough for the edit distance: `diagonal` keeps the value of the previous row that
    // the last assignment overwrote. The distance counts bytes, not characters.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string mendVocabulary(const std::string& live, const std::string& final,
                           const std::vector<std::string>& vocabulary) {
  std::vector<Token> text = tokens(final);
  const std::vector<std::string> heard = cores(live);
  std::vector<bool> placed(text.size(), false);
  bool changed = false;
  for (const auto& entry : vocabulary) {
    const auto words = cores(entry);
    if (words.empty() || !holds(heard, words)) continue;
    std::vector<std::string> now;
    // Collected again for each entry, because an earlier replacement may have changed the text.
    for (const auto& t : text) now.push_back(t.core);
    if (holds(now, words)) continue;
    std::string joined;
    for (const auto& w : words) joined += w;
    // The stretch of one word fewer to one more than the entry that is spelt
    // most like it.
    double best = 0.5;
    std::size_t at = 0, length = 0;
    for (std::size_t n = std::max<std::size_t>(1, words.size() - 1); n <= words.size() + 1; ++n) {
      for (std::size_t i = 0; i + n <= text.size(); ++i) {
        // Tokens already put in for an earlier entry are not overwritten by a later one.
        if (std::any_of(placed.begin() + std::ptrdiff_t(i), placed.begin() + std::ptrdiff_t(i + n),
                        [](bool b) { return b; }))
          continue;
        std::string stretch;
        for (std::size_t k = i; k < i + n; ++k) stretch += text[k].core;
        if (stretch.empty()) continue;
        const double d = double(distance(stretch, joined)) / double(std::max(stretch.size(), joined.size()));
        if (d < best) {
          best = d;
          at = i;
          length = n;
        }
      }
    }
    if (length == 0) continue;
    // Punctuation before the first and after the last replaced token survives; any between them
    // goes with the stretch.
    Token mended{text[at].before, entry, joined, text[at + length - 1].after};
    text.erase(text.begin() + std::ptrdiff_t(at), text.begin() + std::ptrdiff_t(at + length));
    // `placed` is edited in step with `text`, so an index means the same token in both.
    placed.erase(placed.begin() + std::ptrdiff_t(at), placed.begin() + std::ptrdiff_t(at + length));
    text.insert(text.begin() + std::ptrdiff_t(at), std::move(mended));
    placed.insert(placed.begin() + std::ptrdiff_t(at), true);
    changed = true;
  }
  // The untouched text is returned as it came, since rebuilding it would reduce its white space to
  // single spaces.
  if (!changed) return final;
  std::string out;
  for (const auto& t : text) {
    out += (out.empty() ? "" : " ") + t.before + t.written + t.after;
  }
  // The final pass's texts begin with a space; so does the mended one.
  if (!final.empty() && final.front() == ' ') out.insert(out.begin(), ' ');
  return out;
}

}  // namespace ostrel::platform::twopass
