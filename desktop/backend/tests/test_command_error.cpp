/*
 * Pins how an Error becomes a code and message pair: the outermost context replaces the cause, and
 * an empty message still keeps its JSON key.
 */
#include <gtest/gtest.h>

#include "core/command_error.hpp"

using namespace nembrosa;

TEST(CommandErrors, InternalErrorUsesTheShortForm) {
  Error e = Error("disk gone").context("could not save");
  const CommandError ce = internal_command_error(std::move(e));
  EXPECT_EQ(ce, (CommandError{"internal_error", "could not save"}));
  EXPECT_EQ(to_json(ce).dump(), R"({"code":"internal_error","message":"could not save"})");
  EXPECT_EQ(to_json(CommandError{"no_model", ""}).dump(),
            R"({"code":"no_model","message":""})");
}
