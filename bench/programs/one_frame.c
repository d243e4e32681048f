/* The baseline of the agent's start-up: a trivial program that finds the daemon's descriptor as
 * the agent does (COM_ZELVOR_MONITOR), writes one ready-made frame given as hexadecimal text in
 * its first argument, and waits to be killed as the agent is.
 *
 * Built a second time with ONE_FRAME_WITH_OPENSSL, it first makes the OpenSSL start-up the agent
 * makes before its first frame, and nothing else: both OpenSSL libraries linked as shared objects,
 * the library initialised with its configuration file and error strings, and the GOST engine
 * loaded from the engines directory and registered. The random generator is left alone: the agent
 * draws nothing before its first frame. What is left between that program and the agent is the
 * agent's own. */
#ifdef ONE_FRAME_WITH_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/ssl.h>
#endif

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

#ifdef ONE_FRAME_WITH_OPENSSL
static int start_openssl(void)
{
    if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_CONFIG,
                          NULL))
        return 0;
    ENGINE* engine = ENGINE_by_id("gost");
    if (engine == NULL || !ENGINE_init(engine))
        return 0;
    return ENGINE_register_ciphers(engine) && ENGINE_register_digests(engine) && ENGINE_register_pkey_meths(engine) &&
        ENGINE_register_pkey_asn1_meths(engine);
}
#endif

int main(int argc, char** argv)
{
    const char* monitor = getenv("COM_ZELVOR_MONITOR");
    if (argc < 2 || monitor == NULL)
        return 2;
#ifdef ONE_FRAME_WITH_OPENSSL
    if (!start_openssl())
        return 3;
#endif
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
