// The server's action codes of file actions.
#include <framework/action_code.hpp>

#include <stdexcept>

// Maps a server code to its FileAction. Each case matches one exact value, so a sum of codes such
// as 3 throws like any unknown number.
zl::FileAction sx_file_action_from_code(std::int64_t code)
{
    switch (code) {
    case 0:
        return zl::FILE_ACTION_REPORT;
    case 1:
        return zl::FILE_ACTION_CURE;
    case 2:
        return zl::FILE_ACTION_QUARANTINE;
    case 4:
        return zl::FILE_ACTION_DELETE;
    case 8:
        return zl::FILE_ACTION_IGNORE;
    default:
        throw std::runtime_error("unknown action");
    }
}
