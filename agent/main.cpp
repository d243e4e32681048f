// Process entry of the station agent.
#include <agent/version.hpp>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // The full command line arrives with the component framework; until then
    // only the version is answered.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s %s\n", AGENT_PROGRAM_NAME, AGENT_VERSION_TEXT);
            return 0;
        }
    }
    std::printf("Cannot run standalone. See %s(1) for details.\n", AGENT_PROGRAM_NAME);
    return 1;
}
