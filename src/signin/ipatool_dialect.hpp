#pragma once
// Which command lines the App Store tool in the tools folder takes: the program's own ("prepare",
// "auth login" asking for the Apple ID), or those of the public ipatool 2.x ("auth login --email",
// nothing to prepare). Learnt once per tool file, from the first command line it refuses and its
// "--version" answer, and kept for the run; a file replaced meanwhile is learnt again. The public
// tool is recognised by cobra's forms: "ipatool version <v>" (any v: a build without release flags
// says "dev") and its refusal of "prepare".
// Safe from any thread; only the probes start the tool.
#include <filesystem>
#include <string_view>

namespace quindal::signin {

enum class Dialect {
    Unknown,
    // The command lines this program was written for.
    Ours,
    // The public ipatool 2.x.
    Public,
    // Refuses ours and is not the public tool either.
    Neither,
};

// The tool's answer to a command line it does not take, whatever the dialect: one check, for every
// run of the tool. Colour sequences in between do not matter, the words are searched as they come.
bool is_refused_command_line(std::string_view output);

// What is known of this file so far.
Dialect known_dialect(const std::filesystem::path& tool);
void remember_dialect(const std::filesystem::path& tool, Dialect dialect);

// Whether a "--version" answer is the public tool's: "ipatool version " and a version, whatever it is.
bool is_public_version_answer(std::string_view output);

// Whether a refusal is cobra's of the command "prepare", which only the public tool gives
// ('unknown command "prepare" for "ipatool"', the quotes escaped or not).
bool is_public_prepare_refusal(std::string_view output);

// The tool refused one of our command lines: its "--version" answer says whether it is the
// public tool or neither. Remembered.
Dialect learn_after_refusal(const std::filesystem::path& tool);

// The tool refused "prepare" with `output`: cobra's refusal marks the public tool at once, any
// other is learnt as after any refusal. Remembered.
Dialect learn_after_prepare_refusal(const std::filesystem::path& tool, std::string_view output);

// Before a command line that differs between the dialects, with nothing learnt yet: the public
// tool is recognised by its "--version" answer (and remembered); anything else is taken to speak
// ours until it refuses a command line.
Dialect dialect_for_start(const std::filesystem::path& tool);

// Forgets every file (tests).
void forget_dialects();

} // namespace quindal::signin
