#include "lifecycle.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// What a failure or a stop request undoes, for what the run did by then (an install's steps and a
// rollback's, in their order).
TEST(UndoPlanTest, Table) {
  using D = Done;
  using U = UndoStep;
  struct Case {
    const char* name;
    std::vector<Done> done;
    UndoPlan plan;
  } cases[] = {
      {"before anything was stopped", {}, {}},
      {"upgrade, [3.5/5]", {D::kEngineStopped}, {{U::kRedeploy}, true}},
      {"upgrade, [4/5]",
       {D::kEngineStopped, D::kStageBuilt},
       {{U::kDiscardStage, U::kRedeploy}, true}},
      {"upgrade, [5/5] switched in",
       {D::kEngineStopped, D::kStageBuilt, D::kUpgradeSwitched},
       {{U::kStopLive, U::kMarkFailed, U::kSwitchBack, U::kDiscardPrevious, U::kRedeploy}, true}},
      {"in place, [3.5/5]", {D::kEngineStopped}, {{U::kRedeploy}, true}},
      {"in place, [4/5] on", {D::kEngineStopped, D::kInPlace}, {}},
      {"first install, [4/5]", {D::kFirstStageBuilt}, {{U::kPutStageInPlace}, false}},
      {"first install, [5/5] in place", {D::kFirstStageBuilt, D::kInPlace}, {}},
      {"rollback, [3.5/5]", {D::kEngineStopped}, {{U::kRedeploy}, true}},
      {"rollback, switched",
       {D::kEngineStopped, D::kRollbackSwitched},
       {{U::kStopLive, U::kSwitchBack, U::kRedeploy}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(undoPlan(c.done), c.plan);
  }
}

}  // namespace
}  // namespace velmora
