// The read-ahead policy: batches in order, bounded reading ahead, and turns
// of bounded time on the main thread.
#include "server/ReadAhead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace zelvio;
using namespace std::chrono_literals;

namespace {

TTextItem Item(const std::string& Text) {
  TTextItem I;
  I.Text = Text;
  I.Bytes = Text.size();
  return I;
}

std::vector<std::string> Texts(const TTextBatch& Batch) {
  std::vector<std::string> Out;
  for (const auto& I : Batch.Items) Out.push_back(I.Text);
  return Out;
}

TEST(ReadAhead, ReadsAheadWithinItsBoundsAndHandsOverInOrder) {
  TReadAhead Ahead(3, 100);
  auto First = Ahead.Add(Item("a"));
  ASSERT_TRUE(First);
  EXPECT_EQ(Texts(*First), std::vector<std::string>{"a"});
  EXPECT_TRUE(Ahead.Busy());
  // While it is with the main thread: kept, up to 3 messages.
  EXPECT_FALSE(Ahead.Add(Item("b")));
  EXPECT_FALSE(Ahead.Add(Item("c")));
  EXPECT_TRUE(Ahead.MayReadOn());
  EXPECT_FALSE(Ahead.Add(Item("d")));
  EXPECT_FALSE(Ahead.MayReadOn());
  First->Next = First->Items.size();
  auto Second = Ahead.TurnDone();
  ASSERT_TRUE(Second);
  EXPECT_EQ(Texts(*Second), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(Ahead.MayReadOn());
  // A batch not done comes back for another turn.
  Second->Next = 1;
  EXPECT_EQ(Ahead.TurnDone(), Second);
  Second->Next = 3;
  EXPECT_FALSE(Ahead.TurnDone());
  EXPECT_FALSE(Ahead.Busy());
  // The byte bound.
  ASSERT_TRUE(Ahead.Add(Item("e")));
  EXPECT_FALSE(Ahead.Add(Item(std::string(100, 'f'))));
  EXPECT_FALSE(Ahead.MayReadOn());
}

TEST(ReadAhead, ATurnEndsWhenItsTimeIsUpOrTheConnectionEnds) {
  TTextBatch Batch;
  for (int I = 0; I < 10; ++I) Batch.Items.push_back(Item(std::to_string(I)));
  std::vector<std::string> Seen;
  // Each message takes 3 ms, the turn 5 ms: two per turn.
  const auto Deliver = [&](TTextItem& I) {
    Seen.push_back(I.Text);
    std::this_thread::sleep_for(3ms);
  };
  TReadAhead::RunTurn(
      Batch, Deliver, [] { return false; }, 5ms);
  EXPECT_EQ(Batch.Next, 2u);
  TReadAhead::RunTurn(
      Batch, Deliver, [] { return false; }, 5ms);
  EXPECT_EQ(Batch.Next, 4u);
  // Ending drops the rest at once.
  TReadAhead::RunTurn(
      Batch, Deliver, [] { return true; }, 5ms);
  EXPECT_TRUE(Batch.Done());
  EXPECT_EQ(Seen, (std::vector<std::string>{"0", "1", "2", "3"}));
  // The first message of a batch is handled even if the end was asked.
  TTextBatch Fresh;
  Fresh.Items.push_back(Item("x"));
  Fresh.Items.push_back(Item("y"));
  Seen.clear();
  TReadAhead::RunTurn(
      Fresh, Deliver, [] { return true; }, 1s);
  EXPECT_EQ(Seen, std::vector<std::string>{"x"});
  EXPECT_TRUE(Fresh.Done());
}

}  // namespace
