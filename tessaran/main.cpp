// Entry of the tessaran server.
#include "platform/process/process.hpp"
#include "tessaran/stage0.hpp"

// Stores the command line first, because start-up reads it for -config and the default log path.
int main(int argc, char** argv) {
    platform::process::SetCommandLine(argc, argv);
    platform::process::InstallUncaughtPolicy();
    platform::process::Guarded([] {
        auto server = stage0::newAppServer();
        server.start();
        server.wait();
    });
    platform::process::Exit(0);
}
