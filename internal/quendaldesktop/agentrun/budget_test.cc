/*
 * Checks the budget arithmetic against tables of literal numbers: the default rows for a size and
 * kind of model, the profile overrides laid over them, and the copy into loop options for plain
 * and chat runs. ExpectBudget compares a budget with a Want row, so a moved bound or a changed
 * ratio shows up as a failed row under its own label. Cases build their profiles with Profile,
 * which fills in a name and a model and then applies one edit.
 */
#include "internal/quendaldesktop/agentrun/budget.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agentrun/chat_options.h"
#include "internal/quendaldesktop/agents/profile.h"

namespace agentrun {
namespace {

// The step limits, ratios and continue flag of a budget, for compact tables.
struct Want {
  // The rows fill this struct by position, so reordering the fields would silently change the
  // meaning of the tables that use it.
  int context_tokens, steps, obs, history;
  double split, warn, fudge;
  bool cont;
};

// Want has no field for local_model, so a test that cares about the flag checks it separately.
// EXPECT carries on after a mismatch, so one run reports all the wrong fields of a row.
void ExpectBudget(const Budget& b, const Want& w, const std::string& name) {
  EXPECT_EQ(b.context_tokens, w.context_tokens) << name;
  EXPECT_EQ(b.max_steps, w.steps) << name;
  EXPECT_EQ(b.max_observation_chars, w.obs) << name;
  EXPECT_EQ(b.max_history_steps, w.history) << name;
  EXPECT_DOUBLE_EQ(b.split_ratio, w.split) << name;
  EXPECT_DOUBLE_EQ(b.warn_ratio, w.warn) << name;
  EXPECT_DOUBLE_EQ(b.token_estimate_fudge, w.fudge) << name;
  EXPECT_EQ(b.continue_on_limit, w.cont) << name;
}

TEST(BudgetForContext, Table) {
  struct Case {
    int tokens;
    bool local;
    Want want;
  } cases[] = {
      // Remote: 0 or less is 8192; boundaries are inclusive.
      {0, false, {8192, 4, 700, 2, 0.82, 0.68, 1.0, false}},
      {-5, false, {8192, 4, 700, 2, 0.82, 0.68, 1.0, false}},
      {8192, false, {8192, 4, 700, 2, 0.82, 0.68, 1.0, false}},
      {8193, false, {8193, 10, 2500, 5, 0.82, 0.68, 1.0, false}},
      {16384, false, {16384, 10, 2500, 5, 0.82, 0.68, 1.0, false}},
      {16385, false, {16385, 16, 4000, 8, 0.82, 0.68, 1.0, false}},
      {32768, false, {32768, 16, 4000, 8, 0.82, 0.68, 1.0, false}},
      {32769, false, {32769, 30, 6000, 12, 0.82, 0.68, 1.0, false}},
      {128000, false, {128000, 30, 6000, 12, 0.82, 0.68, 1.0, false}},
      // Local: the size is kept as given; the ratio rows switch at 8192, the
      // step rows at 16384.
      {0, true, {0, 24, 280, 1, 0.35, 0.28, 1.35, true}},
      {8192, true, {8192, 24, 280, 1, 0.35, 0.28, 1.35, true}},
      {8193, true, {8193, 24, 280, 1, 0.65, 0.55, 1.15, true}},
      {16384, true, {16384, 24, 280, 1, 0.65, 0.55, 1.15, true}},
      {16385, true, {16385, 32, 700, 2, 0.65, 0.55, 1.15, true}},
  };
  for (const auto& c : cases) {
    Budget b = BudgetForContext(c.tokens, c.local);
    EXPECT_EQ(b.local_model, c.local);
    ExpectBudget(b, c.want, std::to_string(c.tokens) + (c.local ? " local" : " remote"));
  }
}

// The edit runs last, so it can replace anything set here, and a null edit is skipped. Fields it
// leaves alone keep the defaults of Config, which is how a row tests an override that is not set.
agents::Config Profile(std::string model, std::function<void(agents::Config&)> edit = nullptr) {
  agents::Config p;
  p.name = "p";
  p.model = std::move(model);
  if (edit) edit(p);
  return p;
}

// For the small local names the split ratio decides whether the tighter pair applies. At 8192,
// x-7b with only warn set to 0.5 ends at 0.32 and 0.26, while a set split of 0.5 stays and warn
// falls back to the ordinary 0.28. At 16384 the ratios are the ordinary ones and only the fudge
// rises, from 1.15 to 1.35.
TEST(ResolveBudget, Table) {
  const ResolveBudgetInput remote{};
  // Arguments are the runtime's size, then the cap. With no runtime size the 8192 fallback is what
  // gets capped: a cap of 4096 gives 4096, but a cap of 16384 leaves 8192.
  auto local = [](int runtime, int cap) { return ResolveBudgetInput{runtime, cap, true}; };
  struct Case {
    std::string name;
    agents::Config profile;
    ResolveBudgetInput in;
    Want want;
  } cases[] = {
      {"remote without a size is 128000",
       Profile("gpt"),
       remote,
       {128000, 30, 6000, 12, 0.82, 0.68, 1.0, false}},
      {"remote ignores the runtime and the cap",
       Profile("gpt"),
       {4096, 2048, false},
       {128000, 30, 6000, 12, 0.82, 0.68, 1.0, false}},
      {"remote small-looking model is left alone",
       Profile("llama-7b"),
       remote,
       {128000, 30, 6000, 12, 0.82, 0.68, 1.0, false}},
      {"local, no runtime size, cap 4096",
       Profile("big"),
       local(0, 4096),
       {4096, 24, 280, 1, 0.35, 0.28, 1.35, true}},
      {"local, no runtime size, cap 16384",
       Profile("big"),
       local(0, 16384),
       {8192, 24, 280, 1, 0.35, 0.28, 1.35, true}},
      {"local, runtime size, no cap",
       Profile("big"),
       local(32768, 0),
       {32768, 32, 700, 2, 0.65, 0.55, 1.15, true}},
      {"the cap bounds only the runtime's size",
       Profile("big", [](auto& p) { p.context_tokens = 65536; }),
       local(32768, 8192),
       {65536, 32, 700, 2, 0.65, 0.55, 1.15, true}},
      {"small local model at 8192",
       Profile("Qwen2.5-7B-Instruct"),
       local(8192, 0),
       {8192, 24, 280, 1, 0.32, 0.26, 1.35, true}},
      {"small local model at 16384",
       Profile("mistral-7b"),
       local(16384, 0),
       {16384, 24, 280, 1, 0.65, 0.55, 1.35, true}},
      {"small model: a set warn ratio still gives way",
       Profile("x-7b", [](auto& p) { p.warn_ratio = 0.5; }),
       local(8192, 0),
       {8192, 24, 280, 1, 0.32, 0.26, 1.35, true}},
      {"small model: a set split ratio keeps the default warn",
       Profile("x-7b", [](auto& p) { p.split_ratio = 0.5; }),
       local(8192, 0),
       {8192, 24, 280, 1, 0.5, 0.28, 1.35, true}},
      {"small model: a set fudge stays",
       Profile("x-7b", [](auto& p) { p.token_estimate_fudge = 1.1; }),
       local(16384, 0),
       {16384, 24, 280, 1, 0.65, 0.55, 1.1, true}},
      {"every override, no derivation between them",
       Profile("gpt",
               [](auto& p) {
                 // 20000 would pick the remote row of 16 steps, 4000 characters and 8 history
                 // steps, and each of these is then replaced. The split ratio is not set and stays
                 // 0.82, so lowering warn to 0.4 must not move it.
                 p.context_tokens = 20000;
                 p.max_steps = 7;
                 p.max_observation_chars = 900;
                 p.max_history_steps = 3;
                 p.token_estimate_fudge = 1.2;
                 p.warn_ratio = 0.4;
                 p.continue_on_limit = true;
               }),
       remote,
       {20000, 7, 900, 3, 0.82, 0.4, 1.2, true}},
      {"zero and negative overrides leave the defaults",
       Profile("gpt",
               [](auto& p) {
                 // Only values above 0 count as overrides here. The size of -1 must give 128000
                 // and not the 8192 that BudgetForContext uses for an unknown remote size, and the
                 // split of -0.5 must give 0.82.
                 p.context_tokens = -1;
                 p.max_steps = -3;
                 p.max_observation_chars = 0;
                 p.split_ratio = -0.5;
                 p.token_estimate_fudge = 0;
               }),
       remote,
       {128000, 30, 6000, 12, 0.82, 0.68, 1.0, false}},
      {"continueOnLimit false on a local profile",
       Profile("big", [](auto& p) { p.continue_on_limit = false; }),
       local(32768, 0),
       {32768, 32, 700, 2, 0.65, 0.55, 1.15, false}},
  };
  for (const auto& c : cases) {
    Budget b = ResolveBudget(c.profile, c.in);
    ExpectBudget(b, c.want, c.name);
    // Zero is the unset mark in applyDerivedRatios, so a ratio still at 0 would mean that nothing
    // had filled it.
    EXPECT_GT(b.split_ratio, 0) << c.name;
    EXPECT_GT(b.warn_ratio, 0) << c.name;
    EXPECT_GT(b.token_estimate_fudge, 0) << c.name;
  }
}

TEST(LoopOptions, CopiesLimitsAndCallbacks) {
  // At 16384 the local step row is still the lower one (24, 280, 1) while the ratios are already
  // those above 8192, so the copy is checked with values from both tables.
  Budget b = BudgetForContext(16384, true);
  int steps = 0, pressure = 0;
  auto o = b.loopOptions(
      0, [&](const StepTrace&) { ++steps; }, [&](int, int) { ++pressure; });
  EXPECT_EQ(o.context_tokens, 16384) << "0 takes the budget's size";
  EXPECT_EQ(o.context_reserve, 512);
  EXPECT_EQ(o.max_steps, 24);
  EXPECT_EQ(o.max_observation_chars, 280);
  EXPECT_EQ(o.max_history_steps, 1);
  EXPECT_TRUE(o.continue_on_limit);
  EXPECT_DOUBLE_EQ(o.split_ratio, 0.65);
  EXPECT_DOUBLE_EQ(o.warn_ratio, 0.55);
  EXPECT_DOUBLE_EQ(o.token_estimate_fudge, 1.15);
  // Calling an empty std::function throws, so ASSERT stops the test here before the two calls
  // below.
  ASSERT_TRUE(o.on_step && o.on_context_pressure);
  // The counters show that the functions passed in are the ones stored, not merely that something
  // is set.
  o.on_step(StepTrace{});
  o.on_context_pressure(1, 2);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(pressure, 1);
  // loopOptions takes no argument for these two hooks, so they must stay empty.
  EXPECT_FALSE(o.on_before_step);
  EXPECT_FALSE(o.on_delta);

  // A size above 0 wins over the budget's own 16384, and null callbacks must arrive as empty
  // functions that the loop can test for.
  auto bare = b.loopOptions(4096, nullptr, nullptr);
  EXPECT_EQ(bare.context_tokens, 4096);
  EXPECT_EQ(bare.context_reserve, 512);
  EXPECT_FALSE(bare.on_step);
  EXPECT_FALSE(bare.on_context_pressure);
}

// The numbers differ from the plain budget's: a local 16384 has 280 characters and 1 history step
// there, but 2800 and 3 here. The remote row passes 4096 tokens yet expects 6000 and 12, the
// limits of the largest remote row and not those for 4096.
TEST(ChatOptions, Table) {
  struct Case {
    std::string name;
    int tokens;
    bool local;
    agents::Config profile;
    int steps, obs, history;
    bool cont;
    double split;
  } cases[] = {
      {"local 4096", 4096, true, Profile("big"), 18, 1400, 2, true, 0.35},
      {"local 16384 keeps the budget's steps", 16384, true, Profile("big"), 24, 2800, 3, true,
       0.65},
      {"local overrides yield to the chat's limits", 8192, true,
       Profile("big",
               [](auto& p) {
                 // All four overrides must lose at a local 8192: 18 steps, 1400 characters, 2
                 // history steps and continuing on. Above that size the step override is kept, as
                 // the 32768 row with 50 steps shows.
                 p.max_steps = 50;
                 p.max_observation_chars = 9000;
                 p.max_history_steps = 9;
                 p.continue_on_limit = false;
               }),
       18, 1400, 2, true, 0.35},
      {"local above 8192 keeps the profile's steps", 32768, true,
       Profile("big", [](auto& p) { p.max_steps = 50; }), 50, 2800, 3, true, 0.65},
      {"remote keeps the profile's overrides but never continues", 4096, false,
       Profile("gpt",
               [](auto& p) {
                 // The two overrides part ways: 9 steps replaces the default 30, while the
                 // continue flag is dropped because a remote chat must end with it false.
                 p.max_steps = 9;
                 p.continue_on_limit = true;
               }),
       9, 6000, 12, false, 0.82},
  };
  for (const auto& c : cases) {
    Options o = ChatOptions(c.tokens, c.local, c.profile);
    EXPECT_EQ(o.max_steps, c.steps) << c.name;
    EXPECT_EQ(o.max_observation_chars, c.obs) << c.name;
    EXPECT_EQ(o.max_history_steps, c.history) << c.name;
    EXPECT_EQ(o.continue_on_limit, c.cont) << c.name;
    EXPECT_DOUBLE_EQ(o.split_ratio, c.split) << c.name;
    // loopOptions replaces a size of 0 with the budget's own, so a 0 here shows that the chat
    // options do not carry that size on.
    EXPECT_EQ(o.context_tokens, 0) << c.name << ": context pressure is never checked";
    EXPECT_EQ(o.context_reserve, 512) << c.name;
    EXPECT_FALSE(o.on_step || o.on_context_pressure || o.on_before_step || o.on_delta) << c.name;
  }
}

}  // namespace
}  // namespace agentrun
