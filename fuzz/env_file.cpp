// The environment-variable file: the input is the file's content, read line by line into the
// environment. Holds: no crash or leak whatever the lines. The environment is put back as it was
// after each input, so that no input changes how the next one runs.
#include "fuzz_support.hpp"

#include <runtime/sys/env.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// The environment as name and value pairs.
std::vector<std::pair<std::string, std::string>> snapshot()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = runtime::get_environ(); e && *e; ++e) {
        const std::string entry(*e);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
            out.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto original = snapshot();
    std::string content = fuzz::text_of(data, size);
    if (std::FILE* stream = ::fmemopen(content.data(), content.size(), "r")) {
        runtime::read_env_stream(stream);
        std::fclose(stream);
    }
    ::clearenv();
    for (const auto& [name, value] : original)
        ::setenv(name.c_str(), value.c_str(), 1);
    return 0;
}
