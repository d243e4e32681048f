#!/bin/sh
# Linker launcher of the agent program: runs the link command it is given with every shared
# library named by path (/dir/libX.so or /dir/libX.so.N) that has its static archive beside it
# (/dir/libX.a) taken from that archive instead. The archives go in one group at the end of the
# command, where the references of every object and project archive before them are known, and
# the C++ runtime is linked statically with them. libcrypto stays shared (the GOST engine OpenSSL
# loads links it, and both must use one copy), and so does libssl, which uses libcrypto's inner
# functions that only the shared libcrypto resolves for it.
archives=
count=$#
while [ "$count" -gt 0 ]; do
    arg=$1
    shift
    count=$((count - 1))
    case $arg in
    /*/lib*.so | /*/lib*.so.*)
        dir=${arg%/*}
        name=${arg##*/}
        name=${name%%.so*}
        case $name in
        libcrypto | libssl) ;;
        *)
            if [ -f "$dir/$name.a" ]; then
                archives="$archives $dir/$name.a"
                case $name in
                libbrotlienc | libbrotlidec)
                    [ -f "$dir/libbrotlicommon.a" ] && archives="$archives $dir/libbrotlicommon.a"
                    ;;
                esac
                continue
            fi
            ;;
        esac
        ;;
    esac
    set -- "$@" "$arg"
done
# shellcheck disable=SC2086 # one word per archive path
exec "$@" -static-libstdc++ -static-libgcc -Wl,--start-group $archives -Wl,--end-group
