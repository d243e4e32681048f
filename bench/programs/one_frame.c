/* The baseline of the agent's start-up: a trivial program that finds the daemon's descriptor as
 * the agent does (COM_ZELVOR_MONITOR), writes one ready-made frame given as hexadecimal text in
 * its first argument, and waits to be killed as the agent is. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int main(int argc, char** argv)
{
    const char* monitor = getenv("COM_ZELVOR_MONITOR");
    if (argc < 2 || monitor == NULL)
        return 2;
    const int fd = atoi(monitor);
    unsigned char frame[256];
    const size_t n = strlen(argv[1]) / 2;
    if (n > sizeof frame)
        return 2;
    for (size_t i = 0; i < n; ++i) {
        const int high = hex_value(argv[1][2 * i]), low = hex_value(argv[1][2 * i + 1]);
        if (high < 0 || low < 0)
            return 2;
        frame[i] = (unsigned char)(high << 4 | low);
    }
    if (write(fd, frame, n) != (ssize_t)n)
        return 1;
    /* The agent stays until it is killed; so does this one, without costing anything. */
    pause();
    return 0;
}
