// The queue between a track and its analyzer: unbounded by default, and with
// a bound, the oldest elements give way and their weight is counted.
#include "platform/fifo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::platform {
namespace {

// The weight is what the bound adds up, and the name shows which elements survived and in what
// order.
struct Item {
  std::string name;
  std::int64_t weight;
};

// Takes what is waiting without blocking. It stops when nothing is ready or when the value taken
// is not an Item, so it works on open and finished queues alike.
std::vector<std::string> drain(Fifo<Item>& fifo) {
  std::vector<std::string> out;
  for (;;) {
    auto next = fifo.tryNext();
    if (!next) return out;
    auto* item = std::get_if<Item>(&*next);
    if (!item) return out;
    out.push_back(item->name);
  }
}

struct BoundRow {
  const char* name;
  std::vector<Item> given;
  std::vector<std::string> kept;
  std::int64_t dropped;
};

TEST(Fifo, ABoundDropsTheOldestAndCountsTheirWeight) {
  // The limit is inclusive: 4 + 6 = 10 drops nothing. When d arrives the total is 18, so a, b and
  // c go in turn (15, 12, 9) and 9 is counted as dropped.
  const BoundRow rows[] = {
      {"within the bound", {{"a", 4}, {"b", 6}}, {"a", "b"}, 0},
      {"one over", {{"a", 4}, {"b", 4}, {"c", 4}}, {"b", "c"}, 4},
      {"several give way", {{"a", 3}, {"b", 3}, {"c", 3}, {"d", 9}}, {"d"}, 9},
      {"the newest stays whatever it weighs", {{"a", 1}, {"b", 25}}, {"b"}, 1},
  };
  for (const BoundRow& row : rows) {
    SCOPED_TRACE(row.name);
    Fifo<Item> fifo;
    fifo.bound(10, [](const Item& i) { return i.weight; });
    for (const Item& i : row.given) EXPECT_TRUE(fifo.yield(i));
    EXPECT_EQ(fifo.dropped(), row.dropped);
    EXPECT_EQ(drain(fifo), row.kept);
  }
}

TEST(Fifo, TakenElementsFreeTheirWeight) {
  Fifo<Item> fifo;
  fifo.bound(10, [](const Item& i) { return i.weight; });
  fifo.yield({"a", 6});
  EXPECT_EQ(drain(fifo), std::vector<std::string>{"a"});
  fifo.yield({"b", 6});
  // 6 + 4 fits exactly, but only if taking a gave back its 6; otherwise the total would be 16 and
  // something would be dropped.
  fifo.yield({"c", 4});
  EXPECT_EQ(fifo.dropped(), 0);
  EXPECT_EQ(drain(fifo), (std::vector<std::string>{"b", "c"}));
}

TEST(Fifo, CancelCountsWhatItThrowsAwayAndLateElementsAreNotCounted) {
  Fifo<Item> fifo;
  fifo.bound(100, [](const Item& i) { return i.weight; });
  fifo.yield({"a", 5});
  fifo.yield({"b", 7});
  fifo.finish();
  EXPECT_FALSE(fifo.yield({"late", 50}));
  fifo.cancel();
  // 5 + 7 for the two elements still waiting at the cancel. The refused late one would have made
  // it 62.
  EXPECT_EQ(fifo.dropped(), 12);
  EXPECT_TRUE(std::holds_alternative<EndOfSequence>(fifo.next()));
}

TEST(Fifo, WithoutABoundNothingIsDropped) {
  Fifo<Item> fifo;
  for (int i = 0; i < 1000; ++i) fifo.yield({"x", 1000});
  EXPECT_EQ(fifo.dropped(), 0);
  EXPECT_EQ(drain(fifo).size(), 1000u);
}

}  // namespace
}  // namespace ostrel::platform
