/*
 * Checks which activity is current on a thread, and the bounded list of task records an activity
 * keeps. Scopes set the current one and put the former one back as they end. Tasks get a slot from
 * beginTask, are updated by that slot, and are read with snapshot or removed with takeTasks.
 */
#include "platform/Foundation/Activity.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ActivityTest, ScopesNestPerThreadAndRestoreWhatWasCurrent) {
  const auto outer = Activity::make();
  const auto inner = Activity::make();
  EXPECT_EQ(Activity::current(), nullptr);
  {
    Activity::Scope outerScope(outer);
    EXPECT_EQ(Activity::current(), outer);
    {
      Activity::Scope innerScope(inner);
      EXPECT_EQ(Activity::current(), inner);
      // A new thread starts with none, though `inner` is current on this one.
      std::thread([] { EXPECT_EQ(Activity::current(), nullptr); }).join();
      {
        // A null scope hides `inner` until it ends.
        Activity::Scope none(nullptr);
        EXPECT_EQ(Activity::current(), nullptr);
      }
      EXPECT_EQ(Activity::current(), inner);
    }
    EXPECT_EQ(Activity::current(), outer);
  }
  EXPECT_EQ(Activity::current(), nullptr);
}

TEST(ActivityTest, RecordsUpToItsBoundOfTasksAndCountsTheRest) {
  const auto activity = Activity::make();
  for (std::size_t index = 0; index < Activity::kMaximumTasks; ++index) {
    EXPECT_EQ(activity->beginTask(), index);
  }
  // Past the bound no slot is given, and each refusal adds one to the dropped count: two here.
  EXPECT_EQ(activity->beginTask(), std::nullopt);
  EXPECT_EQ(activity->beginTask(), std::nullopt);
  EXPECT_EQ(activity->droppedTasks(), 2u);

  URLSessionTaskMetrics metrics;
  metrics.completed = true;
  activity->updateTask(3, metrics);
  activity->updateTask(Activity::kMaximumTasks, metrics);  // no such slot: ignored
  const std::vector<URLSessionTaskMetrics> tasks = activity->snapshot();
  ASSERT_EQ(tasks.size(), Activity::kMaximumTasks);
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    EXPECT_EQ(tasks[index].completed, index == 3) << index;
  }

  // Taken by the last reader: the same tasks, and none left behind, so that
  // a task still running updates nothing.
  const std::vector<URLSessionTaskMetrics> taken = activity->takeTasks();
  ASSERT_EQ(taken.size(), Activity::kMaximumTasks);
  EXPECT_TRUE(taken[3].completed);
  activity->updateTask(3, metrics);
  EXPECT_TRUE(activity->snapshot().empty());
  EXPECT_TRUE(activity->takeTasks().empty());
}

}  // namespace
