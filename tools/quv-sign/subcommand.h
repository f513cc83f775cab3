// quv-sign's subcommands, each with its options only when it is the one a run
// names: building every command's options would cost each start of the tool
// more than the whole work of a small command. Help on a command names it, so
// its options are there to be shown.
#ifndef QUV_SIGN_SUBCOMMAND_H
#define QUV_SIGN_SUBCOMMAND_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace quv_sign {

/// The subcommand a command line names: its first argument that is not an
/// option (the tool's own options before it are flags); empty when none is.
inline std::string chosenCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') return argv[i];
    }
    return {};
}

/// Adds the subcommand NAME to APP, and runs OPTIONS on it when it is CHOSEN.
inline void command(CLI::App& app, const std::string& chosen, const char* name,
                    const std::string& description,
                    const std::function<void(CLI::App&)>& options) {
    CLI::App* cmd = app.add_subcommand(name, description);
    if (chosen == name) options(*cmd);
}

}  // namespace quv_sign

#endif  // QUV_SIGN_SUBCOMMAND_H
