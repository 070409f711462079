// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the tests start the programs of this build. A cross build's programs cannot run here by
// themselves: ctest runs the test executables under an emulator (qemu-user), and the tests that
// start the server or the probe put the same emulator in front of them. The build gives its
// command as HEALTHD_EMULATOR, words separated by spaces; empty for a native build.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testing_programs {

#ifdef HEALTHD_EMULATOR
inline constexpr std::string_view kEmulator = HEALTHD_EMULATOR;
#else
inline constexpr std::string_view kEmulator = "";
#endif

// Whether the programs run under an emulator, which starts them more slowly and shows the
// kernel some state of its own (signal handlers, descriptors) beside theirs.
inline constexpr bool kEmulated = !kEmulator.empty();

// The words that run `program` with `args`: the emulator's first, if any. The first word is a
// path, for execve and posix_spawn.
inline std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> words;
    std::istringstream emulator{std::string(kEmulator)};
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// argv for `words`, which must outlive it.
inline std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace testing_programs
