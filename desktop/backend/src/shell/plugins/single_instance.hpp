// One running instance per user session: the first launch owns a name on the
// D-Bus session bus; a later launch hands its arguments to that instance and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

enum class SingleInstanceOutcome {
  First,      // this process owns the name; later launches reach `on_second_instance`
  Forwarded,  // another instance runs and has the arguments: exit 0, build nothing
};

// Runs on the main thread for each later launch, with its whole argument
// list (program path first) and its working folder.
using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// The bus name and object path derived from the identifier:
// "com.nembrosa.daverizezi" -> "com.nembrosa.daverizezi.SingleInstance",
// "/com/nembrosa/daverizezi/SingleInstance". Characters a bus name cannot
// hold become "_".
std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view identifier);

// Call on the main thread before any window exists. An error means the bus
// could not be used (no session bus, or the running instance did not answer);
// the caller decides whether to run anyway.
Result<SingleInstanceOutcome> claim_single_instance(std::string_view identifier,
                                                    std::vector<std::string> argv,
                                                    std::string cwd,
                                                    SecondInstanceCallback callback);

// Gives up the name, so a launch from now on starts afresh: the plugin does
// this when the event loop ends (and before a restart's new copy starts).
// Nothing happens when this process holds no claim.
void release_single_instance();

// "single-instance": no page commands; initialising it hands the application
// to the claim, and launches that arrived before are delivered then.
std::unique_ptr<Plugin> single_instance_plugin();

}  // namespace nembrosa::shell
