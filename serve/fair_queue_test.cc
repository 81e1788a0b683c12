#include "serve/fair_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torq {
namespace host {
namespace {

// The keys of the jobs that take places, in order, until none may.
std::vector<std::string> PopAll(FairQueue<int>* queue) {
  std::vector<std::string> keys;
  while (auto taken = queue->Pop()) keys.push_back(taken->first);
  return keys;
}

TEST(FairQueueTest, OnePersonNeverTakesTheLastPlaceFromAnother) {
  FairQueue<int> queue(4, 100, 100);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.Push("ann", int{i}));
  EXPECT_EQ(std::vector<std::string>(3, "ann"), PopAll(&queue));
  ASSERT_TRUE(queue.Push("bea", 0));
  EXPECT_EQ(std::vector<std::string>{"bea"}, PopAll(&queue));
  // Bea's next waits for a place like Ann's; the first place freed goes to
  // the one holding fewer.
  ASSERT_TRUE(queue.Push("bea", 1));
  EXPECT_EQ(std::vector<std::string>{}, PopAll(&queue));
  queue.Done("ann");
  EXPECT_EQ(std::vector<std::string>{"bea"}, PopAll(&queue));
  queue.Done("bea");
  queue.Done("bea");
  EXPECT_EQ(std::vector<std::string>{"ann"}, PopAll(&queue));
}

TEST(FairQueueTest, EqualHoldersAreServedInTurn) {
  FairQueue<int> queue(8, 100, 100);
  for (const char* key : {"a", "a", "a", "b", "b", "b", "c", "c", "c"}) ASSERT_TRUE(queue.Push(key, 0));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a", "b"}), PopAll(&queue));
}

TEST(FairQueueTest, OnePersonFillsAtMostHerShareOfTheWaitingRoom) {
  FairQueue<int> queue(1, 4, 2);
  EXPECT_TRUE(queue.Push("ann", 0));
  EXPECT_TRUE(queue.Push("ann", 1));
  EXPECT_FALSE(queue.Push("ann", 2));
  EXPECT_TRUE(queue.Push("bea", 0));
  EXPECT_TRUE(queue.Push("cid", 0));
  EXPECT_FALSE(queue.Push("dan", 0));
  EXPECT_EQ(4u, queue.TakeAll().size());
  EXPECT_EQ(0u, queue.waiting());
}

}  // namespace
}  // namespace host
}  // namespace torq
