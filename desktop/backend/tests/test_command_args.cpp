/*
 * Checks how read_arg takes one named argument out of a command's JSON and turns it into a C++
 * type. Successful reads are compared by value, failed ones by their full message, since that text
 * names the key, the command and the cause. Most failure tests go through arg_message, which
 * reduces a result to one string. The type asked for decides how an absent key is treated:
 * std::optional turns it into an empty value, other types into an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command_args.hpp"
#include "core/records.hpp"

using nembrosa::json;
using nembrosa::read_arg;
using nembrosa::Result;

namespace {

template <class T>
std::string arg_message(const char* args, const char* key, const char* command) {
  // Gives "ok" for a successful read, so a value that should have been refused shows up as a plain
  // mismatch of texts.
  const Result<T> read = read_arg<T>(json::parse(args), key, command);
  return read.ok() ? "ok" : read.error().message();
}

}  // namespace

TEST(CommandArgs, ReadsPresentArguments) {
  const json args = json::parse(
      R"({"contents":"x = 1","timeout":30,"noGpu":true,"paths":["a","b"],"props":{"k":[1]},
          "options":{"path":"/m/a.wav","n_threads":2}})");
  EXPECT_EQ(read_arg<std::string>(args, "contents", "write_config_atomically").value(), "x = 1");
  EXPECT_EQ(read_arg<std::uint64_t>(args, "timeout", "is_online").value(), 30U);
  EXPECT_TRUE(read_arg<bool>(args, "noGpu", "load_model").value());
  EXPECT_EQ(read_arg<std::vector<std::string>>(args, "paths", "check_model_files").value(),
            (std::vector<std::string>{"a", "b"}));
  // Asking for json hands back the nested value as it stands, without converting it.
  EXPECT_EQ(read_arg<json>(args, "props", "track_analytics_event").value(), args["props"]);
  const auto options = read_arg<nembrosa::DaverizeziOptions>(args, "options", "daverizezi");
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ(options->n_threads, 2);
}

TEST(CommandArgs, MissingOrNullRequiredArgumentNamesKeyAndCommand) {
  // Names are matched exactly, so a misspelt key or one with a capital counts as missing. An
  // explicit null gives the same message as no key at all.
  const char* const cases[] = {R"({})", R"({"content":"x"})", R"({"Contents":"x"})",
                               R"({"contents":null})"};
  for (const char* args : cases) {
    EXPECT_EQ(arg_message<std::string>(args, "contents", "write_config_atomically"),
              "invalid args `contents` for command `write_config_atomically`: command "
              "write_config_atomically missing required key contents")
        << args;
  }
}

TEST(CommandArgs, OptionalArgumentAbsentOrNullIsNone) {
  // Absent and null both succeed with no value, in contrast to a required argument.
  for (const char* args : {R"({})", R"({"gpuDevice":null})"}) {
    const auto read = read_arg<std::optional<std::int32_t>>(json::parse(args), "gpuDevice", "load_model");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, std::nullopt);
  }
  EXPECT_EQ(read_arg<std::optional<std::int32_t>>(json::parse(R"({"gpuDevice":1})"), "gpuDevice",
                                                  "load_model")
                .value(),
            1);
}

TEST(CommandArgs, WrongValueCarriesTheReadersMessage) {
  EXPECT_EQ(arg_message<std::string>(R"({"contents":5})", "contents", "write_config_atomically"),
            "invalid args `contents` for command `write_config_atomically`: invalid type: integer "
            "`5`, expected a string");
  // A number written with a fraction is refused even when it is whole: 1.0 does not become 1. The
  // optional type excuses absence, not a wrong type.
  EXPECT_EQ(arg_message<std::optional<std::int32_t>>(R"({"gpuDevice":1.0})", "gpuDevice",
                                                     "load_model"),
            "invalid args `gpuDevice` for command `load_model`: invalid type: floating point "
            "`1.0`, expected i32");
  // For a record the message also names the field at fault, after the part about the argument.
  EXPECT_EQ(arg_message<nembrosa::DaverizeziOptions>(R"({"options":{"path":"p","n_threads":4.0}})",
                                                     "options", "daverizezi"),
            "invalid args `options` for command `daverizezi`: field `n_threads`: invalid type: "
            "floating point `4.0`, expected i32");
  EXPECT_EQ(arg_message<nembrosa::DaverizeziOptions>(R"({"options":{}})", "options", "daverizezi"),
            "invalid args `options` for command `daverizezi`: missing field `path`");
}

TEST(CommandArgs, ArgumentsThatAreNotAnObjectFailEveryRead) {
  // Here null stands in place of the whole argument object. It is not read as an empty object, so
  // even an optional argument fails, with the same message as a required one.
  for (const char* args : {"null", "[\"x\"]", "\"contents\""}) {
    const std::string required = arg_message<std::string>(args, "contents", "write_config_atomically");
    const std::string optional =
        arg_message<std::optional<std::string>>(args, "contents", "write_config_atomically");
    // rfind with position 0 tests for a prefix. The type that was found follows it and differs
    // between the three inputs, so the rest is checked separately.
    EXPECT_EQ(required.rfind("invalid args `contents` for command `write_config_atomically`: "
                             "invalid type: ",
                             0),
              0U)
        << required;
    EXPECT_NE(required.find("expected the arguments as a map"), std::string::npos) << required;
    EXPECT_EQ(optional, required);
  }
}

TEST(CommandArgs, ErrorIsLocatedAtTheCaller) {
  // Calls read_arg directly, because arg_message would keep only the text and drop the location.
  const Result<std::string> read = read_arg<std::string>(json::object(), "contents", "c");
  ASSERT_FALSE(read.ok());
  ASSERT_TRUE(read.error().location().has_value());
  // The error must point to the file that called read_arg, not to the header that defines it.
  EXPECT_NE(read.error().location()->file.find("test_command_args.cpp"), std::string::npos);
}
